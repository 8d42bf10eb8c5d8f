"""Unmodified FTP clients (curl, lftp, wget and Python's ftplib) against
vqftpd and the depot simulator: they log in with depot
credentials, list, download, upload, delete and rename depot files, and the
simulator's dump shows what the depot holds after each session: an
uploaded file is a new revision, a deleted one is deleted at head, a
renamed one is integrated to its new name and deleted at the old one."""

import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, head, opened

CURL = shutil.which('curl')
LFTP = shutil.which('lftp')
WGET = shutil.which('wget')
NCFTPGET = shutil.which('ncftpget')
NCFTPPUT = shutil.which('ncftpput')


class ClientsBase(unittest.TestCase):

    server_args = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.state = base_state(os.path.join(self.dir, 'ws'))
        self.ftp = None

    def start(self, **kw):
        self.ftp = FtpEnv(self.dir, self.state, server_args=self.server_args,
                          **kw)
        return self.ftp

    def tearDown(self):
        if self.ftp:
            self.ftp.stop()
        self.tmp.cleanup()

    def run_tool(self, args, check=True, input_bytes=None):
        p = subprocess.run(args, cwd=self.dir, env=self.ftp.env,
                           input=input_bytes, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        if check and p.returncode != 0:
            self.fail('%s failed (%d): %s\n%s\nserver:\n%s' % (
                args[0], p.returncode, p.stdout.decode(errors='replace'),
                p.stderr.decode(errors='replace'), self.ftp.server_text()))
        return p

    def local(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, 'wb') as f:
            f.write(content)
        return path


@unittest.skipIf(CURL is None, 'curl is not installed')
class CurlTest(ClientsBase):

    def curl(self, *args, **kw):
        return self.run_tool([CURL, '-sS', '--max-time', '30'] + list(args),
                             **kw)

    def test_list_download_upload_delete(self):
        env = self.start()
        listing = self.curl(env.url()).stdout.decode()
        self.assertIn('web', listing)
        self.assertIn('readme.txt', listing)
        names = self.curl('-l', env.url(path='/web/')).stdout.decode()
        self.assertEqual(sorted(names.split()),
                         ['about.html', 'css', 'index.html'])
        self.assertEqual(self.curl(env.url(path='/web/index.html')).stdout,
                         b'<p>index</p>\n')
        up = self.local('up.txt', b'uploaded by curl\n')
        self.curl('-T', up, env.url(path='/web/new.txt'))
        self.curl('-T', up, env.url(path='/web/about.html'))
        self.curl('-Q', 'DELE readme.txt', env.url(), '-o', os.devnull)
        # active mode
        self.assertEqual(
            self.curl('-P', '127.0.0.1',
                      env.url(path='/docs/guide.txt')).stdout, b'guide\n')
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/new.txt'),
                         ('add', 'uploaded by curl\n', 1))
        self.assertEqual(head(state, '//depot/web/about.html'),
                         ('edit', 'uploaded by curl\n', 2))
        self.assertEqual(head(state, '//depot/readme.txt')[0], 'delete')
        self.assertEqual(opened(state), [])
        # Downloads leave nothing behind in the workspace.
        self.assertFalse(os.path.exists(
            os.path.join(self.dir, 'ws', 'ann', 'web', 'index.html')))

    def test_create_dirs_and_rename(self):
        env = self.start()
        up = self.local('up.txt', b'deep\n')
        self.curl('--ftp-create-dirs', '-T', up,
                  env.url(path='/web/a/b/deep.txt'))
        self.curl('-Q', 'RNFR docs/guide.txt', '-Q', 'RNTO docs/manual.txt',
                  env.url(), '-o', os.devnull)
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/a/b/deep.txt'),
                         ('add', 'deep\n', 1))
        self.assertEqual(head(state, '//depot/docs/guide.txt')[0], 'delete')
        self.assertEqual(head(state, '//depot/docs/manual.txt'),
                         ('branch', 'guide\n', 1))
        self.assertIn({'from': '//depot/docs/guide.txt', 'fromRev': 1,
                       'to': '//depot/docs/manual.txt', 'toRev': 1},
                      [{k: i.get(k) for k in ('from', 'fromRev', 'to',
                                               'toRev')}
                       for i in state.get('integrations', [])])

    def test_wrong_password(self):
        env = self.start()
        p = self.curl(env.url(password='wrong'), check=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(env.stop_server(), 0)


@unittest.skipIf(LFTP is None, 'lftp is not installed')
class LftpTest(ClientsBase):

    def lftp(self, env, script, user='ann', password='ann-pass'):
        settings = ('set cmd:fail-exit yes; set net:max-retries 1; '
                    'set net:timeout 20; set ftp:ssl-allow no; ')
        return self.run_tool(
            [LFTP, '-u', '%s,%s' % (user, password), '-p', str(env.port),
             '-e', settings + script + '; bye', '127.0.0.1'])

    def test_ls_get_put_mv_rm_mkdir(self):
        env = self.start()
        up = self.local('put.txt', b'put by lftp\n')
        out = self.lftp(env, 'ls web; cls -1 docs; get web/index.html -o got.html; '
                        'put put.txt -o web/put.txt; mv web/about.html web/info.html; '
                        'rm readme.txt; mkdir web/empty; cd web; pwd').stdout
        text = out.decode()
        self.assertIn('index.html', text)
        self.assertIn('guide.txt', text)
        self.assertIn('/web', text)
        with open(os.path.join(self.dir, 'got.html'), 'rb') as f:
            self.assertEqual(f.read(), b'<p>index</p>\n')
        del up
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/put.txt'),
                         ('add', 'put by lftp\n', 1))
        self.assertEqual(head(state, '//depot/web/about.html')[0], 'delete')
        self.assertEqual(head(state, '//depot/web/info.html')[:2],
                         ('branch', '<p>about</p>\n'))
        self.assertEqual(head(state, '//depot/readme.txt')[0], 'delete')
        self.assertEqual(opened(state), [])

    def test_mirror_reverse_of_a_small_tree(self):
        env = self.start()
        tree = os.path.join(self.dir, 'site')
        os.makedirs(os.path.join(tree, 'img'))
        with open(os.path.join(tree, 'home.html'), 'wb') as f:
            f.write(b'<p>home</p>\n')
        with open(os.path.join(tree, 'img', 'dot.bin'), 'wb') as f:
            f.write(bytes(range(256)))
        self.lftp(env, 'mirror -R site /site')
        state = env.stop()
        self.assertEqual(head(state, '//depot/site/home.html'),
                         ('add', '<p>home</p>\n', 1))
        self.assertEqual(head(state, '//depot/site/img/dot.bin')[0], 'add')

    def test_mirror_makes_directories_it_can_enter(self):
        # lftp gives each directory it makes the bits the listing shows.
        env = self.start()
        self.lftp(env, 'mirror web got')
        css = os.path.join(self.dir, 'got', 'css')
        self.assertEqual(os.stat(css).st_mode & 0o700, 0o700)
        with open(os.path.join(css, 'site.css'), 'rb') as f:
            self.assertEqual(f.read(), b'p {}\n')
        self.assertEqual(env.stop_server(), 0)


