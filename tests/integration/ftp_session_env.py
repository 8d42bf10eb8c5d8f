"""The FTP session under test: the depot simulator and the vqftpd program
in its service form (stopped in order by SIGTERM, so that every session has
done its end-of-session work when it has exited), with the simulator's dump
read back after the sessions have ended. The program says when it listens
as a service says so to its manager: READY=1 on the notification socket,
after its "Listening on" line is in its log.

Every process started here (spawn) leads a process group of its own, with
whatever it starts (the inetd activator's vqftpd -i children): the group
ends when the test ends it (end_group, FtpEnv.close, a GroupProcess's
kill()), when the test process exits, and, should that process die without
its exit work, when a watchdog process sees it gone."""

import atexit
import ftplib
import hashlib
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


def target_byte(rest):
    """The byte of a workspace's lock file that stands for a path below its
    root (UploadJournal::ByteOf): 1 + a 62-bit FNV-1a of it, spread (the
    names as they are: the tests' servers compare case)."""
    mask = (1 << 64) - 1
    h = 14695981039346656037
    for c in rest.encode():
        h = ((h ^ c) * 1099511628211) & mask
    h ^= h >> 30
    h = (h * 0xbf58476d1ce4e5b9) & mask
    h ^= h >> 27
    h = (h * 0x94d049bb133111eb) & mask
    h ^= h >> 31
    return 1 + (h & ((1 << 62) - 1))


def state_dir(root):
    """The server's state directory of a workspace root: in the resolved
    root, whatever the server's root base (see UploadJournal)."""
    return os.path.join(os.path.realpath(root), '.vqftpd-state')


def workspace_walk(root):
    """os.walk of a workspace root but for the server's state directory in
    it: the workspace's own files."""
    for top, dirs, files in os.walk(root):
        if top == root:
            dirs[:] = [d for d in dirs if d != '.vqftpd-state']
        yield top, dirs, files


def uploads_file(root):
    """The uploads file of a workspace root, in its state directory."""
    return os.path.join(state_dir(root), 'workspace.uploads')


def locks_file(root):
    """The lock file of a workspace root, beside its uploads file."""
    return os.path.join(state_dir(root), 'workspace.locks')


def earlier_state_file(state, root, suffix):
    """The lock file ('.locks') or uploads file ('.uploads') of a
    workspace root in the earlier forms' state directory state (in the
    root's parent, or in the root base): named by the MD5 of the resolved
    root."""
    digest = hashlib.md5(os.path.realpath(root).encode()).hexdigest()
    return os.path.join(state, digest + suffix)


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


def child_pids(pid):
    """The process ids of pid's children; none once pid has ended."""
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def answer(call):
    """The reply's code and text of an ftplib call, whether it raised it or not."""
    try:
        text = call()
    except ftplib.Error as refused:
        text = str(refused)
    return text[:3], text


class ProcessEnded(RuntimeError):
    pass


# The watchdog: reads "+ group start-time" and "- group" lines, and when its
# standard input closes (the test process has ended, however) kills every
# group still listed whose leader is gone or is the one it was told of.
_WATCHDOG = r'''
import os, signal, sys
groups = {}
for line in sys.stdin:
    words = line.split()
    if words[0] == "+":
        groups[int(words[1])] = words[2]
    else:
        groups.pop(int(words[1]), None)
for group, started in groups.items():
    try:
        with open("/proc/%d/stat" % group) as f:
            now = f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        now = None
    if now in (None, started):
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
'''


