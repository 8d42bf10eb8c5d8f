"""When an upload counts, against the real vqftpd and the depot simulator:
every way a client ends after reading its 226 keeps the upload (an abortive
close once the client has gone on, or at once after a command, the command
counting first when it and the reset are found together; how long the
window from the data's end lasts, in which a reset shows a killed client, is
the control connection's unit tests' to show, on a clock of their own); the
policies that submit each upload do so right after its 226, with no
further command; an ABOR is found behind any number of lines, sent during a
transfer or queued with its command, and an ABOR sent as the data ends stops
the upload."""

import ftplib
import io
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from ftp_session_env import FtpEnv, base_state, head, opened, rev, wait_for

TIMEOUT = 30
DATA = b'z' * 200000

# argv: port, file name, how the client ends after its upload's data
# (dying: killed once told to, its 226 unread; held+HOW: ends as HOW once
# told to, after saying it has read its 226).
CLIENT = r'''
import os, signal, socket, struct, sys
port, name, how = int(sys.argv[1]), sys.argv[2], sys.argv[3]
held = how.startswith("held+")
how = how[len("held+"):] if held else how
c = socket.create_connection(("127.0.0.1", port), timeout=30)
r = c.makefile("rb")
def reply():
    first = r.readline()
    if first[3:4] == b"-":
        while True:
            line = r.readline()
            if not line or (line[:3] == first[:3] and line[3:4] == b" "):
                break
    return first
def expect(code):
    got = reply()
    if not got.startswith(code):
        sys.exit("expected %r, got %r" % (code, got))
expect(b"220")
for line, code in ((b"USER ann", b"331"), (b"PASS ann-pass", b"230"), (b"TYPE I", b"200")):
    c.sendall(line + b"\r\n")
    expect(code)
c.sendall(b"PASV\r\n")
text = reply().decode()
n = text[text.index("(") + 1:text.index(")")].split(",")
c.sendall(("STOR " + name + "\r\n").encode())
d = socket.create_connection((".".join(n[:4]), int(n[4]) * 256 + int(n[5])), timeout=30)
expect(b"150")
if how == "keepalive":
    c.sendall(b"NOOP\r\n")
d.sendall(b"z" * DATA_SIZE)
d.close()
if how == "pipelined":
    c.sendall(b"NOOP\r\n")
elif how == "dying":
    # Says its data has ended, and is killed when told to, its 226 unread.
    print("sent", flush=True)
    sys.stdin.readline()
    os.kill(os.getpid(), signal.SIGKILL)
expect(b"226")
if held:
    print("read", flush=True)
    sys.stdin.readline()
if how in ("pipelined", "keepalive"):
    expect(b"200")
elif how == "quit":
    c.sendall(b"QUIT\r\n")
    expect(b"221")
elif how == "reset":
    # Gone on (its next reply read), then an abortive close.
    c.sendall(b"NOOP\r\n")
    expect(b"200")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
elif how in ("quit-reset", "noop-reset"):
    # A command, then at once an abortive close, its reply unread.
    c.sendall(b"QUIT\r\n" if how == "quit-reset" else b"NOOP\r\n")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    r.close()
elif how == "killed":
    os.kill(os.getpid(), signal.SIGKILL)
c.close()
'''.replace('DATA_SIZE', str(len(DATA)))

# keepalive: a NOOP sent during the upload, its reply read after the 226.
ENDINGS = ('quit', 'close', 'reset', 'killed', 'pipelined', 'keepalive', 'quit-reset',
           'noop-reset')


class SettleCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpsettle-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = None
        self.addCleanup(self.stop)

    def stop(self):
        state = self.env.stop() if self.env else None
        self.env = None
        return state

    def upload_started(self, env, name):
        """A raw session whose STOR of name has had its 150, and the
        upload's data connection."""
        s = RawSession(env.port)
        s.login()
        address = s.passive()
        s.sock.sendall(('STOR %s\r\n' % name).encode())
        data = socket.create_connection(address, timeout=TIMEOUT)
        self.assertTrue(s.reply().startswith(b'150'))
        return s, data

    def assert_kept_whole(self, dump, name):
        kept = head(dump, '//depot/' + name)
        self.assertIsNotNone(kept)
        self.assertEqual(len(kept[1]), len(DATA))
        return kept

    def start(self, name, server_args=(), state=None):
        self.stop()
        tmp = os.path.join(self.dir, name)
        os.mkdir(tmp)
        state = state or base_state(os.path.join(tmp, 'ws'))
        self.env = FtpEnv(tmp, state, server_args=server_args)
        return self.env


