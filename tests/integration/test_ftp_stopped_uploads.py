"""Uploads that a server's stop cuts, against the real vqftpd (its service
form, stopped by SIGTERM) and the depot simulator: a client sends part of a
file and keeps its data connection open, so the stop's wait
(VQFTPSTOPWAIT) passes with the upload running and the stop cuts it. When
the depot can be reached, the cut upload's open is undone before the
process ends: the simulator's dump shows nothing opened or locked, and
another user may store the name at once. When it cannot, the upload is
left to the next login of its user, which undoes it."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, ftp_login, head, opened, read_text

TIMEOUT = 30
MIB = 1 << 20

# (file name, what the depot holds of it before: None for a new file)
FILES = (('cut0.bin', None), ('readme.txt', ('add', 'hello\n', 1)))


class StoppedUploads(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpstop-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cases = 0

    def start(self):
        """A simulator and vqftpd in a directory of their own; the stop
        waits one second for running transfers."""
        self.cases += 1
        tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.mkdir(tmp)
        self.root = os.path.join(tmp, 'ws', 'ann')
        env = FtpEnv(tmp, base_state(os.path.join(tmp, 'ws')), env={'VQFTPSTOPWAIT': '1'})
        self.addCleanup(env.stop)
        return env

    def start_upload(self, env, name):
        """ann's upload of name, running: part of the data sent, the data
        connection kept open and nothing more sent."""
        f = ftp_login(self, env.port)
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR ' + name)
        self.addCleanup(conn.close)
        conn.sendall(b'c' * MIB)
        return f

    def stop_server(self, env):
        """SIGTERM; answers the server's log once it has exited."""
        self.assertEqual(env.stop_server(), 0)
        return read_text(env.log_path)

    def assert_as_before(self, state, name, before):
        """The depot file as before and nothing opened; nothing of the
        upload in ann's workspace."""
        self.assertEqual(head(state, '//depot/' + name), before)
        self.assertEqual(opened(state), [])
        self.assertEqual(self.left_in_workspace(name), [])

    def left_in_workspace(self, name):
        left = os.listdir(self.root) if os.path.isdir(self.root) else []
        return [n for n in left if name in n]

    def test_a_cut_upload_is_undone_before_the_process_ends(self):
        for name, before in FILES:
            with self.subTest(name=name):
                env = self.start()
                self.start_upload(env, name)
                log = self.stop_server(env)
                # Another user may store the name at once; ann, who has not
                # logged in since, has nothing opened.
                env.restart_server()
                bob = ftp_login(self, env.port, 'bob')
                reply = bob.storbinary('STOR ' + name, io.BytesIO(b'bob\n'))
                self.assertTrue(reply.startswith('226'), reply)
                bob.quit()
                for said in ('was cut by the server', 'did not complete; undone'):
                    self.assertTrue([l for l in log.splitlines() if said in l and name in l],
                                    log)
                self.assertEqual(self.left_in_workspace(name), [])
                state = env.stop()
                self.assertEqual(head(state, '//depot/' + name),
                                 ('add' if before is None else 'edit', 'bob\n',
                                  1 if before is None else 2))
                self.assertEqual(opened(state), [])

    def test_the_depot_right_after_the_stop_holds_nothing_of_the_cut_upload(self):
        for name, before in FILES:
            with self.subTest(name=name):
                env = self.start()
                self.start_upload(env, name)
                self.stop_server(env)
                self.assert_as_before(env.stop_sim(), name, before)

    def test_a_cut_upload_the_depot_cannot_take_back_is_undone_at_the_next_login(self):
        for name, before in FILES:
            with self.subTest(name=name):
                env = self.start()
                self.start_upload(env, name)
                state = env.stop_sim()
                self.stop_server(env)
                # The depot went first: its upload is left opened there.
                self.assertEqual([o['depotFile'] for o in opened(state)],
                                 ['//depot/' + name])
                env.restart_sim()
                env.restart_server()
                f = ftp_login(self, env.port)
                f.quit()
                log = read_text(env.log_path)
                undone = [l for l in log.splitlines() if 'undone' in l and name in l]
                self.assertTrue(undone, log)
                self.assert_as_before(env.stop(), name, before)


if __name__ == '__main__':
    unittest.main()