def _start_time(pid):
    """The process's start time (its number is reused only after it has
    ended), or None once it is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[19]
    except OSError:
        return None


class _Groups:
    """The process groups this process has started and not yet ended, and
    the watchdog that ends them if this process dies. Process-wide, guarded
    by its lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = {}  # group id: (leader, start time)
        self.watchdog = None

    def tell(self, line):
        if self.watchdog is None:
            self.watchdog = subprocess.Popen(
                [sys.executable, '-c', _WATCHDOG], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        try:
            self.watchdog.stdin.write(line.encode())
            self.watchdog.stdin.flush()
        except OSError:
            pass

    def add(self, proc):
        started = _start_time(proc.pid)
        with self.lock:
            self.live[proc.pid] = (proc, started)
            self.tell('+ %d %s\n' % (proc.pid, started))

    def end(self, proc):
        with self.lock:
            entry = self.live.pop(proc.pid, None)
        if entry:
            now = _start_time(proc.pid)
            # While the leader is not waited for, or its number is free,
            # the group is the one it led.
            if proc.returncode is None or now in (None, entry[1]):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
        try:
            proc.wait(timeout=TIMEOUT)
        finally:
            if entry:
                with self.lock:
                    self.tell('- %d\n' % proc.pid)

    def end_all(self):
        with self.lock:
            procs = [proc for proc, _ in self.live.values()]
        for proc in procs:
            self.end(proc)
        with self.lock:
            if self.watchdog is not None:
                self.watchdog.stdin.close()
                self.watchdog.wait()
                self.watchdog = None


_GROUPS = _Groups()
atexit.register(_GROUPS.end_all)


class GroupProcess(subprocess.Popen):
    """A subprocess.Popen that leads a process group (a session) of its
    own; kill() ends the whole group, the leader and what it started, and
    waits for the leader. Signals other than kill() go to the leader alone."""

    def __init__(self, argv, **kwargs):
        super().__init__(argv, start_new_session=True, **kwargs)
        _GROUPS.add(self)

    def kill(self):
        _GROUPS.end(self)


def spawn(argv, **kwargs):
    """subprocess.Popen(argv, **kwargs) as a GroupProcess: it and what it
    starts end with the test (end_group), or with the test process."""
    return GroupProcess(argv, **kwargs)


def end_group(proc):
    """Ends a spawned process's group now (SIGKILL), if it has not ended,
    and waits for its leader; a plain Popen is killed and waited for."""
    if isinstance(proc, GroupProcess):
        _GROUPS.end(proc)
    elif proc.poll() is None:
        proc.kill()
        proc.wait(timeout=TIMEOUT)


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


def start_socket_activated(env, sim_port, cwd, log, backlog=8, case=None, user=None,
                           program=VQFTPD):
    """vqftpd -i behind systemd-socket-activate --inetd on a free loopback
    port: each connection gets a process of its own, run as user (a name,
    see unprivileged_user) when one is given, program (the FtpEnv's, which
    that user can reach) the vqftpd it runs. Answers the activator's
    process (a GroupProcess: its kill() ends the connections' processes
    too, and they end with case when one is given) and the port."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(backlog)
    port = listener.getsockname()[1]
    passed = ['-E%s=%s' % (k, v) for k, v in env.items()
              if k.startswith('VQ') or k in ('HOME', 'TMPDIR', 'PATH')]
    # The activation protocol: the socket as descriptor 3, and the
    # receiving process named (the shell, which then becomes
    # systemd-socket-activate). bash, since dash takes no descriptor
    # number above 9, and a test process with threads may hold many.
    fd = listener.fileno()
    move = '' if fd == 3 else 'exec 3<&%d %d<&-; ' % (fd, fd)
    shell = move + 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"'
    command = ['bash', '-c', shell, 'bash', 'systemd-socket-activate', '-a', '--inetd'] + \
        passed + [program, '-i', '-p', '127.0.0.1:%d' % sim_port, '-L', log]
    try:
        activator = spawn(as_user(command, user), cwd=cwd, env=env, pass_fds=(fd,),
                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        listener.close()
    if case is not None:
        case.addCleanup(end_group, activator)
    return activator, port


# The user a server without privileges runs as when the tests run as root,
# as the systemd unit runs it as a dedicated user of its own.
UNPRIVILEGED = 'nobody'


def unprivileged_user():
    """(user name, None) to run the server as without privileges, or
    (None, the reason) when the tests cannot: when they do not run as
    root they run it unprivileged already, as themselves. Whether that
    user can run the program is asked where it runs it (place_program)."""
    if os.geteuid() != 0:
        return None, 'the tests run without privileges: every server runs so'
    try:
        pwd.getpwnam(UNPRIVILEGED)
    except KeyError:
        return None, 'no user %s to run the server as' % UNPRIVILEGED
    return UNPRIVILEGED, None


def cannot_run(argv, user, cwd=None):
    """Why argv fails to run as user (as_user runs it) in cwd, or None."""
    try:
        probe = subprocess.run(as_user(argv, user), cwd=cwd, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    except (OSError, subprocess.SubprocessError) as failed:
        return str(failed)
    if probe.returncode != 0:
        return 'status %d: %s' % (probe.returncode, probe.stderr.decode(errors='replace'))
    return None


def place_program(where, user):
    """The vqftpd that user runs (None: the built one as it is): its own
    copy in where, a directory of the tree handed to user (give_to). The
    build may lie below a directory that user cannot enter, as a clone in
    a directory of mktemp -d does. AssertionError, saying why, when user
    cannot run it there."""
    if user is None:
        return VQFTPD
    program = os.path.join(where, 'vqftpd')
    if not os.path.exists(program):
        shutil.copyfile(VQFTPD, program)
        os.chmod(program, 0o755)
    why = cannot_run([program, '-V'], user, cwd=where)
    if why:
        raise AssertionError('%s cannot run %s: %s' % (user, program, why))
    return program


def inetd_unprivileged(user):
    """Why vqftpd -i cannot run as user here, or None: it takes over its
    connection with /dev/null in its place, which some systems do not let
    every user open."""
    if cannot_run(['sh', '-c', ': <>/dev/null'], user):
        return '%s cannot open /dev/null here (mode %o), which vqftpd -i needs' % (
            user, os.stat('/dev/null').st_mode & 0o777)
    return None


# Runs argv[3:] as the user and group argv[1:3] (with no other groups).
# Linux before 6.10 lets a process without privileges name an unnamed file
# through its descriptor's entry in /proc alone, refusing linkat with
# AT_EMPTY_PATH (ENOENT); later ones let the file's opener use either. The
# program is run as the older ones do, so that the way they need is the one
# tested: a seccomp filter answers ENOENT to linkat with AT_EMPTY_PATH.
_AS_USER = r'''
import ctypes, os, platform, struct, sys
if platform.machine() == "x86_64":
    code = [(0x20, 0, 0, 4), (0x15, 0, 5, 0xC000003E),  # x86_64 calls only
            (0x20, 0, 0, 0), (0x15, 0, 3, 265),         # linkat
            (0x20, 0, 0, 48), (0x45, 0, 1, 0x1000),     # flags & AT_EMPTY_PATH
            (0x06, 0, 0, 0x00050002),                   # ENOENT
            (0x06, 0, 0, 0x7FFF0000)]                   # allowed
    prog = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
    fprog = struct.pack("HxxxxxxQ", len(code), ctypes.addressof(prog))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0):
        sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.setgroups([])
os.setgid(int(sys.argv[2]))
os.setuid(int(sys.argv[1]))
os.execvp(sys.argv[3], sys.argv[3:])
'''


def as_user(argv, user):
    """argv run as user (None: argv as it is), as an unprivileged
    server runs on the oldest kernels it serves (see _AS_USER)."""
    if user is None:
        return list(argv)
    entry = pwd.getpwnam(user)
    return [sys.executable, '-c', _AS_USER, str(entry.pw_uid), str(entry.pw_gid)] + list(argv)


def give_to(user, top):
    """Hands the tree at top to user (None: nothing to do), and lets it
    through the directories above top up to the system's temporary
    directory."""
    if user is None:
        return
    entry = pwd.getpwnam(user)
    for here, dirs, files in os.walk(top):
        for name in [here] + [os.path.join(here, n) for n in dirs + files]:
            os.chown(name, entry.pw_uid, entry.pw_gid, follow_symlinks=False)
    stop = os.path.realpath(tempfile.gettempdir())
    up = os.path.dirname(os.path.realpath(top))
    while up.startswith(stop + os.sep):
        os.chmod(up, os.stat(up).st_mode | 0o711)
        up = os.path.dirname(up)


def read_text(path):
    try:
        with open(path, 'rb') as f:
            return f.read().decode(errors='replace')
    except FileNotFoundError:
        return ''


def server_env(tmp):
    """The environment for a server of the test in tmp: none of the host's
    settings; its key store, trust and ticket files, home and temporary
    directory in tmp, which is also its root base; the stop's wait two
    minutes."""
    env = dict(os.environ)
    for name in ('VQPORT', 'VQUSER', 'VQCLIENT', 'VQPASSWD', 'VQCONFIG',
                 'VQENVIRO', 'VQCHARSET', 'VQFTPROOTBASE', 'VQFTPDEBUG',
                 'VQFTPALLOWNOPASSWORD', 'VQFTPMAXSESSIONS',
                 'VQFTPMAXPERADDR', 'VQFTPMAXPREAUTHPERADDR',
                 'VQFTPLOGINTIMEOUT', 'NOTIFY_SOCKET'):
        env.pop(name, None)
    env.update({
        'VQ_REGISTRY_USER': os.path.join(tmp, 'reg-user'),
        'VQ_REGISTRY_MACHINE': os.path.join(tmp, 'reg-machine'),
        'VQTRUST': os.path.join(tmp, 'trust.txt'),
        'VQTICKETS': os.path.join(tmp, 'tickets.txt'),
        'VQFTPSTOPWAIT': '120',
        # The service form starts in the root directory.
        'VQFTPROOTBASE': tmp,
        'TMPDIR': tmp, 'TEMP': tmp, 'HOME': tmp,
    })
    return env


class FtpEnv:
    """One simulator and one vqftpd; stop() ends both and returns the
    depot's state. close() ends at once every process the FtpEnv started
    (stop() does too, at its end); given a test case, the FtpEnv closes
    when the case ends, whatever its outcome."""

    def __init__(self, tmp, state, server_args=(), sim_args=(), env=None, case=None,
                 user=None, depot_scheme=''):
        # The simulator's address prefix: '' (plain TCP) or 'ssl:' (TLS,
        # with --cert and --key among sim_args).
        self.depot_scheme = depot_scheme
        # Every process started, in order; close() ends those left.
        self.procs = []
        # Who the servers run as (None: as the tests); the tree at tmp is
        # theirs (give_to).
        self.user = user
        # Kept open while a server may still write to them.
        self.notifications = []
        if case is not None:
            case.addCleanup(self.close)
        try:
            self.set_up(tmp, state, server_args, sim_args, env)
        except BaseException:
            self.close()
            raise

    def set_up(self, tmp, state, server_args, sim_args, env):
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
        give_to(self.user, tmp)
        # The vqftpd its servers run, which their user can reach.
        self.program = place_program(tmp, self.user)
        self.env = server_env(tmp)
        # A value of None takes the setting out.
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.server, self.port, self.log_path, self.out_path = \
            self.start_server('server', server_args)

    def start_server(self, name, server_args=(), env=None, cwd=None):
        """Starts a vqftpd (the service form, which stops in order at
        SIGTERM) against the simulator; its log is <name>.log, its output
        <name>.out. Its readiness comes on a notification socket of its own.
        A value of None in env takes the setting out. Answers (process,
        port, log path, output path)."""
        program = os.path.join(self.tmp, 'vqftpsvc')
        if not os.path.exists(program):
            os.symlink(self.program, program)
        log_path = os.path.join(self.tmp, name + '.log')
        # Debug traces go to standard output.
        out_path = os.path.join(self.tmp, name + '.out')
        notify = Notifications()
        self.notifications.append(notify)
        with open(out_path, 'wb') as out:
            proc = spawn(
                as_user([program, '-l', '127.0.0.1:0',
                         '-p', '%s127.0.0.1:%d' % (self.depot_scheme, self.sim_port),
                         '-L', log_path] + list(server_args), self.user),
                cwd=cwd or self.tmp,
                env={k: v for k, v in dict(self.env, NOTIFY_SOCKET=notify.path,
                                             **(env or {})).items() if v is not None},
                stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT)
        self.procs.append(proc)
        try:
            notify.wait('READY=1', proc)
        except ProcessEnded:
            proc.wait(timeout=TIMEOUT)
            raise RuntimeError('vqftpd ended: ' + read_text(log_path) + read_text(out_path))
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
        self.sim = spawn(
            [sys.executable, SIM, '--listen', '%s127.0.0.1:%d' % (self.depot_scheme, port),
             '--depot', depot, '--dump', self.dump_path,
             '--command-log', self.command_log] + self.sim_args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.procs.append(self.sim)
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
                    if not line.endswith('\n'):
                        # Still being written.
                        break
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

    def wait_ran(self, timeout=TIMEOUT):
        """Waits until a held call whose fault says "tell" has run, and
        returns the command's name."""
        ready, _, _ = select.select([self.sim.stdout], [], [], timeout)
        if not ready:
            raise AssertionError('no held call ran')
        line = self.sim.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != 'ran':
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
        try:
            self.stop_server()
            return self.stop_sim()
        finally:
            self.close()

    def close(self):
        """Ends every process this FtpEnv started that is still running
        (SIGKILL to its group), without the simulator's dump."""
        for proc in self.procs:
            end_group(proc)
        for proc in self.procs:
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream and not stream.closed:
                    stream.close()
        for notify in self.notifications:
            notify.close()
        self.notifications = []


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
