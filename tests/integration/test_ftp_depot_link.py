"""The session's connection to the depot server: lost (the server stopped
and started again, or a connection dropped mid-command) it is made again at
the next command and for the end-of-session submit, which tries once more
and logs what it left pending; a command or a login that cannot reach the
server is told to try later (421) and its connection closed, and a login
so told is not a failed password."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, head, opened


class DepotLinkCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.state = base_state(os.path.join(self.dir, 'ws'))

    def start(self, **kw):
        env = FtpEnv(self.dir, self.state, **kw)
        self.addCleanup(env.stop)
        return env

    def session(self, env):
        f = ftplib.FTP()
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        return f

    @staticmethod
    def store(f, name, content):
        f.storbinary('STOR ' + name, io.BytesIO(content))


class LostConnection(DepotLinkCase):
    def test_a_session_goes_on_after_the_depot_server_restarts(self):
        env = self.start()
        f = self.session(env)
        f.login('ann', 'ann-pass')
        self.store(f, 'web/one.txt', b'before\n')
        env.restart_sim()
        # The next command connects again: no 450 for it or any later one.
        self.assertIn('one.txt', f.nlst('web'))
        self.store(f, 'web/two.txt', b'after\n')
        self.assertEqual(b'<p>index</p>\n', self.retr(f, 'web/index.html'))
        # While the server is away a command is told to try later, and the
        # connection closes; once it is back a new session goes on.
        env.stop_sim()
        with self.assertRaises(ftplib.error_temp) as caught:
            f.nlst('web')
        self.assertEqual('421 Depot server not available; try again later.',
                         str(caught.exception))
        with self.assertRaises(EOFError):
            f.getline()
        f.close()
        env.restart_sim()
        f = self.session(env)
        f.login('ann', 'ann-pass')
        self.assertIn('two.txt', f.nlst('web'))
        f.quit()
        state = env.stop()
        self.assertEqual(('add', 'before\n', 1), head(state, '//depot/web/one.txt'))
        self.assertEqual(('add', 'after\n', 1), head(state, '//depot/web/two.txt'))
        self.assertEqual([], opened(state))
        self.assertIn('The depot connection of ann (workspace ftp-ann) was lost; '
                      'connected again.', env.server_text())

    def test_the_new_depot_connection_logs_in_again(self):
        # A depot that lets commands through unproved: only the login on the
        # new connection proves the session's password again.
        env = self.start()
        f = self.session(env)
        f.login('ann', 'ann-pass')
        env.restart_sim()
        before = len(env.commands())
        self.assertIn('readme.txt', f.nlst())
        after = env.commands()[before:]
        names = [c['command'] for c in after]
        self.assertIn('login', names, names)
        login = after[names.index('login')]
        self.assertEqual('ann', login['user'])
        # Proved before any command on the workspace.
        for c in after[:names.index('login')]:
            self.assertIn(c['command'], ('info', 'client'), names)
        f.quit()

    @staticmethod
    def retr(f, name):
        out = io.BytesIO()
        f.retrbinary('RETR ' + name, out.write)
        return out.getvalue()

    def test_the_end_of_session_submit_tries_once_more_on_a_new_connection(self):
        # A submit that loses its connection is tried once more on a new one;
        # one the depot refuses is not. (fault, submits, submitted)
        cases = [({'drop': True, 'times': 1}, 2, True),
                 ({'drop': True, 'times': 2}, 2, False),
                 ({'error': 'Submit refused.'}, 1, False)]
        for fault, tries, submitted in cases:
            with self.subTest(fault=fault):
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.state = base_state(os.path.join(self.dir, 'ws'))
                self.state['faults'] = [dict(fault, command='submit')]
                env = self.start()
                f = self.session(env)
                f.login('ann', 'ann-pass')
                self.store(f, 'web/new.txt', b'kept\n')
                f.quit()
                state = env.stop()
                submits = [c for c in env.commands() if c['command'] == 'submit']
                self.assertEqual(tries, len(submits))
                log = env.server_text()
                local = os.path.join(self.dir, 'ws', 'ann', 'web', 'new.txt')
                if submitted:
                    self.assertEqual(('add', 'kept\n', 1),
                                     head(state, '//depot/web/new.txt'))
                    self.assertEqual([], opened(state))
                    self.assertNotIn('left pending', log)
                else:
                    self.assertIsNone(head(state, '//depot/web/new.txt'))
                    self.assertEqual(['//depot/web/new.txt'],
                                     [o['depotFile'] for o in opened(state)])
                    self.assertIn('vqftpd error:\n\tThe changes of ann in workspace '
                                  'ftp-ann were not submitted; left pending: %s\n'
                                  % local, log)


class UnreachableDepot(DepotLinkCase):
    def test_login_answers_421_and_counts_no_failed_password(self):
        env = self.start()
        env.stop_sim()
        # More tries than the failed passwords that end a session, each
        # connection closed after its 421.
        for _ in range(4):
            f = self.session(env)
            f.sendcmd('USER ann')
            with self.assertRaises(ftplib.error_temp) as caught:
                f.sendcmd('PASS ann-pass')
            reply = str(caught.exception)
            self.assertEqual('421 Depot server not available; try again later.', reply)
            self.assertNotIn(str(env.sim_port), reply)
            with self.assertRaises(EOFError):
                f.getline()
            f.close()
        env.restart_sim()
        f = self.session(env)
        f.sendcmd('USER ann')
        self.assertTrue(f.sendcmd('PASS ann-pass').startswith('230 '))
        f.quit()
        env.stop()
        log = env.server_text()
        self.assertIn('Login of ann from 127.0.0.1 failed: the depot server could '
                      'not be reached.', log)
        self.assertIn('127.0.0.1:%d' % env.sim_port, log)
        self.assertNotIn('Too many failed logins', log)


if __name__ == '__main__':
    unittest.main()
