"""Uploads that a server's stop cuts, against the real vqftpd (its service
form, stopped by SIGTERM) and the depot simulator: a client sends part of a
file and keeps its data connection open, so the stop's wait
(VQFTPSTOPWAIT) passes with the upload running and the stop cuts it. When
the depot can be reached, the cut upload's open is undone before the
process ends: the simulator's dump shows nothing opened or locked, and
another user may store the name at once. When it cannot (the depot has
gone, or holds the revert), the process ends all the same and the upload
is left to the next login of its user, which undoes it. Either way the
cut clients are told first: their 426 never waits for the undo."""

import ftplib
import io
import os
import signal
import socket
import tempfile
import threading
import unittest

from ftp_session_env import TIMEOUT, FtpEnv, base_state, ftp_login, head, opened, read_text

MIB = 1 << 20

# (file name, what the depot holds of it before: None for a new file)
FILES = (('cut0.bin', None), ('readme.txt', ('add', 'hello\n', 1)))


class StoppedUploads(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpstop-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cases = 0

    def start(self, faults=()):
        """A simulator (with the depot faults given) and vqftpd in a
        directory of their own; the stop waits one second for running
        transfers."""
        self.cases += 1
        tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.mkdir(tmp)
        self.root = os.path.join(tmp, 'ws', 'ann')
        state = base_state(os.path.join(tmp, 'ws'))
        state['faults'] = list(faults)
        env = FtpEnv(tmp, state, env={'VQFTPSTOPWAIT': '1'})
        self.addCleanup(env.stop)
        return env

    def start_upload(self, env, name, flowing=False, user='ann'):
        """user's upload of name, running: part of the data sent and the data
        connection kept open; then nothing more sent, or (flowing) data
        sent without a pause until the server ends the connection."""
        f = ftp_login(self, env.port, user)
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR ' + name)
        self.addCleanup(conn.close)
        conn.sendall(b'c' * MIB)
        if flowing:
            def pump():
                try:
                    while True:
                        conn.sendall(b'c' * 65536)
                except OSError:
                    pass
            def end_pump():
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # the server has ended it
                sender.join()
            sender = threading.Thread(target=pump)
            sender.start()
            self.addCleanup(end_pump)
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
                ann = self.start_upload(env, name)
                log = self.stop_server(env)
                with self.assertRaises(ftplib.error_temp) as told:
                    ann.voidresp()
                self.assertTrue(str(told.exception).startswith('426'), told.exception)
                self.assertIn('the server is stopping', str(told.exception))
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
        for flowing in (False, True):
            for name, before in FILES:
                with self.subTest(name=name, flowing=flowing):
                    env = self.start()
                    self.start_upload(env, name, flowing)
                    self.stop_server(env)
                    self.assert_as_before(env.stop_sim(), name, before)

    def assert_undone_at_login(self, env, name):
        """ann's next login undoes the upload left to it."""
        env.restart_server()
        f = ftp_login(self, env.port)
        f.quit()
        log = read_text(env.log_path)
        undone = [l for l in log.splitlines() if 'undone' in l and name in l]
        self.assertTrue(undone, log)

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
                self.assert_undone_at_login(env, name)
                self.assert_as_before(env.stop(), name, before)

    def test_a_depot_that_holds_the_undo_does_not_hold_the_stop(self):
        for name, before in FILES:
            with self.subTest(name=name):
                env = self.start(faults=[{'command': 'revert', 'hold': True}])
                self.start_upload(env, name)
                # The server ends with the cut upload's revert unanswered.
                env.server.send_signal(signal.SIGTERM)
                self.assertEqual(env.wait_held(), 'revert')
                self.assertEqual(env.stop_server(), 0)
                log = read_text(env.log_path)
                self.assertIn('was cut by the server', log)
                self.assertNotIn('did not complete; undone', log)
                self.assert_undone_at_login(env, name)
                env.release()
                self.assert_as_before(env.stop(), name, before)

    def test_every_cut_client_is_told_before_its_upload_is_undone(self):
        # The undo waits for the depot: here for a depot stopped outright
        # (SIGSTOP), or for ann's workspace, which the end-of-session submit
        # of another of her sessions holds while the depot holds that
        # submit. The process ends with the undo unfinished; the 426 of
        # every cut client has gone before.
        uploads = (('ann', 'cut0.bin'), ('ann', 'readme.txt'), ('bob', 'cut1.bin'),
                   ('bob', 'cut2.bin'))
        for waits_on in ('stopped depot', 'held submit'):
            with self.subTest(waits_on=waits_on):
                held = waits_on == 'held submit'
                env = self.start(faults=[{'command': 'submit', 'hold': True}] if held else [])
                if held:
                    # Idle at the stop: its session ends at once and submits.
                    kept = ftp_login(self, env.port)
                    kept.storbinary('STOR kept.txt', io.BytesIO(b'kept\n'))
                clients = [(user, name, self.start_upload(env, name, user=user))
                           for user, name in uploads]
                if not held:
                    os.kill(env.sim.pid, signal.SIGSTOP)
                    self.addCleanup(resume, env.sim)
                env.server.send_signal(signal.SIGTERM)
                if held:
                    self.assertEqual(env.wait_held(), 'submit')
                # The depot still stopped, the submit still held.
                told = [(user, name, reply_or_end(f)) for user, name, f in clients]
                self.assertEqual([t for t in told if not t[2].startswith('426')], [])
                for _, _, reply in told:
                    self.assertIn('the server is stopping', reply)
                self.assertEqual(env.server.wait(timeout=TIMEOUT), 0)
                if held:
                    env.release()
                else:
                    resume(env.sim)
                # What the depot could not take back the next logins undo.
                env.restart_server()
                for user in ('ann', 'bob'):
                    ftp_login(self, env.port, user).quit()
                state = env.stop()
                self.assertEqual(opened(state), [])
                for _, name in uploads:
                    self.assertEqual(head(state, '//depot/' + name),
                                     ('add', 'hello\n', 1) if name == 'readme.txt' else None)
                    # Nothing of the upload: at most the depot's copy of
                    # readme.txt, when the revert the stopped depot took
                    # from the ended process came before the next login.
                    for left in self.left_in_workspace(name):
                        with open(os.path.join(self.root, left), 'rb') as f:
                            self.assertEqual((left, f.read()), ('readme.txt', b'hello\n'))


def resume(proc):
    """Lets a stopped process go on (again, or once it has ended: nothing)."""
    try:
        os.kill(proc.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def reply_or_end(f):
    """The next reply's text, or what ended the connection without one."""
    try:
        return f.getresp()
    except ftplib.Error as refused:
        return str(refused)
    except (EOFError, OSError) as ended:
        return 'no reply: %r' % ended


if __name__ == '__main__':
    unittest.main()
