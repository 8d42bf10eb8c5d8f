"""Every connection that the service's stop (SIGTERM) ends is told so,
against the real vqftpd and the depot simulator: 426 for a transfer it
cuts, 421 for the rest, and then the end of the stream. A login in
progress (waiting for a workspace that another session's held submit
keeps, or for a depot that does not answer) is answered, and so is a
session whose next command came as the stop did, and one still running
when the stop's wait is over, which the process then leaves behind.
Spoken to with raw sockets (test_ftp_closing_replies' Control), each
client one trial."""

import io
import os
import signal
import socket
import tempfile
import threading
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, ftp_login
from test_ftp_closing_replies import Control

CLIENTS = 10
# Shorter than the five seconds a login waits for a busy workspace.
STOP_WAIT = '2'


def pasv_address(reply):
    numbers = reply[reply.index('(') + 1:reply.index(')')].split(',')
    return '.'.join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])


class StopCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpstop-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def serve(self, state=None, faults=(), server_args=()):
        state = state or base_state(os.path.join(self.dir, 'ws'))
        state['faults'] = list(faults)
        return FtpEnv(self.dir, state, server_args=server_args,
                      env={'VQFTPSTOPWAIT': STOP_WAIT}, case=self)

    def greeted(self, env):
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        return c

    def logged_in(self, env, user):
        c = self.greeted(env)
        c.assertion(c.command('USER ' + user), '331')
        c.assertion(c.command('PASS %s-pass' % user), '230')
        return c

    def hold_anns_workspace(self, env):
        """ann's session ends, and its submit is held in the depot: the
        workspace stays busy."""
        holder = ftp_login(self, env.port)
        holder.storbinary('STOR held.txt', io.BytesIO(b'held\n'))
        holder.quit()
        self.assertEqual('submit', env.wait_held())

    def logins_of_ann(self, env, count):
        """count connections whose PASS of ann waits for the workspace:
        each has had its depot login, after which it waits."""
        before = sum(1 for c in env.commands() if c['command'] == 'login')
        clients = []
        for _ in range(count):
            c = self.greeted(env)
            c.assertion(c.command('USER ann'), '331')
            c.sock.sendall(b'PASS ann-pass\r\n')
            clients.append(c)
        env.wait_command('login', before + count)
        return clients

    def stop(self, env):
        env.server.send_signal(signal.SIGTERM)

    def assert_told(self, clients, codes=('421',)):
        """Each client reads, last, one of codes, then the end of the
        stream; answers their lines."""
        told = []
        for i, c in enumerate(clients):
            lines, ended = c.rest()
            told.append(lines)
            with self.subTest(client=i):
                self.assertTrue(lines and lines[-1][:3] in codes, (lines, ended))
                self.assertEqual('end', ended, lines)
        return told


class StoppedLogins(StopCase):
    def test_a_login_waiting_for_a_busy_workspace_is_told(self):
        env = self.serve(faults=[{'command': 'submit', 'hold': True}])
        self.hold_anns_workspace(env)
        clients = self.logins_of_ann(env, CLIENTS)
        self.stop(env)
        self.assert_told(clients)
        self.assertEqual(0, env.server.wait(timeout=TIMEOUT))

    def test_a_login_waiting_for_a_depot_that_does_not_answer_is_told(self):
        # Every login's depot call is held: the depot never answers it.
        env = self.serve(faults=[{'command': 'login', 'hold': True}] * CLIENTS)
        clients = []
        for _ in range(CLIENTS):
            c = self.greeted(env)
            c.assertion(c.command('USER ann'), '331')
            c.sock.sendall(b'PASS ann-pass\r\n')
            self.assertEqual('login', env.wait_held())
            clients.append(c)
        self.stop(env)
        self.assert_told(clients)
        self.assertEqual(0, env.server.wait(timeout=TIMEOUT))

    def test_a_command_that_comes_with_the_stop_is_answered_then_told(self):
        env = self.serve()
        clients = [self.logged_in(env, ('ann', 'bob')[i % 2]) for i in range(CLIENTS)]
        self.stop(env)
        # The stop has begun (the service says so): each NOOP comes while
        # its session's wait for it is being ended.
        env.notifications[-1].wait('STOPPING=1')
        for c in clients:
            c.sock.sendall(b'NOOP\r\n')
        for lines in self.assert_told(clients):
            self.assertTrue(all(line[:3] in ('200', '421') for line in lines), lines)
        self.assertEqual(0, env.server.wait(timeout=TIMEOUT))


class StopWithAHeldSubmit(StopCase):
    """ann's last session submits, held by the depot, while connections of
    every kind run: each is told how it ends."""

    def big_file_state(self):
        state = base_state(os.path.join(self.dir, 'ws'))
        root = os.path.join(self.dir, 'ws', 'bob')
        os.makedirs(root)
        state['files']['//depot/big.bin'] = [{'action': 'add', 'type': 'binary',
                                              'content': '', 'time': 1700000000,
                                              'change': 1}]
        state['clients']['ftp-bob']['have'] = {'//depot/big.bin': 1}
        # Far more than the socket buffers hold: the download runs on while
        # its client reads nothing.
        with open(os.path.join(root, 'big.bin'), 'wb') as out:
            out.truncate(1 << 30)
        return state

    def data_command(self, env, command):
        """bob logged in, with a passive data connection open for the
        command (answered 150): answers the control and the data socket."""
        c = self.logged_in(env, 'bob')
        c.assertion(c.command('TYPE I'), '200')
        data = socket.create_connection(pasv_address(c.command('PASV')), timeout=TIMEOUT)
        self.addCleanup(data.close)
        c.assertion(c.command(command), '150')
        return c, data

    def keep_sending(self, data):
        """Sends on the data connection until the server cuts it."""
        block = b'u' * 65536

        def send():
            try:
                while True:
                    data.sendall(block)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        self.addCleanup(sender.join, TIMEOUT)

    def test_every_connection_is_told_426_or_421(self):
        env = self.serve(state=self.big_file_state(),
                         faults=[{'command': 'submit', 'hold': True}],
                         server_args=('-O', 'keepfiles'))
        self.hold_anns_workspace(env)
        kinds = {}
        kinds['greeted'] = self.greeted(env)
        named = self.greeted(env)
        named.assertion(named.command('USER bob'), '331')
        kinds['user named'] = named
        kinds['logged in'] = self.logged_in(env, 'bob')
        kinds['downloading'], _ = self.data_command(env, 'RETR big.bin')
        kinds['uploading'], data = self.data_command(env, 'STOR cut.bin')
        self.keep_sending(data)
        kinds['login waiting'] = self.logins_of_ann(env, 1)[0]
        self.stop(env)
        for kind, c in kinds.items():
            lines, ended = c.rest()
            with self.subTest(kind=kind):
                self.assertTrue(lines and lines[-1][:3] in ('421', '426'), (lines, ended))
                self.assertEqual('end', ended, lines)
                if kind in ('downloading', 'uploading'):
                    self.assertIn('426', [line[:3] for line in lines])
        self.assertEqual(0, env.server.wait(timeout=TIMEOUT))


if __name__ == '__main__':
    unittest.main()
