"""A full disk during an upload, against the real vqftpd and the depot
simulator, with the workspace on a 1 MiB tmpfs that the test mounts (as
root; skipped where it cannot): curl, lftp and ftplib each read the reply
that says the data could not be stored, as the answer to their STOR and
before any reset of the data connection; lftp's put ends with it instead
of storing again; and nothing of the upload is kept, neither in the
workspace nor in the depot, so that the session's next upload succeeds.
The server runs as root and without privileges."""

import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, base_state, ftp_login, head, opened,
                             unprivileged_user, workspace_walk)

CURL = shutil.which('curl')
LFTP = shutil.which('lftp')
UNPRIVILEGED, WHY_NOT_UNPRIVILEGED = unprivileged_user()
# Who the server runs as: root, and a user without privileges.
USERS = [None] + ([UNPRIVILEGED] if UNPRIVILEGED else [])

DISK = 1 << 20
BIG = 3 << 20
# What the depot holds of the existing file before the uploads.
EXISTING = ('readme.txt', 'hello\n')
NEW = 'big3m.bin'
# curl's exit status for a 552 to its STOR (CURLE_REMOTE_DISK_FULL).
CURL_DISK_FULL = 70


def why_no_tmpfs():
    """Why this machine cannot mount a tmpfs for the test, or None."""
    if os.geteuid() != 0:
        return 'mounting a tmpfs needs root'
    probe = tempfile.mkdtemp(prefix='ftpfull-probe-')
    try:
        r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe],
                           capture_output=True)
        if r.returncode != 0:
            return 'cannot mount a tmpfs here: ' + r.stderr.decode(errors='replace').strip()
        subprocess.run(['umount', probe], check=True)
        return None
    finally:
        os.rmdir(probe)


WHY_NO_TMPFS = why_no_tmpfs()


def local_files(root):
    out = []
    for top, dirs, files in workspace_walk(root):
        out += [os.path.relpath(os.path.join(top, n), root) for n in files + dirs]
    return sorted(out)


@unittest.skipIf(WHY_NO_TMPFS, WHY_NO_TMPFS)
class FullDisk(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpfull-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.big = os.path.join(self.dir, 'big3m.bin')
        with open(self.big, 'wb') as f:
            f.write(os.urandom(BIG))
        self.cases = 0

    def start(self, user):
        """A simulator and vqftpd run as user (None: as the tests), with
        ann's workspace on a tmpfs of DISK bytes."""
        self.cases += 1
        self.tmp = os.path.join(self.dir, 'case%d' % self.cases)
        ws = os.path.join(self.tmp, 'ws')
        os.makedirs(ws)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=%d' % DISK, 'tmpfs', ws],
                       check=True)
        # Unmounted after the processes that use it have ended.
        self.addCleanup(subprocess.run, ['umount', ws], check=True)
        self.ws = ws
        self.root = os.path.join(ws, 'ann')
        os.makedirs(self.root)
        self.env = FtpEnv(self.tmp, base_state(ws), case=self, user=user)
        return self.env

    def assert_room_back(self):
        """ann's workspace holds nothing, and the disk's room is all free
        but what the files on it take (the server's record of uploads):
        nothing unnamed holds any."""
        self.assertEqual([], local_files(self.root))
        taken = 0
        for top, dirs, files in os.walk(self.ws):
            taken += sum(os.lstat(os.path.join(top, n)).st_blocks * 512 for n in files)
        self.assertEqual(DISK - taken, shutil.disk_usage(self.ws).free)

    def assert_nothing_kept(self):
        """The workspace has its room back, and the depot holds nothing
        opened and only what it held."""
        self.assert_room_back()
        self.assert_depot_kept_nothing()

    def assert_depot_kept_nothing(self):
        state = self.env.stop()
        self.assertEqual([], opened(state))
        self.assertIsNone(head(state, '//depot/' + NEW))
        self.assertEqual(('add', EXISTING[1], 1), head(state, '//depot/' + EXISTING[0]))
        return state

    @unittest.skipIf(CURL is None, 'curl is not installed')
    def test_curl_reads_that_the_disk_is_full(self):
        for user in USERS:
            with self.subTest(server_user=user or 'root'):
                self.curl_uploads(user)

    def curl_uploads(self, user):
        env = self.start(user)
        for name in (NEW, EXISTING[0]):
            r = subprocess.run([CURL, '-sS', '-v', '--max-time', str(TIMEOUT), '-T', self.big,
                                env.url(path='/' + name)], capture_output=True,
                               timeout=2 * TIMEOUT)
            said = r.stderr.decode(errors='replace')
            self.assertEqual(CURL_DISK_FULL, r.returncode, said)
            self.assertIn('< 552 ', said)
            self.assertIn('No space left on device', said)
        self.assert_nothing_kept()

    @unittest.skipIf(LFTP is None, 'lftp is not installed')
    def test_lftp_put_ends_at_the_reply(self):
        for user in USERS:
            with self.subTest(server_user=user or 'root'):
                self.lftp_puts(user)

    def lftp_puts(self, user):
        env = self.start(user)
        for name in (NEW, EXISTING[0]):
            # A put that takes a reset for a network fault connects again
            # and stores again, retry after retry.
            script = ('set cmd:fail-exit yes; set ftp:ssl-allow no; set net:timeout 10; '
                      'debug 5; put %s -o %s; bye' % (self.big, name))
            try:
                r = subprocess.run([LFTP, '-u', 'ann,ann-pass', '-p', str(env.port), '-e',
                                    script, '127.0.0.1'], capture_output=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired as running:
                self.fail('lftp still storing after %ds: %s' % (
                    TIMEOUT, (running.stderr or b'').decode(errors='replace')[-2000:]))
            said = r.stdout.decode(errors='replace') + r.stderr.decode(errors='replace')
            self.assertNotEqual(0, r.returncode, said)
            self.assertEqual(1, said.count('---> STOR '), said)
            self.assertIn('Access failed: 552', said)
            self.assertNotIn('Connection reset', said)
        self.assert_nothing_kept()

    def test_ftplib_gets_552_as_the_answer_to_its_stor(self):
        for user in USERS:
            with self.subTest(server_user=user or 'root'):
                self.ftplib_stores(user)

    def ftplib_stores(self, user):
        env = self.start(user)
        f = ftp_login(self, env.port)
        # Binary, and text with its line ends converted.
        with open(self.big, 'rb') as data:
            with self.assertRaises(ftplib.error_perm) as refused:
                f.storbinary('STOR ' + NEW, data)
        self.assertTrue(str(refused.exception).startswith('552'), refused.exception)
        lines = io.BytesIO(b'a line of text\n' * (BIG // 15))
        with self.assertRaises(ftplib.error_perm) as refused:
            f.storlines('STOR ' + EXISTING[0], lines)
        self.assertTrue(str(refused.exception).startswith('552'), refused.exception)
        # Each reply answered its own command: the next ones get theirs.
        self.assertTrue(f.voidcmd('NOOP').startswith('200'))
        self.assert_room_back()
        self.assertTrue(f.storbinary('STOR small.txt', io.BytesIO(b'small\n')).startswith('226'))
        f.quit()
        state = self.assert_depot_kept_nothing()
        self.assertEqual(('add', 'small\n', 1), head(state, '//depot/small.txt'))

if __name__ == '__main__':
    unittest.main()
