"""The checks that keep a session to its own workspace and its own uploads,
across processes: the real vqftpd against the depot simulator, spoken to
with Python's ftplib, with links planted in the workspace, a depot that
names files outside the root, and a call the simulator holds. Each case
looks at the file system outside the root and at the simulator's dump
afterwards."""

import contextlib
import ftplib
import io
import os
import shutil
import socket
import tempfile
import unittest

from ftp_session_env import TIMEOUT, FtpEnv, base_state, head, opened, rev


class Base(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.state = base_state(os.path.join(self.dir, 'ws'))
        # The place a hostile name or record would reach.
        self.outside = os.path.join(self.dir, 'outside')
        os.makedirs(self.outside)
        self.envs = []

    def tearDown(self):
        for env in self.envs:
            env.stop()
        self.tmp.cleanup()

    def start(self, env=None, name='server'):
        """A simulator and a vqftpd of their own (in a directory of their
        own), the workspace roots below this test's directory."""
        settings = {'VQFTPROOTBASE': self.dir}
        settings.update(env or {})
        ftp = FtpEnv(os.path.join(self.dir, name), self.state, env=settings)
        self.envs.append(ftp)
        return ftp

    def connect(self, env, user='ann', password='ann-pass'):
        f = ftplib.FTP()
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        f.login(user, password)
        return f

    def root(self, user='ann'):
        return os.path.join(self.dir, 'ws', user)

    def local(self, path, content, user='ann'):
        full = os.path.join(self.root(user), path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(content)
        return full

    def assertNothingOutside(self):
        self.assertEqual(os.listdir(self.outside), [])


class Logins(Base):

    def test_a_root_beside_the_root_base_lies_outside_it(self):
        base = os.path.join(self.dir, 'base')
        os.makedirs(base)
        # "<base>2" begins with the text of "<base>" but is not below it.
        self.state['clients']['ftp-ann']['root'] = base + '2'
        self.state['clients']['ftp-bob']['root'] = os.path.join(base, 'bob')
        env = self.start({'VQFTPROOTBASE': base})
        with self.assertRaises(ftplib.error_perm) as refused:
            self.connect(env)
        self.assertTrue(str(refused.exception).startswith('530'),
                        refused.exception)
        self.connect(env, 'bob', 'bob-pass').quit()

    def test_allow_no_password_zero_means_off(self):
        for value, allowed in (('0', False), ('1', True)):
            env = self.start({'VQFTPALLOWNOPASSWORD': value}, 'allow' + value)
            if allowed:
                self.connect(env, 'nopw', 'anything').quit()
            else:
                with self.assertRaises(ftplib.error_perm) as refused:
                    self.connect(env, 'nopw', 'anything')
                self.assertTrue(str(refused.exception).startswith('530'),
                                refused.exception)


class Links(Base):

    def test_stor_onto_a_dangling_link_out_of_the_root_creates_nothing(self):
        os.makedirs(os.path.join(self.root(), 'web'))
        os.symlink(os.path.join(self.outside, 'planted.txt'),
                   os.path.join(self.root(), 'web', 'planted.txt'))
        env = self.start()
        f = self.connect(env)
        # The link is replaced by the uploaded file, never written through.
        f.storbinary('STOR web/planted.txt', io.BytesIO(b'through\n'))
        f.quit()
        state = env.stop()
        self.assertNothingOutside()
        self.assertFalse(os.path.islink(
            os.path.join(self.root(), 'web', 'planted.txt')))
        self.assertEqual(head(state, '//depot/web/planted.txt'),
                         ('add', 'through\n', 1))
        self.assertEqual(opened(state), [])

    def test_rename_of_an_added_file_into_a_link_out_of_the_root(self):
        env = self.start()
        f = self.connect(env)
        f.storbinary('STOR web/new.txt', io.BytesIO(b'new\n'))
        # A directory of the workspace that leads outside.
        os.symlink(self.outside, os.path.join(self.root(), 'web', 'out'))
        for target in ('web/out/new.txt', 'web/out/sub/new.txt'):
            f.sendcmd('RNFR web/new.txt')
            with self.assertRaises(ftplib.Error):
                f.sendcmd('RNTO ' + target)
        f.quit()
        state = env.stop()
        # Not even the directory the second target would need.
        self.assertNothingOutside()
        # The refused renames leave the upload as it was.
        self.assertEqual(head(state, '//depot/web/new.txt'),
                         ('add', 'new\n', 1))
        self.assertIsNone(head(state, '//depot/web/out/new.txt'))
        self.assertIsNone(head(state, '//depot/web/out/sub/new.txt'))


class ReplacedRoot(Base):

    def test_a_root_replaced_by_a_link_during_a_session_takes_no_upload(self):
        os.makedirs(os.path.join(self.root(), 'web'))
        env = self.start()
        f = self.connect(env)
        f.storbinary('STOR before.txt', io.BytesIO(b'before\n'))
        # The root moves away and a link to elsewhere takes its place.
        os.rename(self.root(), self.root() + '-moved')
        os.symlink(self.outside, self.root())
        for target in ('after.txt', 'web/after.txt', 'new/after.txt'):
            with self.subTest(target=target):
                with self.assertRaises(ftplib.Error):
                    f.storbinary('STOR ' + target, io.BytesIO(b'after\n'))
        f.quit()
        state = env.stop()
        self.assertNothingOutside()
        for name in ('after.txt', 'web/after.txt', 'new/after.txt'):
            self.assertIsNone(head(state, '//depot/' + name), name)

    def test_a_root_removed_during_a_session_is_made_again_by_the_next_upload(self):
        # The session keeps one descriptor of its root for its writes: a
        # root removed since (made again by someone else, or not) holds
        # nothing, and the next upload lands in the root at its path.
        env = self.start()
        f = self.connect(env)
        f.storbinary('STOR first.txt', io.BytesIO(b'first\n'))
        for made_again, name in ((False, 'removed.txt'), (True, 'again.txt'),
                                 (True, 'web/again.txt')):
            with self.subTest(name=name, made_again=made_again):
                shutil.rmtree(self.root(), ignore_errors=True)
                if made_again:
                    os.makedirs(os.path.join(self.root(), 'web'))
                reply = f.storbinary('STOR ' + name, io.BytesIO(b'after\n'))
                self.assertTrue(reply.startswith('226'), reply)
                with open(os.path.join(self.root(), name), 'rb') as got:
                    self.assertEqual(got.read(), b'after\n')
        f.quit()
        env.stop()
        self.assertNothingOutside()


class DepotRecords(Base):

    def test_dele_of_a_record_naming_a_file_outside_the_root_leaves_it(self):
        victim = os.path.join(self.outside, 'keep.txt')
        with open(victim, 'wb') as f:
            f.write(b'keep\n')
        self.local('docs/new.txt', b'new\n')
        self.state['files']['//depot/docs/new.txt'] = []
        self.state['opened'] = [{
            'depotFile': '//depot/docs/new.txt', 'client': 'ftp-ann',
            'user': 'ann', 'action': 'add', 'type': 'text'}]
        # A hostile depot: its record of the file names a local file
        # outside the session's root, and it claims to revert that file.
        self.state['faults'] = [
            {'command': 'fstat', 'file': '//depot/docs/new.txt',
             'output': {'clientFile': victim}},
            {'command': 'revert', 'file': victim, 'silent': True}]
        env = self.start()
        f = self.connect(env)
        # Refused or not, the file outside stays.
        with contextlib.suppress(ftplib.Error):
            f.delete('docs/new.txt')
        f.quit()
        env.stop()
        self.assertTrue(os.path.isfile(victim))
        with open(victim, 'rb') as kept:
            self.assertEqual(kept.read(), b'keep\n')


class Renames(Base):

    def test_rename_of_a_file_to_resolve_keeps_the_local_edits(self):
        # docs/guide.txt is opened for integrate from web/guide.txt, not
        # resolved yet, and edited in the workspace.
        self.state['files']['//depot/web/guide.txt'] = [
            rev('guide\ntheirs\n', change=2)]
        self.state['clients']['ftp-ann']['have'] = {
            '//depot/docs/guide.txt': 1}
        source = {'from': '//depot/web/guide.txt', 'rev': 1}
        self.state['opened'] = [{
            'depotFile': '//depot/docs/guide.txt', 'client': 'ftp-ann',
            'user': 'ann', 'action': 'integrate', 'type': 'text', 'rev': 1,
            'integFrom': source, 'resolve': source}]
        self.local('docs/guide.txt', b'guide\nmine\n')
        env = self.start()
        f = self.connect(env)
        f.rename('docs/guide.txt', 'docs/manual.txt')
        f.quit()
        state = env.stop()
        self.assertEqual(head(state, '//depot/docs/manual.txt')[1],
                         'guide\nmine\n')
        self.assertEqual(head(state, '//depot/docs/guide.txt')[0], 'delete')
        self.assertEqual(opened(state), [])


class Uploads(Base):

    def test_second_session_storing_the_path_the_first_opens_is_refused(self):
        self.state['faults'] = [{'command': 'add', 'hold': True}]
        env = self.start()
        first = self.connect(env)
        second = self.connect(env)
        for f in (first, second):
            f.voidcmd('TYPE I')
        data = socket.create_connection(first.makepasv(), timeout=TIMEOUT)
        first.putcmd('STOR web/both.txt')
        # The depot holds the first session's open of the new file while
        # the second session asks to store the same path.
        self.assertEqual(env.wait_held(), 'add')
        second.makepasv()
        second.putcmd('STOR web/both.txt')
        env.release()
        self.assertTrue(first.getresp().startswith('150'))
        with self.assertRaises(ftplib.error_temp) as refused:
            second.getresp()
        self.assertIn('another session of this workspace is uploading it',
                      str(refused.exception))
        data.sendall(b'first\n')
        data.close()
        first.voidresp()
        first.quit()
        second.quit()
        state = env.stop()
        self.assertEqual(head(state, '//depot/web/both.txt'),
                         ('add', 'first\n', 1))
        self.assertEqual(opened(state), [])


if __name__ == '__main__':
    unittest.main()
