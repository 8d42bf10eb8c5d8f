"""States that the upload journal cannot account for, met by the real
program: an open that no upload holds and whose file is not there; a
directory or a link at the place of a state file, or a state directory the
server cannot trust or open (each named in the replies, never taken for
another session's upload); and a record (as a killed server of the
journal's earlier form leaves them, beside the root) whose target lies
outside the workspace. None of them stops later uploads, and no upload runs
without its record."""

import io
import ftplib
import os
import signal
import struct
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, base_state, ftp_login, head, opened, state_dir,
                             uploads_file)

RECORD = 4096


def record(target, kind=b'a', spare=b'.vqftpd@0123456789abcdef'):
    """A journal record as the server writes it (see UploadJournal.cc)."""
    body = bytearray(64)
    body[0:1] = b'U'
    body[1:2] = kind
    body[4:8] = struct.pack('<I', len(target))
    body[12:12 + len(spare)] = spare
    body += target
    h = 2166136261
    for b in bytes(body[1:2]) + bytes(body[4:8]) + bytes(body[12:]):
        h = ((h ^ b) * 16777619) & 0xffffffff
    body[8:12] = struct.pack('<I', h)
    return bytes(body)


class JournalCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.ws = os.path.join(self.dir, 'ws')
        # The journal's earlier form, beside the root.
        self.journal = os.path.join(self.ws, '.ann.vqftpd-uploads')

    def start(self, state):
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        return env


class OpenWithoutItsFile(JournalCase):
    def test_is_reverted_and_logged_and_the_other_uploads_are_submitted(self):
        # Opened for add in ann's workspace, with no file of it there.
        state = base_state(self.ws)
        state['opened'] = [{'depotFile': '//depot/web/lost.bin', 'client': 'ftp-ann',
                            'user': 'ann', 'action': 'add', 'change': 'default',
                            'type': 'binary', 'rev': 0, 'locked': True}]
        env = self.start(state)
        for name in ('one.txt', 'two.txt'):
            f = ftp_login(self, env.port)
            f.storbinary('STOR web/' + name, io.BytesIO(name.encode()))
            f.quit()
        state = env.stop()
        self.assertEqual(('add', 'one.txt', 1), head(state, '//depot/web/one.txt'))
        self.assertEqual(('add', 'two.txt', 1), head(state, '//depot/web/two.txt'))
        self.assertIsNone(head(state, '//depot/web/lost.bin'))
        self.assertEqual([], opened(state))
        log = env.server_text()
        self.assertIn('file %s could not be submitted and was reverted'
                      % os.path.join(self.ws, 'ann', 'web', 'lost.bin'), log)


class NoPlaceForTheJournal(JournalCase):
    def test_an_upload_is_refused_before_its_data_naming_why_and_nothing_stays_opened(self):
        outside = os.path.join(self.dir, 'outside.txt')
        cases = ('directory at the uploads file', 'link at the uploads file',
                 'link at the lock file', 'link at the state directory',
                 'state directory of another user')
        for planted in cases:
            with self.subTest(planted=planted):
                if planted == 'state directory of another user' and os.geteuid() != 0:
                    continue  # giving a directory away needs root
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.ws = os.path.join(self.dir, 'ws')
                state = state_dir(os.path.join(self.ws, 'ann'))
                uploads = uploads_file(os.path.join(self.ws, 'ann'))
                locks = uploads[:-len('.uploads')] + '.locks'
                os.makedirs(os.path.join(self.ws, 'ann'))
                with open(outside, 'w') as f:
                    f.write('keep\n')
                if planted == 'link at the state directory':
                    os.symlink(self.dir, state)
                    named = state
                else:
                    os.mkdir(state, 0o700)
                    named = {'directory at the uploads file': uploads,
                             'link at the uploads file': uploads,
                             'link at the lock file': locks}.get(planted, state)
                if planted == 'directory at the uploads file':
                    os.mkdir(uploads)
                elif planted.startswith('link at the'):
                    if planted != 'link at the state directory':
                        os.symlink(outside, named)
                else:
                    os.chown(state, 65534, 65534)
                env = self.start(base_state(self.ws))
                f = ftp_login(self, env.port)
                with self.assertRaises(ftplib.error_temp) as refused:
                    f.storbinary('STOR web/new.txt', io.BytesIO(b'new\n'))
                self.assertTrue(str(refused.exception).startswith('450'))
                self.assertIn(named, str(refused.exception))
                self.assertNotIn('another session', str(refused.exception))
                # A delete says the same cause, never another session's upload.
                with self.assertRaises(ftplib.Error) as refused:
                    f.delete('web/index.html')
                self.assertIn(named, str(refused.exception))
                self.assertNotIn('another session', str(refused.exception))
                f.quit()
                state = env.stop()
                self.assertIsNone(head(state, '//depot/web/new.txt'))
                self.assertEqual([], opened(state))
                with open(outside) as f:
                    self.assertEqual('keep\n', f.read())


class RecordOutsideTheWorkspace(JournalCase):
    def test_does_not_stop_the_undoing_of_the_others(self):
        # What a killed server of the journal's earlier form left beside
        # the root: a record naming a file outside the root, then one of a
        # new file whose upload was cut. The first login takes them in.
        os.makedirs(os.path.join(self.ws, 'ann', 'web'))
        cut = os.path.join(self.ws, 'ann', 'web', 'cut.bin')
        with open(self.journal, 'wb') as f:
            f.write(b'\0' * RECORD)
            f.write(record(b'/etc/outside.txt', b'e').ljust(RECORD, b'\0'))
            f.write(record(cut.encode()))
        state = base_state(self.ws)
        state['opened'] = [{'depotFile': '//depot/web/cut.bin', 'client': 'ftp-ann',
                            'user': 'ann', 'action': 'add', 'change': 'default',
                            'type': 'binary', 'rev': 0, 'locked': True}]
        env = self.start(state)
        f = ftp_login(self, env.port)
        f.storbinary('STOR web/next.txt', io.BytesIO(b'next\n'))
        f.quit()
        state = env.stop()
        self.assertIsNone(head(state, '//depot/web/cut.bin'))
        self.assertEqual(('add', 'next\n', 1), head(state, '//depot/web/next.txt'))
        self.assertEqual([], opened(state))
        log = env.server_text()
        self.assertIn('Upload of %s by ann to workspace ftp-ann did not complete; undone.'
                      % cut, log)
        self.assertIn('/etc/outside.txt', log)
        self.assertFalse(os.path.exists(self.journal))


if __name__ == '__main__':
    unittest.main()
