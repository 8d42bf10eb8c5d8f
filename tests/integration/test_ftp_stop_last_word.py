"""The stop's last word (the 421 that the service's stop, SIGTERM, sends a
connection it ends), against the real vqftpd and the depot simulator,
spoken to with raw sockets (test_ftp_closing_replies' Control), run as
the tests' user and, when the tests run as root, as nobody:

- A login in progress when the stop comes (its depot login held) is told
  421 at once, while the stop's wait (VQFTPSTOPWAIT, an hour here) still
  runs: not at the end of that wait. When the depot then answers, no reply
  of the login's follows the 421.
- Every connection hears one final reply and then the end of the stream,
  never two: a session that had quit (221) and whose end is still running
  at the end of the stop's wait (where every session left is told again),
  a login made after that session's close on the descriptor it freed (the
  next accept takes the lowest free one), told at once and still running
  then too, and a greeted connection."""

import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state, ftp_login
from test_ftp_stop_replies import StopCase
from test_ftp_upload_liveness import users

LONG_WAIT = '3600'
SHORT_WAIT = '2'


def server_descriptor(pid, server_port, client_port):
    """The descriptor on which process pid holds its end of the loopback
    connection from client_port to server_port, or None."""
    inodes = set()
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if local == '0100007F:%04X' % server_port and remote.endswith(':%04X' % client_port):
                inodes.add(fields[9])
    fds = os.path.join('/proc', str(pid), 'fd')
    for name in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, name))
        except OSError:
            continue
        if target.startswith('socket:[') and target[8:-1] in inodes:
            return int(name)
    return None


class LastWord(StopCase):
    def serve_waiting(self, stop_wait, faults, user):
        d = tempfile.mkdtemp(dir=self.dir)
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = faults
        return FtpEnv(d, state, env={'VQFTPSTOPWAIT': stop_wait}, case=self, user=user)

    def each_user(self, check):
        """check(user) for the tests' user and the unprivileged one."""
        for user in users():
            with self.subTest(user=user):
                check(user)

    def login_held(self, env, user='ann'):
        """A connection whose PASS waits for a depot login the simulator
        holds."""
        c = self.greeted(env)
        c.assertion(c.command('USER ' + user), '331')
        c.sock.sendall(('PASS %s-pass\r\n' % user).encode())
        self.assertEqual('login', env.wait_held())
        return c

    def test_a_login_in_progress_is_told_at_once(self):
        self.each_user(self.check_told_at_once)

    def check_told_at_once(self, user):
        env = self.serve_waiting(LONG_WAIT, [{'command': 'login', 'hold': True}], user)
        c = self.login_held(env)
        self.stop(env)
        # Read within the test's bound, far shorter than the stop's wait.
        told = c.line()
        self.assertTrue(told and told.startswith('421'), told)
        self.assertIsNone(env.server.poll(), 'the server had ended: the 421 came with its end')
        env.release()
        self.assertEqual(([], 'end'), c.rest())
        self.assertEqual(0, env.server.wait(timeout=TIMEOUT))

    def test_one_final_reply_each_whatever_the_stop_finds(self):
        self.each_user(self.check_one_final_reply)

    def check_one_final_reply(self, user):
        env = self.serve_waiting(SHORT_WAIT, [{'command': 'submit', 'hold': True},
                                              {'command': 'login', 'hold': True, 'after': 1}],
                                 user)
        # ann's session stores a file and quits; its end's submit is held:
        # the session stays in the process after its connection has closed.
        quitting = ftp_login(self, env.port, 'ann')
        quitting.storbinary('STOR waiting.txt', io.BytesIO(b'waiting\n'))
        freed = server_descriptor(env.server.pid, env.port, quitting.sock.getsockname()[1])
        self.assertIsNotNone(freed)
        self.assertTrue(quitting.sendcmd('QUIT').startswith('221'))
        self.assertEqual('submit', env.wait_held())
        # Connections made after its close: one whose login the depot holds
        # (on the descriptor that close freed, and still running at the end
        # of the stop's wait, when every session left is told again), and
        # one greeted.
        held = self.login_held(env, 'bob')
        self.assertEqual(freed, server_descriptor(env.server.pid, env.port,
                                                  held.sock.getsockname()[1]))
        greeted = self.greeted(env)
        self.stop(env)
        got = {name: c.rest() for name, c in (('greeted', greeted), ('login held', held))}
        self.assertEqual('', quitting.file.read(), 'more after the 221')
        for name in ('greeted', 'login held'):
            with self.subTest(connection=name):
                lines, ended = got[name]
                self.assertEqual('end', ended, lines)
                self.assertEqual(1, len(lines), lines)
                self.assertTrue(lines[0].startswith('421'), lines)
        env.server.wait(timeout=TIMEOUT)


if __name__ == '__main__':
    unittest.main()
