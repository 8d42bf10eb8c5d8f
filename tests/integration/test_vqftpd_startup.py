"""The vqftpd program itself: its usage and version texts, the option
checks, the banner, the service form under a notification socket and its
ordered stop, the super-server form under systemd-socket-activate, the user
switch, accept failures, and autosync against the depot simulator. A test
learns the port from the program itself: a service's READY=1 on the
notification socket follows its "Listening on" line in the log file, and a
console program's log on its standard error is read as it comes."""

import ftplib
import io
import json
import os
import random
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from ftp_session_env import (SIM, Notifications, base_state, child_pids, head, listening_port,
                             opened, start_socket_activated, wait_for)
from upload_kills import kill_once

SOURCE = os.environ.get('VQ_SOURCE_DIR',
                        os.path.join(os.path.dirname(__file__), '..', '..'))
BINARY = os.environ.get('VQ_BINARY_DIR', os.path.join(SOURCE, 'build'))
VQFTPD = os.path.join(BINARY, 'vqftpd')
TIMEOUT = 30

USAGE = """
Usage: vqftpd [options]

where options are:

    -C charset         - Character set to use. Defaults to the value of
                         VQCHARSET

    -c client_prefix   - Prefixed to username to derive client name
                         Defaults to "ftp-"

    -d                 - Run as a detached daemon (UNIX)

    -f                 - Run in single threaded mode

    -h                 - Prints this message then exits

    -i                 - Started from inetd (UNIX). Implies -f.

    -l port            - TCP port on which to listen for connections
                         If not specified defaults to 21

    -L logfile         - Path to log file. If neither this flag, nor
                         the -s flag is specified, then defaults to stderr.

    -O dwlocking       - Support Macromedia Dreamweaver MX 2004's file
                         locking scheme

    -O dw4locking      - Support Macromedia Dreamweaver 4's file locking
                         scheme (deprecated)

    -O autosync        - Periodically publish changes by syncing a Vorquill
                         client workspace. The name of the workspace to be
                         synced and all other Vorquill settings are taken
                         from the startup environment.

                         Note: autosync is disabled in single-threaded
                         mode

    -O keepfiles       - Keep files in client workspace. Default is to
                         sync files to #none when operations complete

    -O syncdelay=<n>   - Autosync frequency in seconds. Defaults to 300
                         if not specified. Implies autosync.

    -O syncspec=<spec> - Vorquill filespec to sync to. Defaults to 
                        '//...' if not specified. Implies autosync

    -p [host:]port     - Address of Vorquill server ($VQPORT)
                         Defaults as for vq command line client.

    -s                 - Log all messages via the syslog daemon

    -t description     - Text to be used for change descriptions
                         Defaults to:

                         [VQFTPD] Automatic changelist for uploaded files

    -T template        - Clientspec on which to base new client specs.
                         If supplied, VQFTP will automatically create new
                         clientspecs as required using the named client
                         as a template.

                         If not supplied, all clientspecs must be pre-created

    -u username\t  Unix only. Run as the specified username.

    -v ftp=level       - Debug modes 1-9 (default VQFTPDEBUG)

    -V                 - Print version information and exit


"""


UNIT = os.path.join(SOURCE, 'dist', 'vqftpd.service')


def unit_settings():
    """The unit file's settings: each name's values in order."""
    out = {}
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(('#', '[')):
                name, value = line.split('=', 1)
                out.setdefault(name, []).append(value)
    return out