class EndsAfterThe226(SettleCase):
    def assert_endings_keep(self, place, endings, upload):
        """Each ending uploads a new file and an edit of an existing one,
        each by upload(env, name, how); every upload must be kept whole."""
        state = base_state(os.path.join(self.dir, place, 'ws'))
        for how in endings:
            state['files']['//depot/old-%s.bin' % how] = [rev('old\n', ftype='binary')]
        env = self.start(place, state=state)
        names = [(how, prefix + how + '.bin') for how in endings for prefix in ('new-', 'old-')]
        for how, name in names:
            upload(env, name, how)
        dump = self.stop()
        for how, name in names:
            with self.subTest(how=how, name=name):
                kept = self.assert_kept_whole(dump, name)
                self.assertEqual(kept[2], 2 if name.startswith('old-') else 1)
        self.assertEqual(opened(dump), [])

    def test_every_way_of_ending_after_reading_the_226_keeps_the_upload(self):
        def upload(env, name, how):
            child = subprocess.run([sys.executable, '-c', CLIENT, str(env.port), name, how],
                                   stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual(child.returncode, -9 if how == 'killed' else 0,
                             child.stderr.decode())

        self.assert_endings_keep('ends', ENDINGS, upload)

    def test_a_command_found_together_with_the_reset_after_it_keeps_the_upload(self):
        # The server is held still while the client, having read its 226,
        # sends its command and resets: the server then finds both at once.
        def upload(env, name, how):
            child = subprocess.Popen(
                [sys.executable, '-c', CLIENT, str(env.port), name, 'held+' + how],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(child.stdout.readline(), b'read\n')
            env.server.send_signal(signal.SIGSTOP)
            try:
                child.stdin.write(b'go\n')
                child.stdin.close()
                self.assertEqual(child.wait(timeout=TIMEOUT), 0)
            finally:
                env.server.send_signal(signal.SIGCONT)
                child.stdout.close()

        self.assert_endings_keep('together', ('quit-reset', 'noop-reset'), upload)


class Stops(SettleCase):
    def test_a_close_that_comes_after_a_stop_keeps_the_upload(self):
        # The stop reaches the session while it still watches the client's
        # connection after the 226; the client's close comes after that:
        # a plain close, or a command and at once a reset.
        for command in (None, b'QUIT', b'NOOP'):
            with self.subTest(command=command):
                env = self.start('stop-%s' % (command or b'close').decode())
                s, data = self.upload_started(env, 'stopped.bin')
                data.sendall(DATA)
                data.close()
                self.assertTrue(s.reply().startswith(b'226'))
                env.server.send_signal(signal.SIGTERM)
                env.notifications[-1].wait('STOPPING=1', env.server)
                if command:
                    s.sock.sendall(command + b'\r\n')
                    s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack('ii', 1, 0))
                s.close()
                dump = self.stop()
                self.assert_kept_whole(dump, 'stopped.bin')
                self.assertEqual(opened(dump), [])

    def test_a_client_killed_at_a_stop_has_its_upload_undone(self):
        # Its data sent, the client dies unread while the server is held
        # still with a stop pending: the server then finds the stop and the
        # client's end together, in whatever order, and within the window
        # from the data's end however long the host kept it waiting.
        env = self.start('killed')
        child = subprocess.Popen(
            [sys.executable, '-c', CLIENT, str(env.port), 'dying.bin', 'dying'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(child.stdout.readline(), b'sent\n')
        env.server.send_signal(signal.SIGSTOP)
        try:
            env.server.send_signal(signal.SIGTERM)
            child.stdin.write(b'die\n')
            child.stdin.close()
            self.assertEqual(child.wait(timeout=TIMEOUT), -signal.SIGKILL)
        finally:
            env.server.send_signal(signal.SIGCONT)
            child.stdout.close()
        dump = self.stop()
        self.assertIsNone(head(dump, '//depot/dying.bin'))
        self.assertEqual(opened(dump), [])

    def test_an_upload_running_at_a_stop_finishes_and_is_kept(self):
        # A line the client sends once the stop has come ends neither the
        # upload nor the watch of its end.
        env = self.start('running')
        s, data = self.upload_started(env, 'running.bin')
        data.sendall(DATA[:100000])
        env.server.send_signal(signal.SIGTERM)
        env.notifications[-1].wait('STOPPING=1', env.server)
        s.sock.sendall(b'NOOP\r\n')
        time.sleep(0.1)
        data.sendall(DATA[100000:])
        data.close()
        self.assertTrue(s.reply().startswith(b'226'))
        s.close()
        dump = self.stop()
        self.assert_kept_whole(dump, 'running.bin')
        self.assertEqual(opened(dump), [])


class AtOncePolicies(SettleCase):
    def test_each_upload_is_submitted_right_after_its_226(self):
        for option in ('submitatonce', 'dwlocking', 'dw4locking'):
            with self.subTest(option=option):
                env = self.start(option, server_args=('-O', option))
                f = ftplib.FTP()
                f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
                f.login('ann', 'ann-pass')
                f.storbinary('STOR fresh.txt', io.BytesIO(b'fresh\n'))
                # No further command: the submit comes of the 226 alone.
                wait_for(lambda: any(c['command'] == 'submit' for c in env.commands()),
                         'a submit')
                f.quit()
                dump = self.stop()
                self.assertEqual(head(dump, '//depot/fresh.txt')[1:], ('fresh\n', 1))


class RawSession:
    """A control connection read reply by reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
        self.reader = self.sock.makefile('rb')

    def reply(self):
        first = self.reader.readline()
        if first[3:4] == b'-':
            while True:
                line = self.reader.readline()
                if not line or (line[:3] == first[:3] and line[3:4] == b' '):
                    break
        return first

    def command(self, line):
        self.sock.sendall(line + b'\r\n')
        return self.reply()

    def login(self):
        assert self.reply().startswith(b'220')
        for line in (b'USER ann', b'PASS ann-pass', b'TYPE I'):
            self.command(line)

    def passive(self):
        text = self.command(b'PASV').decode()
        n = text[text.index('(') + 1:text.index(')')].split(',')
        return '.'.join(n[:4]), int(n[4]) * 256 + int(n[5])

    def close(self):
        self.reader.close()
        self.sock.close()


class AbortBehindLines(SettleCase):
    def test_abort_behind_many_lines_ends_a_stalled_download(self):
        tmp = os.path.join(self.dir, 'retr')
        state = base_state(os.path.join(tmp, 'ws'))
        root = os.path.join(tmp, 'ws', 'ann')
        os.makedirs(root)
        state['files']['//depot/big.bin'] = [rev('', ftype='binary')]
        state['clients']['ftp-ann']['have'] = {'//depot/big.bin': 1}
        with open(os.path.join(root, 'big.bin'), 'wb') as out:
            out.truncate(4 << 30)
        self.env = FtpEnv(tmp, state, server_args=('-O', 'keepfiles'))
        for lines in (200, 5000):
            with self.subTest(lines=lines):
                s = RawSession(self.env.port)
                self.addCleanup(s.close)
                s.login()
                address = s.passive()
                s.sock.sendall(b'RETR big.bin\r\n')
                data = socket.create_connection(address, timeout=TIMEOUT)
                self.addCleanup(data.close)
                self.assertTrue(s.reply().startswith(b'150'))
                # The download stalls: its data is not read.
                s.sock.settimeout(10)
                s.sock.sendall(b'NOOP\r\n' * lines + b'ABOR\r\n')
                self.assertTrue(s.reply().startswith(b'426'))
                replies = [s.reply()[:3] for _ in range(lines + 1)]
                self.assertEqual(replies, [b'200'] * lines + [b'226'])
                self.assertTrue(s.command(b'NOOP').startswith(b'200'))

    def test_abort_queued_with_its_upload_or_after_its_150_stops_it(self):
        # (name, lines sent in one segment with the STOR, lines sent once
        # its 150 has come)
        cases = (
            ('noop-abor-with-stor.bin', b'NOOP\r\nABOR\r\n', b''),
            ('abor-with-stor.bin', b'ABOR\r\n', b''),
            ('noop-with-stor.bin', b'NOOP\r\n', b'ABOR\r\n'),
            ('noop-abor-after-150.bin', b'', b'NOOP\r\nABOR\r\n'),
        )
        env = self.start('queued')
        for name, with_stor, after_150 in cases:
            with self.subTest(name=name):
                s = RawSession(env.port)
                self.addCleanup(s.close)
                s.login()
                address = s.passive()
                s.sock.sendall(b'STOR ' + name.encode() + b'\r\n' + with_stor)
                # An ABOR that came with the STOR may end the server's wait
                # for the data connection before this connects: the port is
                # then closed.
                try:
                    data = socket.create_connection(address, timeout=TIMEOUT)
                    self.addCleanup(data.close)
                except ConnectionRefusedError:
                    self.assertTrue(with_stor.endswith(b'ABOR\r\n'))
                    data = None
                self.assertTrue(s.reply().startswith(b'150'))
                s.sock.sendall(after_150)
                if data:
                    try:
                        data.sendall(DATA)
                    except OSError:
                        pass  # the server may have ended the data connection first
                    data.close()
                self.assertTrue(s.reply().startswith(b'426'))
                queued = (with_stor + after_150).split(b'\r\n')[:-1]
                replies = [s.reply()[:3] for _ in queued]
                self.assertEqual(replies, [b'200' if q == b'NOOP' else b'226' for q in queued])
                self.assertTrue(s.command(b'QUIT').startswith(b'221'))
        dump = self.stop()
        for name, _, _ in cases:
            with self.subTest(name=name):
                self.assertTrue(head(dump, '//depot/' + name) is None, name + ' was submitted')
        self.assertEqual(opened(dump), [])

    def test_abort_sent_as_the_data_ends_stores_nothing(self):
        state = base_state(os.path.join(self.dir, 'end', 'ws'))
        state['files']['//depot/old.bin'] = [rev('old\n', ftype='binary')]
        env = self.start('end', state=state)
        for name in ('new.bin', 'old.bin'):
            with self.subTest(name=name):
                s, data = self.upload_started(env, name)
                data.sendall(DATA)
                s.sock.sendall(b'ABOR\r\n')
                data.close()
                self.assertTrue(s.reply().startswith(b'426'))
                self.assertTrue(s.reply().startswith(b'226'))
                self.assertTrue(s.command(b'QUIT').startswith(b'221'))
                s.close()
        dump = self.stop()
        self.assertIsNone(head(dump, '//depot/new.bin'))
        self.assertEqual(head(dump, '//depot/old.bin'), ('add', 'old\n', 1))
        self.assertEqual(opened(dump), [])


if __name__ == '__main__':
    unittest.main()
