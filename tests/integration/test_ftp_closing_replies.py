"""Every 421 closes the control connection, against the real vqftpd and the
depot simulator: a login or a command that cannot reach the depot, too
many failed passwords, a line too long, a connection past the session
limit. The client reads the 421 and then the end of the stream, not a
reset, also when it has sent more behind the command that got the 421
(commands the server never reads: a close over them would reset the
connection, and the reset can take the unread reply with it). A login
told that its workspace is busy is closed alike (test_ftp_login_state,
test_ftp_shared_workspace). Spoken to with a raw socket."""

import os
import socket
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state

# Commands sent behind the one that gets the 421, more than the server
# reads with it.
BEHIND = b'NOOP\r\n' * 2000


class Control:
    """A raw control connection: lines read one by one, and how the
    connection ended."""

    def __init__(self, port, case):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
        case.addCleanup(self.sock.close)
        self.buffer = b''

    def line(self):
        """The next reply line, or None at the end of the stream."""
        while b'\r\n' not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\r\n', 1)
        return line.decode(errors='replace')

    def reply(self):
        """The last line of the next reply (None at the end of the stream)."""
        first = last = self.line()
        if first is not None and first[3:4] == '-':
            while last is not None and not last.startswith(first[:3] + ' '):
                last = self.line()
        return last

    def command(self, text):
        self.sock.sendall(text.encode() + b'\r\n')
        return self.reply()

    def log_in(self):
        self.assertion(self.command('USER ann'), '331')
        self.assertion(self.command('PASS ann-pass'), '230')

    @staticmethod
    def assertion(line, code):
        if not line or not line.startswith(code):
            raise AssertionError('expected %s, got %r' % (code, line))

    def rest(self):
        """Every line up to the end of the stream, and how it ended: 'end'
        (the server's close), 'reset', or 'open' (still open when the
        test's time ran out)."""
        lines = []
        try:
            while True:
                line = self.line()
                if line is None:
                    return lines, 'end'
                lines.append(line)
        except ConnectionResetError:
            return lines, 'reset'
        except TimeoutError:
            return lines, 'open'


class ClosingReplies(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftp421-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cases = 0

    def serve(self, env=None):
        self.cases += 1
        tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.makedirs(tmp)
        return FtpEnv(tmp, base_state(os.path.join(tmp, 'ws')), env=env, case=self)

    def login_with_the_depot_away(self):
        env = self.serve()
        env.stop_sim()
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        c.assertion(c.command('USER ann'), '331')
        return c, b'PASS ann-pass\r\n'

    def command_with_the_depot_gone(self):
        env = self.serve()
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        c.log_in()
        env.stop_sim()
        return c, b'SIZE readme.txt\r\n'

    def too_many_failed_passwords(self):
        env = self.serve()
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        c.assertion(c.command('USER ann'), '331')
        for _ in range(2):
            c.assertion(c.command('PASS wrong'), '530')
        return c, b'PASS wrong\r\n'

    def line_too_long(self):
        env = self.serve()
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        return c, b'NOOP ' + b'x' * 800

    def past_the_session_limit(self):
        env = self.serve(env={'VQFTPMAXSESSIONS': '1'})
        first = Control(env.port, self)
        first.assertion(first.reply(), '220')
        first.log_in()
        # Refused at its greeting: what it sends at once is never read.
        return Control(env.port, self), b'USER bob\r\n'

    def test_every_421_is_followed_by_the_end_of_the_stream(self):
        cases = (
            (self.login_with_the_depot_away, 'Depot server not available'),
            (self.command_with_the_depot_gone, 'Depot server not available'),
            (self.too_many_failed_passwords, 'Too many failed logins'),
            (self.line_too_long, 'Command exceeded maximum length'),
            (self.past_the_session_limit, 'FTP Service not available'),
        )
        for start, said in cases:
            for behind in (b'', BEHIND):
                with self.subTest(case=start.__name__, behind=len(behind)):
                    c, last = start()
                    c.sock.sendall(last + behind)
                    lines, ended = c.rest()
                    self.assertTrue(lines, ended)
                    self.assertTrue(lines[-1].startswith('421 '), lines[-3:])
                    self.assertIn(said, '\n'.join(lines))
                    self.assertEqual('end', ended, lines[-3:])


if __name__ == '__main__':
    unittest.main()
