"""The FTP session under test: the depot simulator and the vqftpd program
in its service form (stopped in order by SIGTERM, so that every session has
done its end-of-session work when it has exited), with the simulator's dump
read back after the sessions have ended. The program says when it listens
as a service says so to its manager: READY=1 on the notification socket,
after its "Listening on" line is in its log."""

import ftplib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import uuid

SOURCE = os.environ.get('VQ_SOURCE_DIR',
                        os.path.join(os.path.dirname(__file__), '..', '..'))
BINARY = os.environ.get('VQ_BINARY_DIR', os.path.join(SOURCE, 'build'))
SIM = os.path.join(SOURCE, 'tools', 'vqdsim', 'vqdsim.py')
VQFTPD = os.path.join(BINARY, 'vqftpd')
TIMEOUT = 30

WS_OPTIONS = 'noallwrite clobber nocompress unlocked nomodtime normdir'


def rev(content, action='add', ftype='text', change=1):
    return {'action': action, 'type': ftype, 'content': content,
            'time': 1700000000, 'change': change}


def base_state(root):
    """ann (password ann-pass) and bob (bob-pass) with their workspaces
    below root, and a small web site in the depot."""
    return {
        'users': {
            'ann': {'fullName': 'Ann Example', 'email': 'ann@depot.example',
                    'password': 'ann-pass'},
            'bob': {'fullName': 'Bob Example', 'email': 'bob@depot.example',
                    'password': 'bob-pass'},
            'nopw': {'fullName': 'No Password', 'password': None},
        },
        'clients': {
            name: {'owner': user, 'root': os.path.join(root, user),
                   'options': WS_OPTIONS,
                   'view': ['//depot/... //%s/...' % name]}
            for name, user in (('ftp-ann', 'ann'), ('ftp-bob', 'bob'),
                               ('ftp-nopw', 'nopw'))
        },
        'files': {
            '//depot/web/index.html': [rev('<p>index</p>\n')],
            '//depot/web/about.html': [rev('<p>about</p>\n')],
            '//depot/web/css/site.css': [rev('p {}\n')],
            '//depot/docs/guide.txt': [rev('guide\n')],
            '//depot/readme.txt': [rev('hello\n')],
        },
    }


def wait_for(predicate, what, timeout=TIMEOUT):
    """Polls a condition that another process makes true (a log line)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError('timed out waiting for ' + what)


class ProcessEnded(RuntimeError):
    pass


class Notifications:
    """A notification socket as the service manager keeps it. Its name is
    abstract, so that a program that has switched to another user can still
    write to it, and unique to the test."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = 'vqftpd-test-%d-%s' % (os.getpid(), uuid.uuid4().hex)
        self.sock.bind('\0' + name)
        self.path = '@' + name
        self.seen = []

    def wait(self, word, proc=None, timeout=TIMEOUT):
        """Reads notifications until one holds word and answers them all;
        ProcessEnded when proc ends first."""
        pidfd = os.pidfd_open(proc.pid) if proc is not None else None
        try:
            end = time.monotonic() + timeout
            while not any(word in m for m in self.seen):
                left = end - time.monotonic()
                watched = [self.sock] + ([pidfd] if pidfd is not None else [])
                ready = select.select(watched, [], [], left)[0] if left > 0 else []
                if self.sock in ready:
                    self.seen.append(self.sock.recv(4096).decode())
                elif ready:
                    raise ProcessEnded('the program ended before ' + word)
                else:
                    raise AssertionError('timed out waiting for ' + word)
        finally:
            if pidfd is not None:
                os.close(pidfd)
        return self.seen

    def close(self):
        self.sock.close()


def listening_port(log_text):
    """The port of the "Listening on" line in a log that the program wrote
    before it said it was ready."""
    for line in log_text.splitlines():
        if 'Listening on ' in line:
            return int(line.rsplit(':', 1)[1])
    raise AssertionError('no "Listening on" line in: ' + log_text)


def ftp_login(case, port, user='ann'):
    """An ftplib session logged in as user (password user-pass), closed
    when the test case ends."""
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=TIMEOUT)
    case.addCleanup(f.close)
    f.login(user, user + '-pass')
    return f


