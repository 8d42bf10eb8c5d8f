"""Transfers cut short from outside, against the real vqftpd and the depot
simulator: a client killed mid-upload (passive and active mode), ABOR sent
by Python ftplib's abort() during an upload and a download, Telnet commands
in command lines, vqftpd itself killed or stopped mid-upload, and an ABOR,
a client's close or reset and a stop while the server awaits a passive
data connection that never comes. The simulator's dump then shows that no
revision holds part of an upload, and that nothing is left opened or locked
for it."""

import ftplib
import io
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from ftp_session_env import (FtpEnv, base_state, ftp_login, head, opened, read_text, spawn,
                             start_socket_activated, wait_for)

TIMEOUT = 30
# Far less than the minute a passive listener waits for its connection, far
# more than an answer takes on a loaded host: a reply that comes only when
# that wait has run out fails the case.
ANSWER = 20
# Longer than any upload a case lets run to its end.
ENDLESS = 1 << 31
MIB = 1 << 20

# A client that starts an upload, says so once a first MiB has gone, and
# goes on sending until it is killed (bounded: ENDLESS bytes).
UPLOADER = r'''
import ftplib, sys
port, name, passive, total = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
f = ftplib.FTP()
f.connect("127.0.0.1", port, timeout=30)
f.login("ann", "ann-pass")
f.set_pasv(passive)
f.voidcmd("TYPE I")
conn = f.transfercmd("STOR " + name)
block = b"x" * 65536
sent = 0
while sent < total:
    conn.sendall(block)
    sent += len(block)
    if sent == 1 << 20:
        sys.stdout.write("sending\n")
        sys.stdout.flush()
'''


