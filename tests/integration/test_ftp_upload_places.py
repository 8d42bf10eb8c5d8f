"""Where an upload's data and its record lie while it runs, against the real
vqftpd and the depot simulator: no file a user stores, renames or adds to
the depot collides with them, whatever its name; a name as long as the
file system allows uploads; an upload cut by a server kill is undone when
the next session logs in; a STOR of a directory is refused before any depot
command; a failure reply leaves nothing stored when the depot went away
mid-upload; planted links lead nowhere outside the workspace; the log says
what became of each upload; and no temporary file is ever left behind."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import (FtpEnv, base_state, ftp_login, head, opened, read_text,
                             workspace_walk)
from test_ftp_interrupted import kill_uploader, start_uploader

TIMEOUT = 30
MIB = 1 << 20


def local_files(root):
    """Every file (and link) of the workspace at root, as paths relative
    to it."""
    out = []
    for top, dirs, files in workspace_walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            out.append(os.path.relpath(os.path.join(top, name), root))
    return sorted(out)


class UploadCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpplace-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = None
        self.cases = 0

    def tearDown(self):
        if self.env:
            self.env.stop()

    def start(self, change=None, server_args=(), env=None):
        """A simulator and vqftpd in a directory of their own, which end
        with the test whatever its outcome; change(state, root) may alter
        the depot and ann's workspace first."""
        self.cases += 1
        self.tmp = os.path.join(self.dir, 'case%d' % self.cases)
        self.root = os.path.join(self.tmp, 'ws', 'ann')
        os.makedirs(self.root)
        state = base_state(os.path.join(self.tmp, 'ws'))
        if change:
            change(state, self.root)
        self.env = FtpEnv(self.tmp, state, server_args=server_args, env=env, case=self)
        return self.env

    def stop(self):
        state = self.env.stop()
        self.env = None
        return state

    def ftp(self, user='ann'):
        return ftp_login(self, self.env.port, user)

    def store(self, f, name, data):
        return f.storbinary('STOR ' + name, io.BytesIO(data))


class NamesLikeTemporaries(UploadCase):
    """A name is a name: none is the server's own."""

    def test_a_file_named_like_the_temporary_is_stored_beside_its_namesake(self):
        self.start()
        f = self.ftp()
        self.assertTrue(self.store(f, 'x.txt', b'x\n').startswith('226'))
        self.assertTrue(self.store(f, '.x.txt.vqftpd-upload', b'other\n').startswith('226'))
        f.quit()
        # A later session's uploads still count.
        f = self.ftp()
        self.assertTrue(self.store(f, 'later.txt', b'later\n').startswith('226'))
        f.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/x.txt'), ('add', 'x\n', 1))
        self.assertEqual(head(state, '//depot/.x.txt.vqftpd-upload'), ('add', 'other\n', 1))
        self.assertEqual(head(state, '//depot/later.txt'), ('add', 'later\n', 1))
        self.assertEqual(opened(state), [])

    def test_a_rename_onto_a_name_like_the_temporary_keeps_both_files(self):
        self.start()
        f = self.ftp()
        self.store(f, 'foo.txt', b'foo\n')
        self.store(f, 'bar.txt', b'bar\n')
        f.sendcmd('RNFR bar.txt')
        self.assertTrue(f.sendcmd('RNTO .foo.txt.vqftpd-upload').startswith('250'))
        f.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/foo.txt'), ('add', 'foo\n', 1))
        self.assertEqual(head(state, '//depot/.foo.txt.vqftpd-upload')[1], 'bar\n')
        self.assertEqual(opened(state), [])

    def test_a_depot_file_named_like_the_temporary_reverts_nothing(self):
        def plant(state, root):
            # bob's file, synced into ann's workspace (kept there).
            state['files']['//depot/.readme.txt.vqftpd-upload'] = [
                {'action': 'add', 'type': 'text', 'content': 'bob\n',
                 'time': 1700000000, 'change': 2}]
            state['clients']['ftp-ann']['have'] = {'//depot/.readme.txt.vqftpd-upload': 1}
            with open(os.path.join(root, '.readme.txt.vqftpd-upload'), 'w') as out:
                out.write('bob\n')
        for keep in (True, False):
            for change in ('STOR', 'DELE'):
                with self.subTest(keepfiles=keep, change=change):
                    self.start(plant, server_args=('-O', 'keepfiles') if keep else ())
                    f = self.ftp()
                    if change == 'STOR':
                        self.assertTrue(self.store(f, 'readme.txt', b'ann\n').startswith('226'))
                    else:
                        self.assertTrue(f.delete('readme.txt').startswith('250'))
                    f.quit()
                    state = self.stop()
                    self.assertEqual(head(state, '//depot/readme.txt'),
                                     ('edit', 'ann\n', 2) if change == 'STOR'
                                     else ('delete', '', 2))
                    self.assertEqual(head(state, '//depot/.readme.txt.vqftpd-upload'),
                                     ('add', 'bob\n', 1))
                    self.assertEqual(opened(state), [])

    def test_another_sessions_file_named_like_the_temporary_is_not_the_upload(self):
        self.start()
        slow = self.ftp()
        slow.voidcmd('TYPE I')
        conn = slow.transfercmd('STOR slow.bin')
        conn.sendall(b's' * (2 * MIB))
        other = self.ftp()
        self.assertTrue(self.store(other, '.slow.bin.vqftpd-upload',
                                   b'twenty-one bytes ...\n').startswith('226'))
        other.quit()
        conn.sendall(b's' * (2 * MIB))
        conn.close()
        self.assertTrue(slow.voidresp().startswith('226'))
        slow.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/slow.bin')[1], 's' * (4 * MIB))
        self.assertEqual(head(state, '//depot/.slow.bin.vqftpd-upload')[1],
                         'twenty-one bytes ...\n')

    def test_names_as_long_as_the_file_system_allows_upload(self):
        self.start()
        f = self.ftp()
        names = ['n' * 241 + '.txt', 'l' * 251 + '.txt']
        for name in names:
            with self.subTest(length=len(name)):
                self.assertTrue(self.store(f, name, b'long\n').startswith('226'))
        f.quit()
        state = self.stop()
        for name in names:
            self.assertEqual(head(state, '//depot/' + name), ('add', 'long\n', 1))