def start_socket_activated(env, sim_port, cwd, log, backlog=8):
    """vqftpd -i behind systemd-socket-activate --inetd on a free loopback
    port: each connection gets a process of its own. Answers the
    activator's process and the port."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(backlog)
    port = listener.getsockname()[1]
    passed = ['-E%s=%s' % (k, v) for k, v in env.items()
              if k.startswith('VQ') or k in ('HOME', 'TMPDIR', 'PATH')]
    # The activation protocol: the socket as descriptor 3, and the
    # receiving process named (the trampoline, which then becomes
    # systemd-socket-activate). A shell would do, but not every shell
    # moves a descriptor above 9.
    fd = listener.fileno()
    trampoline = ('import os, sys\n'
                  'fd = int(sys.argv[1])\n'
                  'if fd != 3:\n'
                  '    os.dup2(fd, 3)\n'
                  '    os.close(fd)\n'
                  'os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")\n'
                  'os.execvp(sys.argv[2], sys.argv[2:])\n')
    command = [sys.executable, '-c', trampoline, str(fd), 'systemd-socket-activate', '-a',
               '--inetd'] + passed + [VQFTPD, '-i', '-p', '127.0.0.1:%d' % sim_port, '-L', log]
    activator = subprocess.Popen(command, cwd=cwd, env=env, pass_fds=(fd,),
                                 stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.close()
    return activator, port


def read_text(path):
    try:
        with open(path, 'rb') as f:
            return f.read().decode(errors='replace')
    except FileNotFoundError:
        return ''


class FtpEnv:
    """One simulator and one vqftpd; stop() ends both and returns the
    depot's state."""

    def __init__(self, tmp, state, server_args=(), sim_args=(), env=None):
        self.tmp = tmp
        self.root = os.path.join(tmp, 'ws')
        os.makedirs(self.root, exist_ok=True)
        depot = os.path.join(tmp, 'depot.json')
        with open(depot, 'w', encoding='utf-8') as f:
            json.dump(state, f)
        self.dump_path = os.path.join(tmp, 'dump.json')
        self.command_log = os.path.join(tmp, 'commands.log')
        self.sim_args = list(sim_args)
        self.sim_port = self.start_sim(depot, 0)
#Kept open while a server may still write to them.
        self.notifications = []
        self.env = dict(os.environ)
        for name in ('VQPORT', 'VQUSER', 'VQCLIENT', 'VQPASSWD', 'VQCONFIG',
                     'VQENVIRO', 'VQCHARSET', 'VQFTPROOTBASE', 'VQFTPDEBUG',
                     'VQFTPALLOWNOPASSWORD', 'VQFTPMAXSESSIONS',
                     'VQFTPMAXPERADDR', 'VQFTPMAXPREAUTHPERADDR',
                     'VQFTPLOGINTIMEOUT', 'NOTIFY_SOCKET'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(tmp, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(tmp, 'reg-machine'),
            'VQTRUST': os.path.join(tmp, 'trust.txt'),
            'VQTICKETS': os.path.join(tmp, 'tickets.txt'),
            'VQFTPSTOPWAIT': '120',
#The service form starts in the root directory.
            'VQFTPROOTBASE': tmp,
            'TMPDIR': tmp, 'TEMP': tmp, 'HOME': tmp,
        })
#A value of None takes the setting out.
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.server, self.port, self.log_path, self.out_path = \
            self.start_server('server', server_args)

    def start_server(self, name, server_args=(), env=None, cwd=None):
        """Starts a vqftpd (the service form, which stops in order at
        SIGTERM) against the simulator;
its log is <name>.log, its output
        <name>.out. Its readiness comes on a notification socket of its own.
        Answers (process, port, log path, output path)."""
        program = os.path.join(self.tmp, 'vqftpsvc')
        if not os.path.exists(program):
            os.symlink(VQFTPD, program)
        log_path = os.path.join(self.tmp, name + '.log')