def start_uploader(port, name, passive, total=ENDLESS, case=None):
    """A client process mid-upload: returns once it has sent a first MiB.
    It ends with case when one is given, else with the test process."""
    child = spawn(
        [sys.executable, '-c', UPLOADER, str(port), name,
         '1' if passive else '0', str(total)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if case is not None:
        case.addCleanup(kill_uploader, child)
    line = child.stdout.readline()
    if line != b'sending\n':
        child.kill()
        raise AssertionError('uploader: ' + child.stderr.read().decode())
    return child


def kill_uploader(child):
    """Ends a client process that start_uploader started (again: nothing)."""
    child.kill()
    child.wait(timeout=TIMEOUT)
    child.stdout.close()
    child.stderr.close()


class InterruptedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpcut-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = None

    def tearDown(self):
        if self.env:
            self.env.stop()

    def start(self, env=None, faults=()):
        """A simulator (with the depot's faults) and vqftpd in a directory
        of their own; they end with the test, whatever its outcome."""
        self.cases = getattr(self, 'cases', 0) + 1
        self.tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.mkdir(self.tmp)
        state = base_state(os.path.join(self.tmp, 'ws'))
        if faults:
            state['faults'] = list(faults)
        self.env = FtpEnv(self.tmp, state, env=env, case=self)
        return self.env

    def ftp(self):
        return ftp_login(self, self.env.port)

    def assert_nothing_stored(self, state, name, before):
        """The depot file is as it was (None: it does not exist), and
        nothing is left opened or locked."""
        self.assertEqual(head(state, '//depot/' + name), before)
        self.assertEqual(opened(state), [])
        root = os.path.join(self.tmp, 'ws', 'ann')
        left = os.listdir(root) if os.path.isdir(root) else []
        self.assertEqual([n for n in left if n.endswith(name)], [])


# (file name, what the depot holds of it before: None for a new file)
FILES = (('new.bin', None), ('readme.txt', ('add', 'hello\n', 1)))


class KilledClient(InterruptedCase):
    def test_a_killed_clients_partial_upload_is_never_submitted(self):
        # The client's two connections end together, in either order as the
        # server sees them: several kills in each mode, the existing file
        # last (each new file is a name of its own).
        uploads = [('new%d.bin' % i, None) for i in range(4)] + [FILES[1]]
        for passive in (True, False):
            with self.subTest(passive=passive):
                env = self.start()
                for name, _ in uploads:
                    child = start_uploader(env.port, name, passive, case=self)
                    kill_uploader(child)
                state = env.stop()
                self.env = None
                for name, before in uploads:
                    self.assert_nothing_stored(state, name, before)

    def test_an_upload_told_226_is_kept_when_the_client_leaves_without_quit(self):
        env = self.start()
        for name, _ in FILES:
            f = self.ftp()
            f.storbinary('STOR ' + name, io.BytesIO(b'kept\n'))
            f.close()
        state = env.stop()
        self.env = None
        self.assertEqual(head(state, '//depot/new.bin')[1], 'kept\n')
        self.assertEqual(head(state, '//depot/readme.txt')[1:], ('kept\n', 2))
        self.assertEqual(opened(state), [])


class ControlDuringTransfers(InterruptedCase):
    def test_abort_during_an_upload_answers_426_then_226_and_keeps_nothing(self):
        self.start()
        f = self.ftp()
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR new.bin')
        conn.sendall(b'x' * MIB)
        self.assertTrue(f.abort().startswith('426'))
        self.assertTrue(f.getresp().startswith('226'))
        conn.close()
        self.assertTrue(f.voidcmd('NOOP').startswith('200'))
        f.quit()
        state = self.env.stop()
        self.env = None
        self.assert_nothing_stored(state, 'new.bin', None)

    def test_abort_during_a_download_ends_it_and_the_session_goes_on(self):
        self.tmp = os.path.join(self.dir, 'retr')
        state = base_state(os.path.join(self.tmp, 'ws'))
        # A large file already in the workspace, so that the download runs
        # far longer than the abort takes.
        root = os.path.join(self.tmp, 'ws', 'ann')
        os.makedirs(root)
        state['files']['//depot/big.bin'] = [{'action': 'add', 'type': 'binary',
                                              'content': '', 'time': 1700000000,
                                              'change': 1}]
        state['clients']['ftp-ann']['have'] = {'//depot/big.bin': 1}
        with open(os.path.join(root, 'big.bin'), 'wb') as out:
            out.truncate(4 << 30)
        self.env = FtpEnv(self.tmp, state, server_args=('-O', 'keepfiles'), case=self)
        f = ftplib.FTP()
        # A generous bound on every wait: the abort must not need the
        # download's end.
        f.connect('127.0.0.1', self.env.port, timeout=10)
        f.login('ann', 'ann-pass')
        self.addCleanup(f.close)
        # Binary goes from the file to the socket inside the system, ASCII
        # block by block as listings do.
        for mode in ('I', 'A', 'I'):
            f.voidcmd('TYPE ' + mode)
            conn = f.transfercmd('RETR big.bin')
            self.assertTrue(conn.recv(65536))
            self.assertTrue(f.abort().startswith('426'))
            self.assertTrue(f.getresp().startswith('226'))
            conn.close()
        self.assertIn('readme.txt', f.nlst())
        f.quit()

    def test_telnet_commands_are_taken_out_of_command_lines(self):
        self.start()
        raw = socket.create_connection(('127.0.0.1', self.env.port), timeout=TIMEOUT)
        self.addCleanup(raw.close)
        reader = raw.makefile('rb')
        self.addCleanup(reader.close)
        self.assertTrue(reader.readline().startswith(b'220'))
        cases = (
            (b'USER ann', b'331'),
            # Interrupt Process and Synch (the Data Mark sent urgent), then a
            # command; a NOP inside a word; a refused option.
            (b'\xff\xf4\xff\xf2PASS ann-pass', b'230'),
            (b'NO\xff\xf1OP', b'200'),
            (b'\xff\xfd\x01NOOP', b'200'),
            (b'\xff\xfb\x18\xff\xfa\x18\x01\xff\xf0NOOP', b'200'),
            # IAC IAC is one 0xFF byte, kept in the line.
            (b'NOOP\xff\xff', b'500 Syntax error. Command NOOP\xff not'),
            (b'SIZE /readme.txt', b'213'),
        )
        for line, code in cases:
            with self.subTest(line=line):
                if line.startswith(b'\xff\xf4'):
                    raw.sendall(line[:3])
                    raw.send(line[3:4], socket.MSG_OOB)
                    raw.sendall(line[4:] + b'\r\n')
                else:
                    raw.sendall(line + b'\r\n')
                reply = reader.readline()
                self.assertTrue(reply.startswith(code), reply)
        # A command between a line's CR and its LF: the line ends there, and
        # the next is a line of its own.
        raw.sendall(b'NOOP\r\xff\xf1\nPWD\r\n')
        self.assertTrue(reader.readline().startswith(b'200'))
        self.assertTrue(reader.readline().startswith(b'257'))


def pasv_port(reply):
    numbers = reply[reply.index(b'(') + 1:reply.index(b')')].split(b',')
    return int(numbers[4]) * 256 + int(numbers[5])


class RawControl:
    """A control connection spoken by hand, every wait for the server
    bounded by ANSWER."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=ANSWER)
        self.file = self.sock.makefile('rb')
        self.expect(b'220')

    def close(self):
        self.file.close()
        self.sock.close()

    def reply(self):
        """The last line of the next reply."""
        line = self.file.readline()
        if len(line) > 3 and line[3:4] == b'-':
            while not line.startswith(line[:3] + b' '):
                line = self.file.readline()
        return line

    def expect(self, code, command=None):
        if command is not None:
            self.sock.sendall(command + b'\r\n')
        line = self.reply()
        if not line.startswith(code):
            raise AssertionError('%r: %r' % (command, line))
        return line

    def login(self):
        self.expect(b'331', b'USER ann')
        self.expect(b'230', b'PASS ann-pass')

    def await_data(self, case, command, passive):
        """PASV or PORT and the command that uses it, its data connection
        never made: answers the passive data port, on which the server now
        waits (None in active mode)."""
        port = None
        if passive:
            port = pasv_port(self.expect(b'227', b'PASV'))
        else:
            # A listener whose one place is taken: the server's connect to
            # it is left unanswered.
            listener = socket.socket()
            case.addCleanup(listener.close)
            listener.bind(('127.0.0.1', 0))
            listener.listen(0)
            taken = socket.create_connection(listener.getsockname(), timeout=ANSWER)
            case.addCleanup(taken.close)
            at = listener.getsockname()[1]
            self.expect(b'200', b'PORT 127,0,0,1,%d,%d' % (at // 256, at % 256))
        self.expect(b'150', command)
        return port


def refuses(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=ANSWER).close()
    except ConnectionRefusedError:
        return True
    return False


def end_process(pidfd):
    """Kills the process unless it has ended."""
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:
        pass


class DataConnectionAwaited(InterruptedCase):
    """The server awaits a data connection that is never made (the client's
    to a passive listener, or its own to a PORT address): the control
    connection is watched meanwhile as during a transfer."""

    COMMANDS = (b'RETR readme.txt', b'STOR new.bin', b'LIST', b'NLST')

    def test_abor_is_answered_at_once_and_the_data_port_closed(self):
        self.start()
        raw = RawControl(self.env.port)
        self.addCleanup(raw.close)
        raw.login()
        # Plain; with Telnet IP and Synch (its Data Mark urgent) before it.
        for passive in (True, False):
            for command in self.COMMANDS:
                for abor in ((b'ABOR\r\n', b''), (b'\xff\xf4\xff', b'\xf2', b'ABOR\r\n')):
                    with self.subTest(passive=passive, command=command, abor=abor):
                        port = raw.await_data(self, command, passive)
                        raw.sock.sendall(abor[0])
                        if len(abor) == 3:
                            raw.sock.send(abor[1], socket.MSG_OOB)
                            raw.sock.sendall(abor[2])
                        raw.expect(b'426')
                        raw.expect(b'226')
                        if passive:
                            self.assertTrue(refuses(port))
                        raw.expect(b'200', b'NOOP')
        raw.expect(b'221', b'QUIT')
        state = self.env.stop()
        self.env = None
        self.assert_nothing_stored(state, 'new.bin', None)

    def test_ftplib_abort_is_answered_at_once(self):
        self.start()
        f = ftplib.FTP()
        f.connect('127.0.0.1', self.env.port, timeout=ANSWER)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        port = pasv_port(f.sendcmd('PASV').encode())
        f.putcmd('RETR readme.txt')
        self.assertTrue(f.getresp().startswith('150'))
        # The whole line urgent, after Telnet IP and Synch.
        self.assertTrue(f.abort().startswith('426'))
        self.assertTrue(f.getresp().startswith('226'))
        self.assertTrue(refuses(port))
        self.assertIn('readme.txt', f.nlst())
        f.quit()

    def test_a_stop_does_not_wait_for_the_data_connection(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                # The stop would wait two minutes for a running transfer.
                env = self.start(env={'VQFTPSTOPWAIT': '120'})
                raw = RawControl(env.port)
                self.addCleanup(raw.close)
                raw.login()
                port = raw.await_data(self, b'RETR readme.txt', passive)
                env.server.send_signal(signal.SIGTERM)
                try:
                    env.server.wait(timeout=ANSWER)
                except subprocess.TimeoutExpired:
                    self.fail('the stop waited for the data connection')
                self.assertTrue(raw.reply().startswith(b'425'))
                if passive:
                    self.assertTrue(refuses(port))
                env.stop()
                self.env = None

    def test_a_stop_takes_a_data_connection_already_made(self):
        # The depot holds the STOR's open of its file while the stop comes;
        # the client's data connection waits to be accepted meanwhile.
        env = self.start(faults=[{'command': 'add', 'hold': True}])
        raw = RawControl(env.port)
        self.addCleanup(raw.close)
        raw.login()
        raw.expect(b'200', b'TYPE I')
        port = pasv_port(raw.expect(b'227', b'PASV'))
        data = socket.create_connection(('127.0.0.1', port), timeout=ANSWER)
        self.addCleanup(data.close)
        raw.sock.sendall(b'STOR new.bin\r\n')
        self.assertEqual(env.wait_held(), 'add')
        env.server.send_signal(signal.SIGTERM)
        wait_for(lambda: 'Stopping: ' in read_text(env.log_path), 'the stop')
        env.release()
        raw.expect(b'150')
        data.sendall(b'kept\n')
        data.close()
        raw.expect(b'226')
        self.assertEqual(env.server.wait(timeout=TIMEOUT), 0)
        state = env.stop()
        self.env = None
        self.assertEqual(head(state, '//depot/new.bin')[1], 'kept\n')
        self.assertEqual(opened(state), [])


@unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
class DataConnectionAwaitedInetd(InterruptedCase):
    """The inetd form, one process per connection: a client that closes or
    resets its control connection while the server awaits its data
    connection ends its session, and so its process, at once."""

    def session_process(self, activator, known):
        """A pidfd of the activator's one child not in known (those of
        earlier connections, which may linger unreaped), the connection's
        vqftpd, killed at the end of the test unless it has ended."""
        with open('/proc/%d/task/%d/children' % (activator.pid, activator.pid)) as f:
            children = [int(pid) for pid in f.read().split() if int(pid) not in known]
        self.assertEqual(len(children), 1, children)
        known.add(children[0])
        pidfd = os.pidfd_open(children[0])
        self.addCleanup(os.close, pidfd)
        self.addCleanup(end_process, pidfd)
        return pidfd

    def test_a_client_that_closes_or_resets_ends_its_session_at_once(self):
        env = self.start()
        activator, port = start_socket_activated(env.env, env.sim_port, self.tmp,
                                                 os.path.join(self.tmp, 'inetd.log'),
                                                 case=self)
        known = set()
        for passive in (True, False):
            for how in ('close', 'reset'):
                with self.subTest(passive=passive, how=how):
                    raw = RawControl(port)
                    self.addCleanup(raw.close)
                    raw.login()
                    raw.await_data(self, b'RETR readme.txt', passive)
                    pidfd = self.session_process(activator, known)
                    if how == 'reset':
                        raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                            struct.pack('ii', 1, 0))
                    raw.close()
                    ended, _, _ = select.select([pidfd], [], [], ANSWER)
                    self.assertTrue(ended, 'the session outlived its client')


class KilledServer(InterruptedCase):
    def listing_session(self):
        """A later session of ann that only looks: NLST and SIZE."""
        f = self.ftp()
        f.nlst()
        try:
            f.size('readme.txt')
        except ftplib.error_perm:
            pass
        f.quit()

    def test_a_server_killed_or_stopped_mid_upload_leaves_nothing_to_submit(self):
        for how in ('kill', 'stop'):
            for name, before in FILES:
                with self.subTest(how=how, name=name):
                    # The stop waits one second for the running upload.
                    env = self.start(env={'VQFTPSTOPWAIT': '1'})
                    child = start_uploader(env.port, name, True, case=self)
                    if how == 'kill':
                        env.server.kill()
                        env.server.wait(timeout=TIMEOUT)
                    else:
                        self.assertEqual(env.stop_server(), 0)
                    kill_uploader(child)
                    env.restart_server()
                    self.listing_session()
                    state = env.stop()
                    self.env = None
                    self.assert_nothing_stored(state, name, before)


if __name__ == '__main__':
    unittest.main()
