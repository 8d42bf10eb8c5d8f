"""A login meets what its workspace and the depot are doing: while another
session of the user still submits (its depot call held by the simulator),
a new login of that user is answered, 421 "workspace busy" (its
connection then closed), and one of another user logs in at once; a password changed in the depot while the
session's depot connection was away ends the login (530, the session not
logged in, the reason logged without the password), and the new password
then logs in."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, head, opened


class LoginCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self, state, **kw):
        env = FtpEnv(self.dir, state, **kw)
        self.addCleanup(env.stop)
        return env

    def session(self, env):
        f = ftplib.FTP()
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        return f


class WorkspaceBusy(LoginCase):
    def test_a_login_while_the_last_session_submits_is_answered(self):
        state = base_state(os.path.join(self.dir, 'ws'))
        state['faults'] = [{'command': 'submit', 'hold': True}]
        env = self.start(state)
        first = self.session(env)
        first.login('ann', 'ann-pass')
        first.storbinary('STOR web/new.txt', io.BytesIO(b'new\n'))
        first.quit()
        # The ended session's submit waits in the depot until released.
        self.assertEqual('submit', env.wait_held())

        # Another user's workspace is not held up by it.
        other = self.session(env)
        self.assertTrue(other.login('bob', 'bob-pass').startswith('230 '))
        self.assertIn('readme.txt', other.nlst())

        # ann's login is answered while the submit still waits (without the
        # answer the client's read would time out), and is no failed
        # password: the connection closes, and the user may try again.
        again = self.session(env)
        again.sendcmd('USER ann')
        with self.assertRaises(ftplib.error_temp) as caught:
            again.sendcmd('PASS ann-pass')
        reply = str(caught.exception)
        self.assertTrue(reply.startswith('421'), reply)
        self.assertIn('workspace busy', reply)
        with self.assertRaises(EOFError):
            again.getline()
        again.close()

        env.release()
        again = self.session(env)
        again.sendcmd('USER ann')
        self.assertTrue(again.sendcmd('PASS ann-pass').startswith('230 '))
        self.assertIn('new.txt', again.nlst('web'))
        again.quit()
        other.quit()
        state = env.stop()
        self.assertEqual(('add', 'new\n', 1), head(state, '//depot/web/new.txt'))
        self.assertEqual([], opened(state))
        log = env.server_text()
        self.assertIn('workspace busy', log)
        self.assertNotIn('ann-pass', log)


class PasswordChanged(LoginCase):
    def test_a_refused_password_on_a_new_depot_connection_ends_the_login(self):
        # The depot may refuse the password at the connect (a server that
        # checks passwords before it shows the workspace) or at the login
        # that follows it.
        for sim_args in ((), ('--check-passwords',)):
            with self.subTest(sim_args=sim_args):
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.check_changed_password(sim_args)

    def check_changed_password(self, sim_args):
        env = self.start(base_state(os.path.join(self.dir, 'ws')), sim_args=sim_args)
        f = self.session(env)
        f.login('ann', 'ann-pass')
        self.assertIn('readme.txt', f.nlst())

        def new_password(state):
            state['users']['ann']['password'] = 'ann-new'
            state['users']['ann']['tickets'] = []
        env.restart_sim_changed(new_password)

        with self.assertRaises(ftplib.error_perm) as caught:
            f.nlst()
        reply = str(caught.exception)
        self.assertTrue(reply.startswith('530'), reply)
        self.assertIn('no longer valid', reply)
        # Not logged in any more: every verb that needs a login says so,
        # and the depot is not tried again for it.
        before = len(env.commands())
        with self.assertRaises(ftplib.error_perm) as caught:
            f.sendcmd('PWD')
        self.assertEqual('530 Not logged in.', str(caught.exception))
        self.assertEqual(before, len(env.commands()))

        self.assertTrue(f.login('ann', 'ann-new').startswith('230 '))
        self.assertIn('readme.txt', f.nlst())
        f.quit()
        env.stop()
        log = env.server_text()
        self.assertIn('The login of ann (workspace ftp-ann) is no longer valid', log)
        self.assertNotIn('Depot server not available', log)
        for password in ('ann-pass', 'ann-new'):
            self.assertNotIn(password, log)


if __name__ == '__main__':
    unittest.main()
