"""One workspace served by more than one process: two vqftpd on one root
base and one simulator, ann logged in to each. The session end of one
process leaves alone an upload that the other is still receiving, and a
session that finds the workspace held by another (in its own process or
the other one) for longer than a login waits is answered 450 "busy"
instead of waiting in silence."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, ftp_login, head, opened

EDIT = b'edited while the other process came and went\n' * 2000


class SharedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self, state):
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        second, port, _, _ = env.start_server('second')
        self.addCleanup(lambda: second.poll() is None and (second.terminate(), second.wait()))
        return env, second, port


class SessionEndOfAnotherProcess(SharedCase):
    def test_leaves_an_upload_in_progress_alone(self):
        for target, existing in (('readme.txt', True), ('web/fresh.bin', False)):
            with self.subTest(target=target):
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.check_upload_kept(target, existing)

    def check_upload_kept(self, target, existing):
        env, second, second_port = self.start(base_state(os.path.join(self.dir, 'ws')))
        receiving = ftp_login(self, env.port)
        receiving.voidcmd('TYPE I')
        data = receiving.transfercmd('STOR ' + target)
        data.sendall(EDIT[:len(EDIT) // 2])

        # Meanwhile the other process's session stores a file and ends; its
        # process stops in order, so its session end is done when it exits.
        other = ftp_login(self, second_port)
        other.storbinary('STOR other.bin', io.BytesIO(b'other\n'))
        other.quit()
        second.terminate()
        self.assertEqual(0, second.wait(timeout=TIMEOUT))

        data.sendall(EDIT[len(EDIT) // 2:])
        data.close()
        self.assertTrue(receiving.voidresp().startswith('226'))
        receiving.quit()
        state = env.stop()
        rev = head(state, '//depot/' + target)
        self.assertIsNotNone(rev)
        self.assertEqual(EDIT.decode(), rev[1])
        self.assertEqual(2 if existing else 1, rev[2])
        self.assertEqual(('add', 'other\n', 1), head(state, '//depot/other.bin'))
        self.assertEqual([], opened(state))


class WorkspaceHeldByAnother(SharedCase):
    def test_a_verb_is_answered_busy_then_served_once_it_is_free(self):
        # The holder's depot call waits in the simulator until released.
        state = base_state(os.path.join(self.dir, 'ws'))
        state['faults'] = [{'command': 'delete', 'hold': True}]
        env, _, second_port = self.start(state)
        holder = ftp_login(self, env.port)
        asking = {where: ftp_login(self, port)
                  for where, port in (('same process', env.port),
                                      ('other process', second_port))}
        holder.putcmd('DELE web/about.html')
        self.assertEqual('delete', env.wait_held())
        for where, f in asking.items():
            for verb, run in (('NLST', lambda f: f.nlst('web')),
                              ('STOR', lambda f: f.storbinary('STOR web/n.txt',
                                                              io.BytesIO(b'n\n')))):
                with self.subTest(where=where, verb=verb):
                    with self.assertRaises(ftplib.error_temp) as caught:
                        run(f)
                    reply = str(caught.exception)
                    self.assertTrue(reply.startswith('450'), reply)
                    self.assertIn('busy', reply)
            # A verb of the connection alone is answered all the same.
            self.assertTrue(f.sendcmd('PWD').startswith('257'))
        env.release()
        self.assertTrue(holder.getresp().startswith('250'))
        again = asking['other process']
        again.storbinary('STOR web/n.txt', io.BytesIO(b'n\n'))
        self.assertIn('n.txt', again.nlst('web'))
        for f in list(asking.values()) + [holder]:
            f.quit()
        state = env.stop()
        self.assertEqual(('add', 'n\n', 1), head(state, '//depot/web/n.txt'))
        self.assertEqual('delete', head(state, '//depot/web/about.html')[0])
        self.assertEqual([], opened(state))


if __name__ == '__main__':
    unittest.main()
