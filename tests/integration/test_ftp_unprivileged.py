"""The server run as a user without privileges, as the systemd unit runs it
as a dedicated user of its own (here nobody, when the tests run as root):
curl uploads of new files and edits, uploads cut mid-STOR by a killed
client and by a killed server, and the inetd form. An upload's data goes
into an unnamed file that is named only once whole; without privileges
that name is given through the descriptor's entry in /proc, so these are
the uploads that fail when that way is lost."""

import os
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, base_state, child_pids, ftp_login, head,
                             inetd_unprivileged, opened, start_socket_activated,
                             unprivileged_user, wait_for, workspace_walk)
from test_ftp_interrupted import kill_uploader, start_uploader
from upload_kills import (CELLS, TWO_PROCESS_CELLS, cell_label,
                          run_cell, run_two_process_cell, two_process_label)

USER, WHY_NOT = unprivileged_user()

# (FTP path, what the depot holds of it before: None for a new file)
UPLOADS = (('new.bin', None), ('web/fresh/new.html', None),
           ('readme.txt', 'hello\n'), ('web/about.html', '<p>about</p>\n'))


def local_files(root):
    out = []
    for top, _, files in workspace_walk(root):
        out += [os.path.relpath(os.path.join(top, n), root) for n in files]
    return sorted(out)


@unittest.skipUnless(USER, WHY_NOT)
class UnprivilegedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpuser-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cases = 0

    def start(self, state=None):
        self.cases += 1
        self.tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.mkdir(self.tmp)
        self.root = os.path.join(self.tmp, 'ws', 'ann')
        return FtpEnv(self.tmp, state or base_state(os.path.join(self.tmp, 'ws')),
                      case=self, user=USER)

    def curl_uploads(self, port):
        """curl -T of every one of UPLOADS: what each sent."""
        sent = {}
        for i, (path, _) in enumerate(UPLOADS):
            local = os.path.join(self.dir, 'local-%d' % i)
            sent[path] = ('%s, sent by curl\n' % path) * (100 + 500 * i)
            with open(local, 'w') as f:
                f.write(sent[path])
            r = subprocess.run(['curl', '-sS', '--ftp-create-dirs', '--max-time', str(TIMEOUT),
                                '-T', local,
                                'ftp://ann:ann-pass@127.0.0.1:%d/%s' % (port, path)],
                               capture_output=True)
            self.assertEqual(0, r.returncode, (path, r.stderr))
        return sent

    def assert_revisions(self, state, sent):
        for path, before in UPLOADS:
            with self.subTest(path=path):
                got = head(state, '//depot/' + path)
                self.assertIsNotNone(got)
                self.assertEqual(sent[path], got[1])
                self.assertEqual(1 if before is None else 2, got[2])
        self.assertEqual([], opened(state))


@unittest.skipUnless(shutil.which('curl'), 'needs curl')
class Uploads(UnprivilegedCase):
    def test_curl_uploads_of_new_files_and_edits_become_revisions(self):
        env = self.start()
        sent = self.curl_uploads(env.port)
        state = env.stop()
        self.assert_revisions(state, sent)
        # The files go once submitted, and no spare name is left beside them.
        self.assertEqual([], local_files(self.root))


class KilledMidStor(UnprivilegedCase):
    KILLS = 6

    def test_a_killed_clients_upload_leaves_no_revision(self):
        for cell in [c for c in CELLS if c[2] == 1]:
            with self.subTest(cell=cell_label(*cell)):
                changed = run_cell(self.dir, *cell, self.KILLS // 2, 2, user=USER)
                self.assertEqual([], changed)

    def test_a_killed_servers_upload_is_undone_and_the_next_is_kept(self):
        env = self.start()
        for name, size in (('cut.bin', None), ('readme.txt', '6')):
            with self.subTest(name=name):
                child = start_uploader(env.port, name, True, case=self)
                env.server.kill()
                kill_uploader(child)
                env.restart_server()
                f = ftp_login(self, env.port)
                if size is None:
                    self.assertNotIn(name, f.nlst())
                else:
                    self.assertEqual('213 ' + size, f.sendcmd('SIZE ' + name))
                f.quit()
        sent = self.curl_uploads(env.port)
        state = env.stop()
        self.assertIsNone(head(state, '//depot/cut.bin'))
        self.assert_revisions(state, sent)


@unittest.skipUnless(shutil.which('systemd-socket-activate') and shutil.which('curl'),
                     'needs systemd-socket-activate and curl')
class InetdForm(UnprivilegedCase):
    def setUp(self):
        super().setUp()
        why = inetd_unprivileged(USER)
        if why:
            self.skipTest(why)

    def test_curl_uploads_of_new_files_and_edits_become_revisions(self):
        env = self.start()
        activator, port = start_socket_activated(env.env, env.sim_port, self.tmp,
                                                 os.path.join(self.tmp, 'inetd.log'),
                                                 case=self, user=USER, program=env.program)
        sent = self.curl_uploads(port)
        wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
        state = env.stop()
        self.assert_revisions(state, sent)

    def test_a_killed_client_or_server_process_beside_another_upload(self):
        for cell in TWO_PROCESS_CELLS:
            with self.subTest(cell=two_process_label(*cell)):
                partial, lost, refused, missed = run_two_process_cell(self.dir, *cell, 3,
                                                                      user=USER)
                self.assertEqual(([], [], [], []), (partial, lost, refused, missed))


if __name__ == '__main__':
    unittest.main()