class UnfinishedUploads(UploadCase):
    def test_an_upload_cut_by_a_server_kill_is_undone_at_the_next_login(self):
        env = self.start()
        for name, size in (('new.bin', None), ('readme.txt', '6')):
            with self.subTest(name=name):
                child = start_uploader(env.port, name, True, case=self)
                env.server.kill()
                env.server.wait(timeout=TIMEOUT)
                kill_uploader(child)
                # Nothing of the upload's data is on disk (an existing file's
                # copy, synced for the open, is as it was).
                left = [n for n in local_files(self.root) if name in n]
                self.assertEqual(left, [] if size is None else [name])
                if left:
                    with open(os.path.join(self.root, name), 'rb') as f:
                        self.assertEqual(f.read(), b'hello\n')
                env.restart_server()
                f = self.ftp()
                # The first command already sees the file as it was.
                if size is None:
                    self.assertNotIn(name, f.nlst())
                    with self.assertRaises(ftplib.error_perm):
                        f.size(name)
                else:
                    self.assertEqual(f.sendcmd('SIZE ' + name), '213 ' + size)
                f.quit()
                log = read_text(env.log_path)
                undo = [line for line in log.splitlines() if 'undone' in line and name in line]
                self.assertTrue(undo, log)
                self.assertIn('ann', undo[0])
                self.assertIn('ftp-ann', undo[0])
        state = self.stop()
        self.assertIsNone(head(state, '//depot/new.bin'))
        self.assertEqual(head(state, '//depot/readme.txt'), ('add', 'hello\n', 1))
        self.assertEqual(opened(state), [])

    def test_a_failure_reply_when_the_depot_went_away_mid_upload_stores_nothing(self):
        env = self.start()
        f = self.ftp()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR new.bin')
        conn.sendall(b'n' * MIB)
        # The depot stops and comes back with what it held.
        env.restart_sim()
        conn.sendall(b'n' * MIB)
        conn.close()
        try:
            reply = f.voidresp()
        except ftplib.Error as failure:
            reply = str(failure)
        f.quit()
        state = self.stop()
        stored = head(state, '//depot/new.bin')
        if reply.startswith('226'):
            self.assertTrue(stored and stored[1] == 'n' * (2 * MIB), reply)
        else:
            self.assertFalse(stored, reply)
        self.assertEqual(opened(state), [])