@unittest.skipIf(WGET is None, 'wget is not installed')
class WgetTest(ClientsBase):

    def test_single_file_and_mirror(self):
        env = self.start()
        self.run_tool([WGET, '-q', '-O', 'one.txt',
                       env.url(path='/docs/guide.txt')])
        with open(os.path.join(self.dir, 'one.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'guide\n')
        self.run_tool([WGET, '-q', '-r', '-nH', '-P', 'mirror',
                       env.url(path='/web/')])
        got = os.path.join(self.dir, 'mirror', 'web')
        with open(os.path.join(got, 'css', 'site.css'), 'rb') as f:
            self.assertEqual(f.read(), b'p {}\n')
        with open(os.path.join(got, 'index.html'), 'rb') as f:
            self.assertEqual(f.read(), b'<p>index</p>\n')


@unittest.skipIf(NCFTPGET is None or NCFTPPUT is None, 'ncftp is not installed')
class NcftpTest(ClientsBase):

    def test_get_and_put(self):
        env = self.start()
        common = ['-u', 'ann', '-p', 'ann-pass', '-P', str(env.port), '-t', '20']
        os.makedirs(os.path.join(self.dir, 'got'))
        self.run_tool([NCFTPGET] + common + ['127.0.0.1', 'got', '/web/index.html'])
        with open(os.path.join(self.dir, 'got', 'index.html'), 'rb') as f:
            self.assertEqual(f.read(), b'<p>index</p>\n')
        up = self.local('nc.txt', b'put by ncftp\n')
        self.run_tool([NCFTPPUT] + common + ['127.0.0.1', '/docs', up])
        state = env.stop()
        self.assertEqual(head(state, '//depot/docs/nc.txt'),
                         ('add', 'put by ncftp\n', 1))


class TwoSessionsTest(ClientsBase):

    def test_one_uploads_while_the_other_quits(self):
        env = self.start()
        a = ftplib.FTP()
        a.connect('127.0.0.1', env.port, timeout=30)
        a.login('ann', 'ann-pass')
        b = ftplib.FTP()
        b.connect('127.0.0.1', env.port, timeout=30)
        b.login('ann', 'ann-pass')
        b.storbinary('STOR web/b-done.txt', io.BytesIO(b'b\n'))
        # a's upload is under way (its data connection open, half sent)
        # while b ends its session and submits.
        a.voidcmd('TYPE I')
        conn = a.transfercmd('STOR web/a-big.bin')
        conn.sendall(b'x' * 100000)
        b.quit()
        env.wait_command('submit')
        conn.sendall(b'y' * 100000)
        conn.close()
        a.voidresp()
        a.quit()
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/b-done.txt'), ('add', 'b\n', 1))
        big = head(state, '//depot/web/a-big.bin')
        self.assertIsNotNone(big)
        self.assertEqual(big[2], 1)
        self.assertEqual(state['files']['//depot/web/a-big.bin'][-1]['size'], 200000)
        self.assertEqual(opened(state), [])


class SettingsTest(ClientsBase):

    def test_session_limit_and_root_base_from_the_environment(self):
        other = os.path.join(self.dir, 'elsewhere')
        os.makedirs(other)
        env = self.start(env={'VQFTPMAXSESSIONS': '1', 'VQFTPROOTBASE': other})
        first = ftplib.FTP()
        first.connect('127.0.0.1', env.port, timeout=30)
        # The one place is held by a connection not logged in: a new one
        # takes it, and the first is closed.
        second = ftplib.FTP()
        second.connect('127.0.0.1', env.port, timeout=30)
        with self.assertRaises(ftplib.error_temp) as closed:
            first.voidcmd('NOOP')
        self.assertIn('421', str(closed.exception))
        first.close()
        # The workspace root lies outside VQFTPROOTBASE: no login.
        with self.assertRaises(ftplib.error_perm) as no:
            second.login('ann', 'ann-pass')
        self.assertIn('530', str(no.exception))
        second.quit()
        self.assertEqual(env.stop_server(), 0)


class TraceTest(ClientsBase):

    server_args = ('-v', 'ftp=9')

    def test_password_never_reaches_the_trace_or_log(self):
        env = self.start()
        f = ftplib.FTP()
        f.connect('127.0.0.1', env.port, timeout=30)
        try:
            f.login('ann', 'wrong-secret')
        except ftplib.error_perm:
            pass
        f.login('ann', 'ann-pass')
        f.retrbinary('RETR readme.txt', io.BytesIO().write)
        f.quit()
        env.stop_server()
        text = env.server_text()
        self.assertIn('Client->FTP', text)
        self.assertIn('Successful login for ann', text)
        self.assertIn('FTP RETR of file', text)
        self.assertNotIn('ann-pass', text)
        self.assertNotIn('wrong-secret', text)


class ConcurrentUsersTest(ClientsBase):

    def test_fifty_users_at_once(self):
        import threading
        users = ['u%02d' % i for i in range(50)]
        root = os.path.join(self.dir, 'ws')
        for u in users:
            self.state['users'][u] = {'password': u + '-pass'}
            self.state['clients']['ftp-' + u] = {
                'owner': u, 'root': os.path.join(root, u),
                'options': 'noallwrite clobber nocompress unlocked nomodtime normdir',
                'view': ['//depot/... //ftp-%s/...' % u]}
        env = self.start()
        failures = []

        def one(u):
            try:
                # Each from an address of its own: one address holds at most
                # 16 connections not yet logged in.
                f = ftplib.FTP(source_address=('127.0.0.%d' % (2 + users.index(u)), 0))
                f.connect('127.0.0.1', env.port, timeout=60)
                f.login(u, u + '-pass')
                names = f.nlst('web')
                got = io.BytesIO()
                f.retrbinary('RETR web/index.html', got.write)
                f.storbinary('STOR web/%s.txt' % u, io.BytesIO(u.encode()))
                f.quit()
                if 'index.html' not in names or got.getvalue() != b'<p>index</p>\n':
                    failures.append((u, names, got.getvalue()))
            except Exception as e:  # noqa: BLE001 - every failure counts
                failures.append((u, repr(e)))

        threads = [threading.Thread(target=one, args=(u,)) for u in users]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        state = env.stop()
        for u in users:
            self.assertEqual(head(state, '//depot/web/%s.txt' % u), ('add', u, 1))


class FtplibTest(ClientsBase):

    def connect(self, user='ann', password='ann-pass'):
        f = ftplib.FTP()
        f.connect('127.0.0.1', self.ftp.port, timeout=30)
        f.login(user, password)
        return f

    def test_main_road(self):
        env = self.start()
        f = self.connect()
        self.assertEqual(f.pwd(), '/')
        f.cwd('web')
        self.assertEqual(f.pwd(), '/web')
        self.assertEqual(sorted(f.nlst()), ['about.html', 'css', 'index.html'])
        self.assertEqual(sorted(f.nlst('css')), ['site.css'])
        lines = []
        f.retrlines('LIST', lines.append)
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith('d'))
        got = io.BytesIO()
        f.retrbinary('RETR index.html', got.write)
        self.assertEqual(got.getvalue(), b'<p>index</p>\n')
        f.storbinary('STOR bin.dat', io.BytesIO(bytes(range(256)) * 4))
        f.storlines('STOR lines.txt', io.BytesIO(b'one\ntwo\n'))
        self.assertEqual(f.size('index.html'), 13)
        self.assertTrue(f.sendcmd('MDTM index.html').startswith('213 2023'))
        self.assertEqual(f.mkd('fresh'), '/web/fresh')
        f.storbinary('STOR fresh/in.txt', io.BytesIO(b'in\n'))
        f.rename('about.html', 'about2.html')
        f.delete('/docs/guide.txt')
        f.cwd('..')
        self.assertEqual(f.pwd(), '/')
        f.quit()
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/bin.dat')[0], 'add')
        self.assertEqual(head(state, '//depot/web/lines.txt'),
                         ('add', 'one\ntwo\n', 1))
        self.assertEqual(head(state, '//depot/web/fresh/in.txt'),
                         ('add', 'in\n', 1))
        self.assertEqual(head(state, '//depot/web/about.html')[0], 'delete')
        self.assertEqual(head(state, '//depot/web/about2.html')[0], 'branch')
        self.assertEqual(head(state, '//depot/docs/guide.txt')[0], 'delete')
        self.assertEqual(opened(state), [])

    def test_every_verb_through_sendcmd(self):
        env = self.start()
        f = self.connect()
        cases = [
            ('NOOP', '200 NOOP command OK.'),
            ('noop', '200 NOOP command OK.'),
            ('SYST', '215 DOS L8'),
            ('ACCT x', '202 Unnecessary ACCT command not implemented here.'),
            ('TYPE I', '200 TYPE command OK.'),
            ('TYPE A', '200 ASCII command OK.'),
            ('TYPE a', '504 TYPE command not implemented for a parameter.'),
            ('STRU F', '200 STRU command OK.'),
            ('STRU r', '504 STRU command not implemented for r parameter.'),
            ('LANG en', '200 LANG command OK.'),
            ('LANG fr', '504 LANG command not implemented for fr parameter.'),
            ('OPTS UTF8 ON', '502 OPTS command not implemented.'),
            ('OPTS UTF8 OFF', '200 OPTS command OK.'),
            ('CDUP', '200 CDUP command OK.'),
            ('XCUP', '200 XCUP command OK.'),
            ('XCDUP', '501 Syntax error in arguments to XCDUP command.'),
            ('XCWD web', '250 XCWD command successful'),
            ('XPWD', '257 "/web" is current directory'),
            ('CWD /', '250 CWD command successful'),
            ('CWD readme.txt', '550 CWD command failed: No such file or directory.'),
            ('SIZE readme.txt', '213 6'),
            ('MDTM /', '550 / not a plain file.'),
            ('ABOR', '226 Transfer abort successful.'),
            ('RNTO x', '503 Invalid sequence of commands.'),
            ('MODE S', '500 Syntax error. Command MODE not recognised.'),
            ('APPE x', '500 Syntax error. Command APPE not recognised.'),
            ('REST 0', '500 Syntax error. Command REST not recognised.'),
            (' NOOP', '500 Syntax error. Command  not recognised.'),
            ('SITE CHMOD 644 x', '500 Syntax error. Command CHMOD not recognised.'),
            ('SITE REVERT readme.txt', '450 REVERT command failed.'),
            ('RMD web', '550 RMD command failed: Directory not empty'),
            ('MKD web', '550 MKD command failed: File already exists.'),
            ('MKD nowhere/x', '550 MKD command failed: No such file or directory.'),
            ('DELE nothing.txt', '550 DELE command failed: No such file or directory.'),
            ('RETR web', '550 RETR command failed: No such file or directory.'),
            ('PORT 127,0,0,1', '501 Syntax error in arguments to PORT command.'),
            ('PORT 10,0,0,7,195,80', '504 PORT command not implemented for 10.0.0.7 parameter.'),
            ('PORT 127,0,0,1,3,255', '504 PORT command not implemented for 1023 parameter.'),
            ('PORT 127,0,0,1,195,80', '200 PORT command OK.'),
            ('LIST ...', '550 LIST command failed: No such file or directory.'),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                try:
                    got = f.sendcmd(command)
                except ftplib.all_errors as e:
                    got = str(e)
                first = got.split('\n')[0]
                # The first line of a multi-line reply: "nnn-text".
                self.assertEqual(first[:3] + ' ' + first[4:], want)
        feat = f.sendcmd('FEAT')
        self.assertIn(' SIZE', feat)
        self.assertIn(' LANG EN*', feat)
        self.assertIn('RETR - Retrieve', f.sendcmd('HELP retr'))
        self.assertIn('Unrecognized command: feat', f.sendcmd('HELP feat'))
        self.assertIn('Transfer Mode: ASCII', f.sendcmd('STAT'))
        self.assertIn('index.html', f.sendcmd('STAT web'))
        self.assertEqual(f.sendcmd('MKD made'), '257 "/made" directory created.')
        self.assertEqual(f.sendcmd('RMD made'), '200 RMD command OK.')
        f.quit()
        self.assertEqual(env.stop_server(), 0)

    def test_list_options_and_files(self):
        env = self.start()
        f = self.connect()
        for arg, want in (('-a', ['docs', 'readme.txt', 'web']),
                          ('-l web', ['about.html', 'css', 'index.html']),
                          ('web/index.html', ['index.html']),
                          ('web/*.html', ['about.html', 'index.html'])):
            with self.subTest(arg=arg):
                self.assertEqual(sorted(f.nlst(arg)), want)
        lines = []
        f.retrlines('LIST -la', lines.append)
        self.assertEqual(len(lines), 3)
        f.quit()
        self.assertEqual(env.stop_server(), 0)


if __name__ == '__main__':
    unittest.main()