class Sim:
    def __init__(self, tmp, state, *args):
        depot = os.path.join(tmp, 'depot.json')
        with open(depot, 'w') as f:
            json.dump(state, f)
        self.log = os.path.join(tmp, 'commands.log')
        self.dump = os.path.join(tmp, 'dump.json')
        self.proc = subprocess.Popen(
            [sys.executable, SIM, '--listen', '127.0.0.1:0', '--depot', depot,
             '--command-log', self.log, '--dump', self.dump] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())

    def commands(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if '"command"' in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        with open(self.dump) as f:
            return json.load(f)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='vqftpd-startup-')
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, 'ws')
        os.makedirs(self.root)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith('VQ') and k != 'NOTIFY_SOCKET'}
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.tmp, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.tmp, 'reg-machine'),
            'VQTRUST': os.path.join(self.tmp, 'trust.txt'),
            'VQTICKETS': os.path.join(self.tmp, 'tickets.txt'),
            'VQFTPROOTBASE': self.root,
            'HOME': self.tmp, 'TMPDIR': self.tmp,
        })
        self.log = os.path.join(self.tmp, 'vqftpd.log')
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def sim(self, *args):
        s = Sim(self.tmp, base_state(self.root), *args)
        self.addCleanup(lambda: s.proc.poll() is None and s.stop())
        return s

    def program(self, service=False):
        if not service:
            return VQFTPD
        link = os.path.join(self.tmp, 'vqftpsvc')
        if not os.path.exists(link):
            os.symlink(VQFTPD, link)
        return link

    def start(self, *args, service=False, env=None, log_to_file=True, **kw):
        argv = [self.program(service)] + list(args)
        if log_to_file:
            argv += ['-L', self.log]
        p = subprocess.Popen(argv, cwd=self.tmp, env=dict(self.env, **(env or {})),
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def log_text(self):
        try:
            with open(self.log, errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def start_service(self, *args, env=None):
        """The service form with a notification socket, once it is ready:
        its log file then holds its "Listening on" line."""
        notify = Notifications()
        self.addCleanup(notify.close)
        env = dict(env or {}, NOTIFY_SOCKET=notify.path)
        p = self.start(*args, service=True, env=env)
        notify.wait('READY=1', p)
        return p, notify

    def start_console(self, *args, **kw):
        """A console vqftpd that logs to its standard error, and that log
        as the test reads it."""
        p = self.start(*args, log_to_file=False, stderr=subprocess.PIPE, **kw)
        self.addCleanup(p.stderr.close)
        return p, LogStream(p)

    def run_once(self, *args, env=None):
        return subprocess.run([VQFTPD] + list(args), cwd=self.tmp,
                              env=dict(self.env, **(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)

    def syslog_socket(self):
        """A datagram socket standing in for the syslog daemon's, and its
        path (for VQ_SYSLOG_SOCKET)."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(self.tmp, 'syslog')
        sock.bind(path)
        # A guard against a hang: each entry is read as it comes.
        sock.settimeout(TIMEOUT)
        self.addCleanup(sock.close)
        return sock, path


class LogStream:
    """The log a console vqftpd writes to its standard error (a pipe), read
    as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ''

    def read_line(self, word, timeout=TIMEOUT):
        """Reads until a whole line holds word; answers all read so far."""
        end = time.monotonic() + timeout
        fd = self.proc.stderr.fileno()
        while not any(word in line for line in self.text.splitlines(keepends=True)
                      if line.endswith('\n')):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError('timed out waiting for %r in: %s' % (word, self.text))
            data = os.read(fd, 65536)
            if not data:
                raise AssertionError('vqftpd ended before %r: %s' % (word, self.text))
            self.text += data.decode(errors='replace')
        return self.text

    def read_to_end(self):
        """After the program has ended: all it wrote."""
        self.text += self.proc.stderr.read().decode(errors='replace')
        return self.text


def started(pid):
    """Whether the process runs the vqftpd program and has begun its own
    start-up: it starts a thread beside its main one before main() runs,
    so two threads show the program's code at work (and the dynamic
    loader, which no program can take a signal over in, done)."""
    try:
        if os.readlink('/proc/%d/exe' % pid) != os.path.realpath(VQFTPD):
            return False
        with open('/proc/%d/status' % pid) as f:
            status = f.read()
    except OSError:
        return False
    threads = re.search(r'^Threads:\s*(\d+)', status, re.M)
    return bool(threads) and int(threads.group(1)) >= 2


def busy_wait(ms):
    end = time.perf_counter() + ms / 1000
    while time.perf_counter() < end:
        pass


class Texts(Case):
    def test_usage_is_printed_byte_for_byte_and_nothing_listens(self):
        r = self.run_once('-h', '-l', '127.0.0.1:1')
        self.assertEqual(0, r.returncode)
        self.assertEqual(USAGE.encode(), r.stdout)
        self.assertEqual(b'', r.stderr)

    def test_version_text(self):
        r = self.run_once('-V')
        self.assertEqual(0, r.returncode)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(3, len(lines), r.stdout)
        self.assertEqual('Rev. VQFTP/LINUXX64/2016.2/1457671 (2016/10/26).', lines[2])

    def test_options_that_do_not_go_together_stop_start_up(self):
        cases = [
            (['-O', 'dwlocking', '-O', 'dw4locking'], {},
             'Cannot use dwlocking and dw4locking at the same time.'),
            (['-O', 'DWLOCKING'], {
        'VQFTPOPTIONS' : 'dw4locking'},
             'Cannot use dwlocking and dw4locking at the same time.'),
            (['-O', 'submitatonce', '-O', 'dwlocking'], {},
             'Incompatible options: submitatonce cannot be used with dwlocking or dw4locking.'),
            ([], {
        'VQFTPOPTIONS' : 'dw4locking, submitatonce'},
             'Incompatible options: submitatonce cannot be used with dwlocking or dw4locking.'),
            (['-O', 'autosync', '-T', 'publish'], {
        'VQCLIENT' : 'publish'},
             'FTP client template and AutoSync client must not be the same.'),
            (['-x'], {}, 'Invalid option: -x.'),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                r = self.run_once('-l', '127.0.0.1:0', *args, env=env)
                self.assertEqual(255, r.returncode, r.stderr)
                self.assertIn('vqftpd error:\n', r.stderr.decode())
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(b'', r.stdout)

    def test_banner_and_single_connection_mode_without_autosync(self):
        p, log = self.start_console('-f', '-l', '127.0.0.1:0', '-p', 'depot.example:1666',
                                    '-T', 'ftp-template', '-O', 'syncspec=//depot/...',
                                    '-v', 'ftp=1', env={'VQFTPPREFIX': 'web-'},
                                    stdout=subprocess.DEVNULL)
        text = log.read_line('Listening on ')
        port = listening_port(text)
        self.assertIn('vqftpd info:\n\tVorquill FTP Server starting...\n\n'
                      '\t\tListen address: 127.0.0.1:0\n'
                      '\t\tVorquill server address: depot.example:1666\n'
                      '\t\tClient Prefix: "web-"\n'
                      '\t\tClient Template: ftp-template\n', text)
        self.assertIn('vqftpd warning:\n\tCannot use AutoSync with -f flag. AutoSync disabled\n',
                      text)
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        f.quit()
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        text = log.read_to_end()
        self.assertRegex(text, r'\t\d{4}/\d\d/\d\d \d\d:\d\d:\d\d: Connection from 127\.0\.0\.1\n')
        self.assertTrue(text.endswith('vqftpd info:\n\tExiting...\n'))


class Service(Case):
    def test_stop_signal_ends_the_loop_after_the_sessions_finish(self):
        sim = self.sim()
        p, notify = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port)
        port = listening_port(self.log_text())
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        f.login('ann', 'ann-pass')
        f.storbinary('STOR upload.txt', io.BytesIO(b'uploaded before the stop\n'))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        notify.wait('STOPPING=1')
#The session ended in order : its upload was submitted.
        state = sim.stop()
        files = state['files']
        self.assertIn('//depot/upload.txt', files)
        self.assertEqual('uploaded before the stop\n',
                         files['//depot/upload.txt'][-1]['content'])
        text = self.log_text()
        self.assertIn('Exiting...', text)
        self.assertLess(text.index('Stopping: waiting up to 10 seconds for 1'),
                        text.index('Exiting...'))
        f.close()

    def test_a_stop_while_a_rename_waits_for_its_target_says_the_service_ends(self):
        sim = self.sim()
        p, notify = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port)
        port = listening_port(self.log_text())
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        self.assertEqual('350 Supply destination for rename.', f.sendcmd('RNFR readme.txt'))
        p.send_signal(signal.SIGTERM)
#As to a session that waits for its next command : no time - out.
        self.assertEqual('421 FTP Service not available. Disconnecting.', f.getline())
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        notify.wait('STOPPING=1')
        self.assertNotIn('timed out', self.log_text())
        state = sim.stop()
        self.assertEqual('hello\n', state['files']['//depot/readme.txt'][-1]['content'])

    def test_a_transfer_still_running_at_the_end_of_the_wait_is_not_submitted(self):
        sim = self.sim()
        p, notify = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                       env={'VQFTPSTOPWAIT': '1'})
        port = listening_port(self.log_text())
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        f.voidcmd('TYPE I')
        data = f.transfercmd('STOR half.bin')
        self.addCleanup(data.close)
        data.sendall(b'x' * 100000)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        notify.wait('STOPPING=1')
        text = self.log_text()
        self.assertIn('1 sessions still running at the end of the stop wait were ended', text)
        self.assertIn('Exiting...', text)
        state = sim.stop()
        self.assertNotIn('//depot/half.bin', state['files'])
        self.assertFalse([c for c in sim.commands() if c['command'] == 'submit'])

    def test_the_service_logs_to_syslog_unless_told_otherwise(self):
        syslog, path = self.syslog_socket()
        notify = Notifications()
        self.addCleanup(notify.close)
        p = self.start('-l', '127.0.0.1:0', service=True, log_to_file=False,
                       env={'NOTIFY_SOCKET': notify.path, 'VQ_SYSLOG_SOCKET': path})
        notify.wait('READY=1', p)
        entries = []
        while not any('Listening on 127.0.0.1:' in e for e in entries):
            entries.append(syslog.recv(65536).decode())
        self.assertTrue(any('vqftpd' in e and 'Vorquill FTP Server starting...' in e
                            for e in entries), entries)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))

    def test_interrupt_stops_the_service_too(self):
        p, notify = self.start_service('-l', '127.0.0.1:0')
        listening_port(self.log_text())
        p.send_signal(signal.SIGINT)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        notify.wait('STOPPING=1')
        self.assertIn('Exiting...', self.log_text())

    def test_autosync_syncs_every_delay_and_stops_at_the_stop_signal(self):
        sim = self.sim('--check-passwords')
        secret = os.path.join(self.tmp, 'sync-password')
        with open(secret, 'w') as f:
            f.write('ann-pass\n')
        os.chmod(secret, 0o600)
        env = {'VQCLIENT': 'ftp-ann', 'VQUSER': 'ann', 'VQFTPSYNCPASSWDFILE': secret}
        p, _ = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                  '-O', 'syncdelay=2', env=env)

        def syncs():
            got = [c for c in sim.commands() if c['command'] == 'sync']
            return got if len(got) >= 2 else None
        got = wait_for(syncs, 'two syncs')
        self.assertEqual(['//...'], got[0]['args'])
        self.assertEqual('ftp-ann', got[0]['client'])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        count = len([c for c in sim.commands() if c['command'] == 'sync'])
        state = sim.stop()
        self.assertEqual(count, len([c for c in sim.commands() if c['command'] == 'sync']))
        self.assertIn('//depot/readme.txt', state['clients']['ftp-ann']['have'])
        self.assertNotIn('ann-pass', self.log_text())
        self.assertNotIn('vqftpd(autosync) error', self.log_text())

    def test_autosync_refuses_a_password_file_others_can_read(self):
        sim = self.sim('--check-passwords')
        secret = os.path.join(self.tmp, 'sync-password')
        with open(secret, 'w') as f:
            f.write('ann-pass\n')
        os.chmod(secret, 0o644)
        env = {'VQCLIENT': 'ftp-ann', 'VQUSER': 'ann', 'VQFTPSYNCPASSWDFILE': secret}
        p, _ = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                  '-O', 'syncdelay=2', env=env)
        wait_for(lambda: 'vqftpd(autosync) error:' in self.log_text(), 'the sync failure')
        text = self.log_text()
        self.assertIn('Password file %s must be a regular file owned by' % secret, text)
        self.assertNotIn('ann-pass', text)
        self.assertNotIn('vqftpd(autosync) info', text)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))


