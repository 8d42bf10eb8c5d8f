"""Where the workspaces live: a user's first login that makes the workspace
from the template serves files in that same session, the server's own
directory is the one it runs in whatever PWD says, and two servers in front
of one depot never share a workspace (each keeps to the workspaces of its
own host)."""

import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, head, opened, state_dir

CURL = shutil.which('curl')


def template_state(roots):
    """base_state without ann's and bob's workspaces, and a template whose
    root puts each new workspace below roots."""
    state = base_state(roots)
    for name in ('ftp-ann', 'ftp-bob'):
        del state['clients'][name]
    state['clients']['ftp-template'] = {
        'owner': 'ann', 'root': os.path.join(roots, '%client%'),
        'options': 'noallwrite clobber nocompress unlocked nomodtime normdir',
        'view': ['//depot/... //ftp-template/...']}
    return state


class WorkspaceCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.ftp = None

    def start(self, state, **kw):
        self.ftp = FtpEnv(self.dir, state, **kw)
        self.addCleanup(self.ftp.stop)
        return self.ftp

    def curl(self, *args):
        p = subprocess.run([CURL, '-sS', '--max-time', '30'] + list(args),
                           cwd=self.dir, env=self.ftp.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        self.assertEqual(0, p.returncode, '%s\nserver:\n%s' % (
            p.stderr.decode(errors='replace'), self.ftp.server_text()))
        return p.stdout


@unittest.skipIf(CURL is None, 'curl is not installed')
class FirstLogin(WorkspaceCase):
    def test_the_session_that_makes_the_workspace_downloads_and_uploads(self):
        # The roots' base lies outside the server's own directory.
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        roots = os.path.join(other.name, 'roots')
        os.makedirs(roots)
        env = self.start(template_state(roots),
                         server_args=('-T', 'ftp-template'),
                         env={'VQFTPROOTBASE': roots})
        up = os.path.join(self.dir, 'up.txt')
        with open(up, 'wb') as f:
            f.write(b'first upload\n')
        got = os.path.join(self.dir, 'got.txt')
        # One curl run, one session: the download, then the upload.
        self.curl('-o', got, env.url(path='/readme.txt'), '--next',
                  '-T', up, env.url(path='/web/first.txt'))
        with open(got, 'rb') as f:
            self.assertEqual(b'hello\n', f.read())
        state = env.stop()
        logins = [c for c in env.commands() if c['command'] == 'login']
        self.assertEqual(1, len(logins))
        self.assertEqual(os.path.join(roots, 'ftp-ann'),
                         state['clients']['ftp-ann']['root'])
        self.assertEqual(('add', 'first upload\n', 1),
                         head(state, '//depot/web/first.txt'))
        self.assertEqual([], opened(state))


class ServerDirectory(WorkspaceCase):
    def test_a_pwd_naming_another_directory_does_not_move_the_root_base(self):
        elsewhere = tempfile.TemporaryDirectory()
        self.addCleanup(elsewhere.cleanup)
        # No root base set: the server's own directory is the base.
        env = self.start(base_state(os.path.join(self.dir, 'ws')),
                         env={'VQFTPROOTBASE': None, 'PWD': elsewhere.name})
        f = ftplib.FTP()
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        f.login('ann', 'ann-pass')
        self.assertIn('readme.txt', f.nlst())
        f.quit()
        self.assertIn('\t\tWorkspace root base: %s\n' % os.path.realpath(self.dir),
                      env.server_text())


class RootSpellings(WorkspaceCase):
    def test_every_spelling_of_a_root_serves_the_same_directory(self):
        roots = os.path.join(self.dir, 'ws')
        ann = os.path.join(roots, 'ann')
        os.makedirs(os.path.join(ann, 'sub'))
        spellings = (ann + '/', ann + '/.', ann + '/./', ann + '/sub/..',
                     roots + '//ann', roots + '/./ann')
        for i, spelling in enumerate(spellings):
            with self.subTest(root=spelling):
                state = base_state(roots)
                state['clients']['ftp-ann']['root'] = spelling
                # A simulator and a server of their own for each spelling.
                env = FtpEnv(os.path.join(self.dir, 'env%d' % i), state,
                             env={'VQFTPROOTBASE': roots})
                self.addCleanup(env.stop)
                f = ftplib.FTP()
                f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
                f.login('ann', 'ann-pass')
                reply = f.storbinary('STOR web/new.txt', io.BytesIO(b'new\n'))
                self.assertTrue(reply.startswith('226'), reply)
                with open(os.path.join(ann, 'web', 'new.txt'), 'rb') as got:
                    self.assertEqual(b'new\n', got.read())
                self.assertIn('new.txt', [n.rsplit('/', 1)[-1] for n in f.nlst('web')])
                listed = []
                f.retrlines('LIST web', listed.append)
                self.assertTrue(any(line.endswith(' new.txt') for line in listed), listed)
                f.quit()
                state = env.stop()
                self.assertEqual(('add', 'new\n', 1), head(state, '//depot/web/new.txt'))
                self.assertEqual([], opened(state))
                # The root holds nothing of the server's own but its one
                # state directory, whatever the spelling.
                self.assertEqual(['.vqftpd-state'],
                                 [n for n in os.listdir(ann) if n.startswith('.')])
                self.assertEqual(['workspace.locks', 'workspace.uploads'],
                                 sorted(os.listdir(state_dir(ann))))
                shutil.rmtree(os.path.join(ann, 'web'), ignore_errors=True)


class TwoHosts(WorkspaceCase):
    """Two servers of different host names in front of one depot, both
    with the same workspace prefix."""

    def test_the_second_host_refuses_a_workspace_of_the_first(self):
        roots = os.path.join(self.dir, 'ws')
        args = ('-T', 'ftp-template')
        env = self.start(template_state(roots), server_args=args,
                         env={'VQHOST': 'hosta'})
        b, b_port, _, _ = env.start_server('hostb', args, env={'VQHOST': 'hostb'})
        self.addCleanup(lambda: b.poll() is None and (b.terminate(), b.wait()))
        a = ftplib.FTP()
        a.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        a.login('ann', 'ann-pass')
        a.storbinary('STOR web/a.txt', io.BytesIO(b'from a\n'))
        f = ftplib.FTP()
        f.connect('127.0.0.1', b_port, timeout=TIMEOUT)
        with self.assertRaises(ftplib.error_perm) as caught:
            f.login('ann', 'ann-pass')
        self.assertIn('530', str(caught.exception))
        self.assertIn('Client ftp-ann belongs to host hosta; this server is '
                      'hostb and does not serve it.', str(caught.exception))
        # Its own users' workspaces it makes and serves.
        f.login('bob', 'bob-pass')
        self.assertIn('readme.txt', f.nlst())
        f.quit()
        a.quit()
        b.terminate()
        b.wait(timeout=150)
        state = env.stop()
        self.assertEqual('hosta', state['clients']['ftp-ann']['host'])
        self.assertEqual(os.path.join(roots, 'ftp-ann'),
                         state['clients']['ftp-ann']['root'])
        self.assertEqual('hostb', state['clients']['ftp-bob']['host'])
        self.assertEqual(('add', 'from a\n', 1), head(state, '//depot/web/a.txt'))
        # Host b only read ann's workspace form.
        touched = [(c['command'], c['args']) for c in env.commands()
                   if c['host'] == 'hostb' and c['client'] == 'ftp-ann']
        self.assertTrue(touched)
        for command, args in touched:
            self.assertIn(command, ('info', 'login', 'client', 'clients', 'user'))
            self.assertNotIn('-i', args)


if __name__ == '__main__':
    unittest.main()