#Debug traces go to standard output.
        out_path = os.path.join(self.tmp, name + '.out')
        notify = Notifications()
        self.notifications.append(notify)
        with open(out_path, 'wb') as out:
            proc = subprocess.Popen(
                [program, '-l', '127.0.0.1:0',
                 '-p', '127.0.0.1:%d' % self.sim_port,
                 '-L', log_path] + list(server_args),
                cwd=cwd or self.tmp,
                env=dict(self.env, NOTIFY_SOCKET=notify.path, **(env or {})),
                stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT)
        try:
            notify.wait('READY=1', proc)
        except ProcessEnded:
            proc.wait(timeout=TIMEOUT)
            raise RuntimeError('vqftpd ended: ' + read_text(log_path))
        return proc, listening_port(read_text(log_path)), log_path, out_path

    def restart_server(self, server_args=()):
        """Starts vqftpd again, after stop_server or a kill; the log and the
        output of the earlier run are kept beside the new ones."""
        suffix = '.%d' % time.monotonic_ns()
        for path in (self.log_path, self.out_path):
            if os.path.exists(path):
                os.rename(path, path + suffix)
        self.server, self.port, self.log_path, self.out_path = \
            self.start_server('server', server_args)

    def start_sim(self, depot, port):
        self.sim = subprocess.Popen(
            [sys.executable, SIM, '--listen', '127.0.0.1:%d' % port,
             '--depot', depot, '--dump', self.dump_path,
             '--command-log', self.command_log] + self.sim_args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        line = self.sim.stdout.readline()
        if not line:
            raise RuntimeError(self.sim.stderr.read().decode())
        return int(line)

    def stop_sim(self):
        """Ends the simulator (its connections close as at a depot
        server's stop); answers the depot's state."""
        if self.sim.poll() is None:
            self.sim.stdin.close()
            self.sim.wait(timeout=30)
        for stream in (self.sim.stdin, self.sim.stdout, self.sim.stderr):
            if not stream.closed:
                stream.close()
        if os.path.exists(self.dump_path):
            with open(self.dump_path, encoding='utf-8') as f:
                return json.load(f)
        return None

    def restart_sim(self):
        """Stops the simulator and starts one on the same port with the
        state it left."""
        self.stop_sim()
        depot = os.path.join(self.tmp, 'depot-restart.json')
        os.replace(self.dump_path, depot)
        self.start_sim(depot, self.sim_port)

    def restart_sim_changed(self, change):
        """restart_sim, the state it left changed by change(state) first: a
        depot whose users or workspaces changed while it was away."""
        state = self.stop_sim()
        change(state)
        depot = os.path.join(self.tmp, 'depot-restart.json')
        with open(depot, 'w', encoding='utf-8') as f:
            json.dump(state, f)
        os.remove(self.dump_path)
        self.start_sim(depot, self.sim_port)

    def url(self, user='ann', password='ann-pass', path='/'):
        return 'ftp://%s:%s@127.0.0.1:%d%s' % (user, password, self.port,
                                              path)

    def commands(self):
        out = []
        if os.path.exists(self.command_log):
            with open(self.command_log, encoding='utf-8') as f:
                for line in f:
                    entry = json.loads(line)
                    if 'command' in entry:
                        out.append(entry)
        return out

    def wait_command(self, name, count=1):
        """Waits until the depot has been sent the command count times."""
        wait_for(lambda: sum(1 for c in self.commands()
                             if c['command'] == name) >= count,
                 'depot command ' + name)

    def wait_held(self, timeout=TIMEOUT):
        """Waits until the simulator holds a call (a "hold" fault) and
        returns the command's name."""
        ready, _, _ = select.select([self.sim.stdout], [], [], timeout)
        if not ready:
            raise AssertionError('the simulator held no call')
        line = self.sim.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != 'held':
            raise AssertionError('the simulator said %r' % line)
        return line[1]

    def release(self):
        """Lets the calls the simulator holds go on."""
        self.sim.stdin.write(b'release\n')
        self.sim.stdin.flush()

    def server_text(self):
        """The log, then what the program wrote to its output."""
        return read_text(self.log_path) + read_text(self.out_path)

    def stop_server(self):
        """Stops vqftpd in order: the running sessions end after their
        current command and do their end-of-session work first."""
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(timeout=150)
        return self.server.returncode

    def stop(self):
        self.stop_server()
        for notify in self.notifications:
            notify.close()
        self.notifications = []
        return self.stop_sim()


def head(state, depot_file):
    """(head action, content) of a depot file in a dump, or None."""
    revs = state['files'].get(depot_file)
    if not revs:
        return None
    last = revs[-1]
    content = last.get('content')
    if content is None and 'base64' in last:
        import base64
        content = base64.b64decode(last['base64']).decode('latin-1')
    return last['action'], content, len(revs)


def opened(state):
    return state.get('opened', [])