class ConsoleInterrupt(Case):
    """The console program ends at its interrupt (SIGINT, or SIGTERM) at
    once, its sessions with it: the client of each hears why first."""

    def test_every_session_is_told_421(self):
        sim = self.sim()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p, log = self.start_console('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                            stdout=subprocess.DEVNULL)
                port = listening_port(log.read_line('Listening on '))
                clients = []
                for user in ('ann', 'bob', 'ann'):
                    f = ftplib.FTP()
                    f.connect('127.0.0.1', port, timeout=TIMEOUT)
                    self.addCleanup(f.close)
                    f.login(user, user + '-pass')
                    clients.append(f)
                p.send_signal(sig)
                p.wait(timeout=TIMEOUT)
                for f in clients:
                    self.assertEqual('421 FTP Service not available. Disconnecting.', f.getline())


class Syslog(Case):
    """The entries as the syslog daemon reads them off its socket (a
    datagram socket of the test's, named by VQ_SYSLOG_SOCKET)."""

    def start_syslog_service(self, path, *args, **kw):
        notify = Notifications()
        self.addCleanup(notify.close)
        p = self.start('-L', 'syslog', '-l', '127.0.0.1:0', *args, service=True,
                       log_to_file=False,
                       env={'NOTIFY_SOCKET': notify.path, 'VQ_SYSLOG_SOCKET': path}, **kw)
        notify.wait('READY=1', p)
        return p

    def test_each_entry_is_one_line_with_the_priority_of_its_severity(self):
        sock, path = self.syslog_socket()
        sim = self.sim()
        p = self.start_syslog_service(path, '-p', '127.0.0.1:%d' % sim.port, '-v', 'ftp=2')
        entries = []

        def read_until(word):
            while not any(word in e for e in entries):
                entries.append(sock.recv(65536).decode())
        read_until('Listening on 127.0.0.1:')
        port = int(entries[-1].rsplit(':', 1)[1])
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        with self.assertRaises(ftplib.error_perm):
            f.login('ann', 'wrong-Secret')
        # The same session: its failure is logged before its next command.
        f.login('ann', 'ann-pass')
        read_until('Successful login for ann')
        f.quit()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        read_until('Exiting...')

        # The server's entries, and those of its service wrapper.
        head = re.compile(r'^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d '
                          r'(?:vqftpd|Vorquill Service)\[%d\]: (.*)$' % p.pid, re.DOTALL)
        pri = {}
        for entry in entries:
            m = head.match(entry)
            self.assertTrue(m, entry)
            pri[m.group(2)] = int(m.group(1))
        self.assertNotIn('wrong-Secret', ''.join(entries))
        with self.subTest('one line each, without indents'):
            self.assertEqual([], [t for t in pri if '\n' in t or '\r' in t or t != t.strip()])
            starting = [t for t in pri if t.startswith('Vorquill FTP Server starting... ')]
            self.assertEqual(1, len(starting), entries)
            self.assertIn('; Vorquill server address: 127.0.0.1:%d;' % sim.port, starting[0])
        with self.subTest('priorities'):
            failed = [t for t in pri if 'Login attempt for ann from 127.0.0.1 failed.' in t]
            self.assertEqual(1, len(failed), entries)
            self.assertIn('Password invalid.', failed[0])
            # The daemon facility (3 * 8) with err, info.
            self.assertEqual(24 + 3, pri[failed[0]])
            for word in ('Vorquill FTP Server starting...', 'Listening on',
                         'Successful login', 'Exiting...'):
                self.assertEqual([24 + 6], [v for t, v in pri.items() if word in t], word)

    def test_an_unreachable_syslog_is_said_once_on_standard_error(self):
        path = os.path.join(self.tmp, 'no-syslog')
        p = self.start_syslog_service(path, stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        # The entries of the start and the stop are lost: one notice for all.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        said = p.stderr.read().decode(errors='replace')
        self.assertEqual(1, said.count('The syslog cannot be reached'), said)
        self.assertEqual(1, said.count(path), said)
        self.assertIn('No such file or directory', said)


class EscapedEntries(Case):
    """What a client and a depot server send reaches the log escaped, the
    same in a log file and in the syslog: no byte that is not printable
    text, no line or paragraph separator."""

    # The depot's refusal of every login: control bytes in its text and in
    # a parameter (a terminal title, a terminal reset, VT, DEL), and a NUL,
    # which ends the depot's text before the log: no NUL reaches it.
    DEPOT_SAYS = {'error': 'Denied \x1b]0;owned\x07now,\x0bagain\x7f for %what%.',
                  'values': {'what': 'this\x1bcuser\x00 and what follows'}}
    DEPOT_LOGGED = 'Denied \\x1b]0;owned\\x07now,\\x0bagain\\x7f for this\\x1bcuser'
    # (what the client sends as its user name, what the entry then holds).
    ROWS = [
        ('NEL in the user name', b'ann\xc2\x85vqftpd info:',
         'Login attempt for ann\\xc2\\x85vqftpd info: from 127.0.0.1 failed.'),
        ('U+2028 in the user name', b'bob\xe2\x80\xa8Successful login for bob',
         'Login attempt for bob\\xe2\\x80\\xa8Successful login for bob from 127.0.0.1 failed.'),
        ('U+2029 in the user name', b'\xe2\x80\xa9ann',
         'Login attempt for \\xe2\\x80\\xa9ann from 127.0.0.1 failed.'),
        ('ESC, BEL, VT, DEL and NUL in the depot message', b'ann', DEPOT_LOGGED),
    ]

    def refusing_sim(self):
        """A depot that refuses every login with DEPOT_SAYS."""
        state = base_state(self.root)
        state['faults'] = [dict(self.DEPOT_SAYS, command='login')]
        s = Sim(self.tmp, state)
        self.addCleanup(lambda: s.proc.poll() is None and s.stop())
        return s

    def log_in(self, port, user):
        """A login of user (bytes), refused; QUIT's 221 comes after the
        refusal's entry."""
        with socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT) as s:
            f = s.makefile('rb')
            replies = []
            for line in (None, b'USER ' + user, b'PASS any-pass', b'QUIT'):
                if line is not None:
                    s.sendall(line + b'\r\n')
                reply = f.readline()
                while reply[3:4] == b'-':
                    reply = f.readline()
                replies.append(reply[:3])
            f.close()
        self.assertEqual([b'220', b'331', b'530', b'221'], replies, user)

    def unescaped(self, data):
        """The bytes of data (an entry, a log file) that should have been
        escaped."""
        text = data.decode('utf-8')  # escaped entries are well-formed UTF-8
        return [c for c in text
                if (ord(c) < 0x20 and c not in '\t\n') or 0x7f <= ord(c) <= 0x9f or
                c in '\u2028\u2029']

    def test_the_file_and_the_syslog_hold_the_same_escapes(self):
        sim = self.refusing_sim()
        sock, path = self.syslog_socket()
        forms = {}
        for form in ('file', 'syslog'):
            notify = Notifications()
            self.addCleanup(notify.close)
            args = ['-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port]
            if form == 'syslog':
                args += ['-L', 'syslog']
            p = self.start(*args, service=True, log_to_file=form == 'file',
                           env={'NOTIFY_SOCKET': notify.path, 'VQ_SYSLOG_SOCKET': path})
            notify.wait('READY=1', p)
            entries = []
            if form == 'syslog':
                while not entries or 'Listening on' not in entries[-1].decode(errors='replace'):
                    entries.append(sock.recv(65536))
                port = int(entries[-1].rsplit(b':', 1)[1])
            else:
                port = listening_port(self.log_text())
            for _, user, _ in self.ROWS:
                self.log_in(port, user)
            p.send_signal(signal.SIGTERM)
            self.assertEqual(0, p.wait(timeout=TIMEOUT))
            if form == 'syslog':
                while b'Exiting...' not in entries[-1]:
                    entries.append(sock.recv(65536))
            else:
                with open(self.log, 'rb') as f:
                    entries = [f.read()]
            forms[form] = entries
        for form, entries in forms.items():
            text = b''.join(entries).decode('utf-8')
            for name, _, logged in self.ROWS:
                with self.subTest(form=form, row=name):
                    self.assertIn(logged, text)
            with self.subTest(form=form):
                self.assertEqual([], [(e, self.unescaped(e)) for e in entries
                                      if self.unescaped(e)])
                self.assertEqual(1, text.count('Successful login for bob'), text)
        # Where Python sees lines (NEL and the separators end them too), the
        # file has its headings and their indented messages alone.
        lines = forms['file'][0].decode('utf-8').splitlines()
        self.assertEqual([], [line for line in lines if line and not line.startswith('\t') and
                              not re.match(r'vqftpd (info|warning|error):$', line)])


class Hangup(Case):
    """The hang-up signal (SIGHUP, a log rotation's) reopens the log and
    ends no form of the program: the sessions go on."""

    def login(self, port):
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        return f

    def assert_session_goes_on(self, f, name):
        self.assertTrue(f.voidcmd('NOOP').startswith('200'))
        reply = f.storbinary('STOR ' + name, io.BytesIO(b'after the hang-up\n'))
        self.assertTrue(reply.startswith('226'), reply)
        f.quit()

    def test_the_service_writes_a_new_log_file_after_a_rotation(self):
        sim = self.sim()
        # The standard streams follow the log file (VQFTPLOG), and carry the
        # traces of the commands (ftp=6).
        p, notify = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                       '-v', 'ftp=6', env={'VQFTPLOG': self.log})
        f = self.login(listening_port(self.log_text()))
        rotated = self.log + '.1'
        os.rename(self.log, rotated)
        notify.seen.clear()
        p.send_signal(signal.SIGHUP)
        seen = notify.wait('READY=1', p)
        self.assertIn('RELOADING=1', seen[0])
        text = self.log_text()
        self.assertIn('Log reopened at the hang-up signal (SIGHUP).', text)
        self.assert_session_goes_on(f, 'rotated.txt')
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=TIMEOUT))
        text = self.log_text()
        for said in ('Client->FTP: NOOP', 'Exiting...'):
            self.assertIn(said, text)
        with open(rotated, errors='replace') as old:
            before = old.read()
        for said in ('Log reopened', 'NOOP', 'Exiting...'):
            self.assertNotIn(said, before)
        self.assertEqual('after the hang-up\n',
                         sim.stop()['files']['//depot/rotated.txt'][-1]['content'])

    def test_the_units_reload_is_a_hang_up_of_the_main_process(self):
        # The unit's own reload command, as systemd runs it for `systemctl
        # reload` (and a log rotation's postrotate), with $MAINPID the
        # service's: the service reopens its log and goes on.
        reload = unit_settings().get('ExecReload', [])
        self.assertEqual(1, len(reload), 'the unit has no ExecReload: %r' % reload)
        sim = self.sim()
        p, notify = self.start_service('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port)
        f = self.login(listening_port(self.log_text()))
        notify.seen.clear()
        argv = [word.replace('${MAINPID}', str(p.pid)).replace('$MAINPID', str(p.pid))
                for word in shlex.split(reload[0])]
        subprocess.run(argv, check=True, timeout=TIMEOUT)
        seen = notify.wait('READY=1', p)
        self.assertIn('RELOADING=1', seen[0])
        self.assertIn('Log reopened at the hang-up signal (SIGHUP).', self.log_text())
        self.assert_session_goes_on(f, 'reloaded.txt')
        self.assertIsNone(p.poll())

    def test_the_console_program_goes_on(self):
        sim = self.sim()
        p, log = self.start_console('-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim.port,
                                    stdout=subprocess.DEVNULL)
        f = self.login(listening_port(log.read_line('Listening on ')))
        p.send_signal(signal.SIGHUP)
        log.read_line('Log reopened at the hang-up signal (SIGHUP).')
        self.assert_session_goes_on(f, 'console.txt')
        self.assertIsNone(p.poll())


class HandedStreams(Case):
    """vqftpd -i serves the one connection on its standard input. Anything
    else there (a listening socket, as systemd-socket-activate --inetd
    hands one without --accept, or inetd a "wait" service; a datagram
    socket; a terminal) is refused at start, on standard error and in the
    log, saying what to run instead; a connection its client has already
    reset is one that ended, said once in the log; pipes are served, and
    told of."""

    # What a refusal names: the way to hand a connection over.
    REMEDIES = ('nowait', '--accept', 'Accept=yes')

    def inetd(self, stdin, stdout=subprocess.PIPE):
        return subprocess.run([VQFTPD, '-i', '-L', self.log], cwd=self.tmp, env=self.env,
                              stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)

    def assert_refused(self, r, said):
        told = r.stderr.decode()
        self.assertNotEqual(0, r.returncode, told)
        for text in (told, self.log_text()):
            self.assertIn(said, text)
            for remedy in self.REMEDIES:
                self.assertIn(remedy, text)

    def assert_ended(self, r):
        """A connection that came and went: exit 0, one line at the
        connection's level in the log, no refusal."""
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b'', r.stderr)
        text = self.log_text()
        self.assertEqual(1, text.count('Connection on standard input ended by its client'), text)
        self.assertTrue(text.startswith('vqftpd info:'), text)
        for remedy in self.REMEDIES:
            self.assertNotIn(remedy, text)

    def test_standard_input_that_is_no_connection_is_refused(self):
        def listening():
            s = socket.socket()
            s.bind(('127.0.0.1', 0))
            s.listen(8)
            return s

        def datagram():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(('127.0.0.1', 0))
            return s

        def reset_connection():
            # Accepted, then reset by its client before it is served: what
            # a port scan or a load balancer's health check leaves.
            listener = listening()
            self.addCleanup(listener.close)
            client = socket.create_connection(listener.getsockname(), timeout=TIMEOUT)
            s, _ = listener.accept()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            client.close()
            # The reset has come: the accepted socket reads its failure.
            self.assertTrue(select.select([s], [], [], TIMEOUT)[0])
            return s

        # What each kind is told: a refusal's cause, or (None) nothing but
        # the connection's end in the log.
        for kind, make, said in (('listening', listening, 'a listening socket'),
                                 ('datagram', datagram, 'not an accepted connection'),
                                 ('terminal', None, 'a terminal'),
                                 ('reset connection', reset_connection, None)):
            with self.subTest(kind=kind):
                if make:
                    s = make()
                    self.addCleanup(s.close)
                    # Given as standard input and output, as the activator does.
                    r = self.inetd(s.fileno(), s.fileno())
                else:
                    main, side = os.openpty()
                    self.addCleanup(os.close, main)
                    self.addCleanup(os.close, side)
                    r = self.inetd(side, side)
                if said is None:
                    self.assert_ended(r)
                else:
                    self.assert_refused(r, said)
                os.remove(self.log)

    @unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
    def test_socket_activation_without_accept_is_refused(self):
        listener = socket.socket()
        listener.bind(('127.0.0.1', 0))
        listener.listen(8)
        fd = listener.fileno()
        move = '' if fd == 3 else 'exec 3<&%d %d<&-; ' % (fd, fd)
        shell = move + 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"'
        try:
            p = subprocess.Popen(['bash', '-c', shell, 'bash', 'systemd-socket-activate',
                                  '--inetd', VQFTPD, '-i', '-L', self.log],
                                 cwd=self.tmp, env=self.env, pass_fds=(fd,),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            self.procs.append(p)
            # The first connection starts the program, with the listener.
            client = socket.create_connection(listener.getsockname(), timeout=TIMEOUT)
            self.addCleanup(client.close)
        finally:
            listener.close()
        _, err = p.communicate(timeout=TIMEOUT)
        self.assert_refused(subprocess.CompletedProcess(p.args, p.returncode, b'', err),
                            'a listening socket')

    def test_pipes_are_served_and_told_of(self):
        r = self.inetd(subprocess.DEVNULL)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(r.stdout.startswith(b'220'), r.stdout)
        self.assertIn('Standard input is not a socket', self.log_text())


class EarlyHangup(Case):
    """A hang-up signal (a log rotation's, a super-server's reload) that
    comes while vqftpd -i is still starting ends nothing: it is held from
    the program's first step until start-up takes it over. Each trial
    sends it as soon as the program's own start-up has begun, at once or
    after a short busy delay, and its client must be greeted and its QUIT
    answered, the program ending with 0."""

    TRIALS = 60

    def trial(self, delay_ms):
        """True when the session was served whole."""
        here, there = socket.socketpair()
        self.addCleanup(here.close)
        with there:
            p = subprocess.Popen([VQFTPD, '-i', '-L', self.log], cwd=self.tmp, env=self.env,
                                 stdin=there, stdout=there, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        end = time.monotonic() + TIMEOUT
        while not started(p.pid) and p.poll() is None:
            if time.monotonic() > end:
                self.fail('vqftpd -i showed no start-up of its own within %d s' % TIMEOUT)
        busy_wait(delay_ms)
        p.send_signal(signal.SIGHUP)
        here.settimeout(TIMEOUT)
        replies = here.makefile('rb')
        self.addCleanup(replies.close)
        greeted = replies.readline().startswith(b'220')
        if greeted:
            here.sendall(b'QUIT\r\n')
            greeted = replies.readline().startswith(b'221')
        return greeted and p.wait(timeout=TIMEOUT) == 0

    def test_a_hang_up_while_starting_ends_no_session(self):
        for delay_ms in (0, 1, 2, 4):
            with self.subTest(delay_ms=delay_ms):
                ended = sum(1 for _ in range(self.TRIALS) if not self.trial(delay_ms))
                self.assertEqual(0, ended, '%d of %d ended' % (ended, self.TRIALS))


class UnitFile(unittest.TestCase):
    UNIT = UNIT

    def settings(self):
        return unit_settings()

    def test_the_unit_runs_the_service_form_sandboxed(self):
        s = self.settings()
        self.assertEqual(['notify'], s['Type'])
        exec_start = s['ExecStart'][0].split()
        self.assertTrue(os.path.basename(exec_start[0]).lower().startswith('vqftps'))
        self.assertIn('-L', exec_start)
        self.assertEqual('syslog', exec_start[exec_start.index('-L') + 1])
        self.assertNotEqual('root', s['User'][0])
        self.assertEqual(['CAP_NET_BIND_SERVICE'], s['AmbientCapabilities'])
        for name, value in (('ProtectSystem', 'strict'), ('PrivateTmp', 'yes'),
                            ('NoNewPrivileges', 'yes')):
            self.assertEqual([value], s[name], name)
        state = s['StateDirectory'][0].split()
        root_base = [v for v in s['Environment'] if v.startswith('VQFTPROOTBASE=')]
        self.assertEqual(['VQFTPROOTBASE=/var/lib/' + state[1]], root_base)

    def local_unit(self):
        """The unit with its ExecStart pointed at the program under test."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        link = os.path.join(tmp, 'vqftpsvc')
        os.symlink(VQFTPD, link)
        with open(self.UNIT) as f:
            text = f.read().replace('/usr/local/sbin/vqftpsvc', link)
        unit = os.path.join(tmp, 'vqftpd.service')
        with open(unit, 'w') as f:
            f.write(text)
        return unit

    @unittest.skipUnless(shutil.which('systemd-analyze'), 'needs systemd-analyze')
    def test_systemd_accepts_the_unit(self):
        unit = self.local_unit()
        r = subprocess.run(['systemd-analyze', 'verify', unit], capture_output=True,
                           timeout=TIMEOUT)
        errors = [l for l in r.stderr.decode().splitlines()
                  if 'vqftpd.service' in l and 'User' not in l]
        self.assertEqual([], errors)


    @unittest.skipUnless(shutil.which('systemd-analyze'), 'needs systemd-analyze')
    def test_systemd_finds_the_service_kept_from_what_it_does_not_need(self):
        r = subprocess.run(['systemd-analyze', 'security', '--offline=yes', self.local_unit()],
                           capture_output=True, timeout=TIMEOUT)
        # "✓ Name=..." for a check passed, "✗ Name=..." for one failed.
        passed = set()
        for line in r.stdout.decode().splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] == '\u2713':
                passed.add(words[1])
        wanted = ['SystemCallFilter=~@' + group for group in (
            'clock', 'cpu-emulation', 'debug', 'module', 'mount', 'obsolete', 'raw-io',
            'reboot', 'swap', 'privileged', 'resources')]
        wanted += ['RestrictNamespaces=~' + kind for kind in (
            'user', 'pid', 'net', 'uts', 'mnt', 'cgroup', 'ipc')]
        wanted += [name + '=' for name in (
            'SystemCallArchitectures', 'RestrictRealtime', 'ProtectClock', 'ProtectHostname',
            'ProtectKernelLogs', 'ProtectProc', 'ProcSubset', 'PrivateMounts',
            'MemoryDenyWriteExecute', 'RemoveIPC')]
        self.assertEqual([], [w for w in wanted if w not in passed], r.stdout.decode())

    def test_the_install_comment_names_what_the_build_command_builds(self):
        with open(os.path.join(SOURCE, 'scripts', 'run')) as f:
            built = re.search(r'^\s*cmake -S \. -B (\S+)', f.read(), re.M).group(1)
        with open(self.UNIT) as f:
            install = re.search(r'^#\s+install -m 0755 (\S+) /usr/local/sbin/vqftpd$', f.read(),
                                re.M)
        self.assertTrue(install, 'no install line in the unit')
        self.assertEqual(built + '/vqftpd', install.group(1))


class Daemon(Case):
    def test_running_out_of_descriptors_does_not_end_the_daemon(self):
        p, log = self.start_console('-l', '127.0.0.1:0')
        port = listening_port(log.read_line('Listening on '))
#A first session, greeted and answering, is left waiting : the daemon
#is then in its accept loop and each step of both loops has run once
#(a sanitizer's first look at a type needs a descriptor of its own).
        first = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
        self.addCleanup(first.close)
        replies = first.makefile('rb')
        self.addCleanup(replies.close)
        self.assertTrue(replies.readline().startswith(b'220'))
        first.sendall(b'NOOP\r\n')
        self.assertTrue(replies.readline().startswith(b'200'))
#Its sockets are the listener and that session's, and every number
#below the higher one stays in use while both wait.With the limit
#just above it, both waits still work and an accept finds no free
#number, whatever the daemon opens meanwhile.
        fds = {int(n): os.readlink('/proc/%d/fd/%s' % (p.pid, n))
               for n in os.listdir('/proc/%d/fd' % p.pid)}
        sockets = sorted(n for n, target in fds.items() if target.startswith('socket:'))
        self.assertEqual(2, len(sockets), fds)
        limit = sockets[-1] + 1
        self.assertLessEqual(set(range(limit)), set(fds), fds)
        soft, hard = resource.prlimit(p.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (limit, hard))
        c = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
        self.addCleanup(c.close)
        text = log.read_line('Accepting a connection failed; trying again shortly.')
        self.assertIn('WSAEMFILE', text)
        self.assertIsNone(p.poll())
#The limit back, the connection still waiting is taken and greeted.
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertTrue(c.makefile('rb').readline().startswith(b'220'))

    @unittest.skipUnless(os.geteuid() == 0, 'needs root')
    def test_user_option_drops_to_that_user_after_listening(self):
        import pwd
        nobody = pwd.getpwnam('nobody')
#The service form says it is ready after the switch, which it logs
#to its file as that user.
        p, _ = self.start_service('-l', '127.0.0.1:0', '-u', 'nobody')
        text = self.log_text()
        self.assertIn('Running as user nobody', text)
        port = listening_port(text)
        with open('/proc/%d/status' % p.pid) as f:
            status = dict(line.split(':', 1) for line in f)
        self.assertEqual([nobody.pw_uid] * 4, [int(x) for x in status['Uid'].split()])
        self.assertEqual([nobody.pw_gid] * 4, [int(x) for x in status['Gid'].split()])
        self.assertEqual(sorted(os.getgrouplist('nobody', nobody.pw_gid)),
                         sorted(int(x) for x in status['Groups'].split()))
        self.assertNotIn('Running as root', self.log_text())
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        f.quit()

    @unittest.skipUnless(os.geteuid() == 0, 'needs root')
    def test_running_as_root_without_a_user_warns(self):
        p, log = self.start_console('-l', '127.0.0.1:0')
        self.assertIn('vqftpd warning:\n\tRunning as root: give -u',
                      log.read_line('Listening on '))

    def test_an_unknown_user_stops_start_up(self):
        r = self.run_once('-l', '127.0.0.1:0', '-u', 'no-such-user-here')
        self.assertEqual(255, r.returncode)
        self.assertIn('No such user to run as: no-such-user-here', r.stderr.decode())


@unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
class SuperServer(Case):
    """vqftpd -i behind systemd-socket-activate --inetd, on a listening
    socket of the test's own (handed over as the activation protocol does)."""

    def setUp(self):
        super().setUp()
        self.sim_ = self.sim()
        self.activator, self.port = start_socket_activated(self.env, self.sim_.port, self.tmp,
                                                           self.log)
        self.procs.append(self.activator)

    def depot_once_quiet(self):
        """The depot's state once its commands have stopped coming for
        longer than an upload's undo can wait: every session has ended."""
        seen = []

        def quiet():
            time.sleep(0.1)
            seen.append(len(self.sim_.commands()))
            return len(seen) > 30 and seen[-30] == seen[-1]

        wait_for(quiet, 'the sessions\' end')
        return self.sim_.stop()

    def url(self, path='/'):
        return 'ftp://ann:ann-pass@127.0.0.1:%d%s' % (self.port, path)

    def test_curl_lists_downloads_and_uploads_over_the_handed_socket(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                mode = [] if passive else ['--ftp-port', '127.0.0.1']
                r = subprocess.run(['curl', '-sS', '--max-time', str(TIMEOUT)] + mode +
                                   [self.url('/')], capture_output=True)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertIn(b'readme.txt', r.stdout)
                r = subprocess.run(['curl', '-sS', '--max-time', str(TIMEOUT)] + mode +
                                   [self.url('/readme.txt')], capture_output=True)
                self.assertEqual(b'hello\n', r.stdout, r.stderr)
        local = os.path.join(self.tmp, 'new.txt')
        with open(local, 'wb') as f:
            f.write(b'sent through inetd\n')
        r = subprocess.run(['curl', '-sS', '--max-time', str(TIMEOUT), '-T', local,
                            self.url('/new.txt')], capture_output=True)
        self.assertEqual(0, r.returncode, r.stderr)
        wait_for(lambda: any(c['command'] == 'submit' for c in self.sim_.commands()),
                 'the submit')
        # Nothing but FTP replies reached the connection; the log has the rest.
        self.assertIn('Vorquill FTP Server starting...', self.log_text())

    def test_a_client_killed_mid_upload_leaves_the_depot_as_it_was(self):
        # The handed socket is watched as any control connection: a killed
        # client's data connection ends as cleanly as a finished upload.
        names = ['killed-%d.bin' % k for k in range(10)]
        rng = random.Random(7)
        for name in names:
            kill_once(self.port, 'ann', name, True, 100, rng)
        dump = self.depot_once_quiet()
        for name in names:
            self.assertIsNone(head(dump, '//depot/' + name))
        self.assertEqual(opened(dump), [])

    def test_a_client_gone_before_its_226_has_its_upload_undone(self):
        # Its data all sent, the client closes without reading the 226.
        c = socket.create_connection(('127.0.0.1', self.port), timeout=TIMEOUT)
        r = c.makefile('rb')
        self.assertTrue(r.readline().startswith(b'220'))
        for line in (b'USER ann', b'PASS ann-pass', b'TYPE I', b'PASV'):
            c.sendall(line + b'\r\n')
            reply = r.readline()
        n = reply.decode().split('(')[1].split(')')[0].split(',')
        c.sendall(b'STOR gone.bin\r\n')
        d = socket.create_connection(('.'.join(n[:4]), int(n[4]) * 256 + int(n[5])),
                                     timeout=TIMEOUT)
        self.assertTrue(r.readline().startswith(b'150'))
        d.sendall(b'g' * 100000)
        d.close()
        r.close()
        c.close()
        dump = self.depot_once_quiet()
        self.assertIsNone(head(dump, '//depot/gone.bin'))
        self.assertEqual(opened(dump), [])

    def test_the_hang_up_signal_ends_no_connection(self):
        f = ftplib.FTP()
        f.connect('127.0.0.1', self.port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        served = [int(pid) for pid in child_pids(self.activator.pid)]
        self.assertEqual(1, len(served), served)
        os.kill(served[0], signal.SIGHUP)
        # Its NOOP read, the process has had the signal.
        self.assertTrue(f.voidcmd('NOOP').startswith('200'))
        got = []
        f.retrbinary('RETR readme.txt', got.append)
        self.assertEqual(b'hello\n', b''.join(got))
        f.quit()

    def test_a_storm_of_hang_up_signals_leaves_no_session_unanswered(self):
        # Every connection's process is sent the signal again and again
        # from the moment its own start-up has begun.
        calm = threading.Event()

        def storm():
            while not calm.is_set():
                for pid in child_pids(self.activator.pid):
                    if started(int(pid)):
                        try:
                            os.kill(int(pid), signal.SIGHUP)
                        except ProcessLookupError:
                            pass

        stormer = threading.Thread(target=storm)
        stormer.start()
        unanswered = 0
        try:
            for _ in range(40):
                with socket.create_connection(('127.0.0.1', self.port), timeout=TIMEOUT) as c:
                    replies = c.makefile('rb')
                    answered = replies.readline().startswith(b'220')
                    if answered:
                        c.sendall(b'QUIT\r\n')
                        answered = replies.readline().startswith(b'221')
                    replies.close()
                unanswered += 0 if answered else 1
        finally:
            calm.set()
            stormer.join()
        self.assertEqual(0, unanswered, '%d of 40 sessions without a reply' % unanswered)

    @unittest.skipUnless(shutil.which('wget'), 'needs wget')
    def test_wget_downloads(self):
        out = os.path.join(self.tmp, 'got.txt')
        r = subprocess.run(['wget', '-q', '-T', str(TIMEOUT), '-O', out,
                            self.url('/docs/guide.txt')], capture_output=True)
        self.assertEqual(0, r.returncode, r.stderr)
        with open(out, 'rb') as f:
            self.assertEqual(b'guide\n', f.read())


if __name__ == '__main__':
    unittest.main()