class NotPlainFiles(UploadCase):
    def test_a_stor_of_the_root_or_a_directory_is_refused(self):
        env = self.start()
        os.makedirs(os.path.join(self.root, 'docs'))
        f = self.ftp()
        # The root in its forms and a directory on disk: refused before any
        # depot command; a directory the depot alone knows: refused.
        for target, local in (('/', True), ('.', True), ('../', True), ('..', True),
                              ('/docs/', True), ('docs', True), ('web', False),
                              ('/web/css/', False)):
            with self.subTest(target=target):
                before = len(env.commands())
                with self.assertRaises(ftplib.error_perm) as refused:
                    self.store(f, target, b'x\n')
                self.assertTrue(str(refused.exception).startswith('553'), refused.exception)
                self.assertIn('not a plain file', str(refused.exception))
                if local:
                    self.assertEqual([c['command'] for c in env.commands()[before:]], [])
        f.cwd('/web')
        self.assertTrue(os.path.isdir(self.root))
        self.assertTrue(self.store(f, 'new.html', b'new\n').startswith('226'))
        f.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/web/new.html'), ('add', 'new\n', 1))
        self.assertEqual(opened(state), [])


class PlantedLinks(UploadCase):
    def test_a_dangling_link_at_any_name_an_upload_touches_leads_nowhere_outside(self):
        outside = os.path.join(self.dir, 'outside')
        os.mkdir(outside)

        def plant(state, root):
            os.makedirs(os.path.join(root, 'web'))
            for link, to in (('new.bin', 'a'), ('.new.bin.vqftpd-upload', 'b'),
                             ('web/new.html', 'c'), ('docs', 'd'),
                             ('web/.new.html.vqftpd-upload', 'e')):
                os.symlink(os.path.join(outside, to), os.path.join(root, link))
        self.start(plant)
        f = self.ftp()
        for name in ('new.bin', 'web/new.html', 'docs/new.txt'):
            with self.subTest(name=name):
                try:
                    self.store(f, name, b'data\n')
                except ftplib.Error:
                    pass
        f.quit()
        self.stop()
        self.assertEqual(os.listdir(outside), [])


class WhatIsLeft(UploadCase):
    def test_no_temporary_file_is_left_after_any_ending(self):
        env = self.start(env={'VQFTPSTOPWAIT': '1'})
        # ABOR, then an upload undone (its client killed).
        f = self.ftp()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR aborted.bin')
        conn.sendall(b'x' * MIB)
        f.abort()
        f.getresp()
        conn.close()
        self.assertEqual(local_files(self.root), [])
        child = start_uploader(env.port, 'killed.bin', True, case=self)
        kill_uploader(child)
        f.quit()
        # A stop mid-upload.
        child = start_uploader(env.port, 'stopped.bin', True, case=self)
        self.assertEqual(env.stop_server(), 0)
        kill_uploader(child)
        self.assertEqual(local_files(self.root), [])
        log = read_text(env.log_path)
        cut = [line for line in log.splitlines() if 'stopped.bin' in line and 'ann' in line]
        self.assertTrue(cut, log)
        # A server kill mid-upload.
        env.restart_server()
        child = start_uploader(env.port, 'cut.bin', True, case=self)
        env.server.kill()
        env.server.wait(timeout=TIMEOUT)
        kill_uploader(child)
        self.assertEqual(local_files(self.root), [])
        env.restart_server()
        self.ftp().quit()
        state = self.stop()
        self.assertEqual(local_files(self.root), [])
        for name in ('aborted.bin', 'killed.bin', 'stopped.bin', 'cut.bin'):
            self.assertIsNone(head(state, '//depot/' + name))
        self.assertEqual(opened(state), [])


class TheLog(UploadCase):
    def test_put_succeeded_only_for_an_upload_kept(self):
        env = self.start(server_args=('-v', 'ftp=3'))
        f = self.ftp()
        self.store(f, 'kept.bin', b'kept\n')
        f.quit()
        child = start_uploader(env.port, 'killed.bin', True, case=self)
        kill_uploader(child)
        self.stop()
        text = env.server_text()
        puts = [line for line in text.splitlines() if 'FTP PUT' in line]
        self.assertTrue(any('kept.bin' in p and 'succeeded' in p for p in puts), puts)
        self.assertFalse(any('killed.bin' in p and 'succeeded' in p for p in puts), puts)


if __name__ == '__main__':
    unittest.main()
