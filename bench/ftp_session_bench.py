#!/usr/bin/env python3
"""FTP session benchmarks of vqftpd against vsftpd, in the same run.

The real program (build/normal/vqftpd) serves a depot played by the depot
simulator (tools/vqdsim); vsftpd (Debian package, started here on a free
loopback port with a configuration of its own, anonymous, uploads into one
directory) serves the same files from a local directory.  The same client
talks to both, the two servers' runs interleaved, and every figure is the
median of RUNS (5) rounds, printed with its spread (lowest-highest).  CPU
times are read from /proc: vqftpd's process, vsftpd's processes with their
reaped children (a process per session).

  retr      RETR of a 1 GiB file already synced.  vqftpd runs with
            -O keepfiles; the depot holds a small revision of the file and
            the workspace's have list is at its head, while the workspace's
            local copy is the 1 GiB file (a hard link to the one vsftpd
            serves).  The RETR's sync is then a no-op (checked: the file's
            inode, size and time stay) and the server sends the local file.
            SIZE answers from the depot's record (21 bytes here), so curl
            runs with --ignore-content-length (no SIZE before RETR) for both
            servers.  The first fetch of each server is checked by size and
            MD5 digest (and warms the page cache), the timed ones by size.
  stor      STOR of a new 1 GiB file, from the STOR command to its 226
            reply, into a workspace (vqftpd) and an upload directory
            (vsftpd) on the work directory's file system (ext4 here) and on
            tmpfs (/dev/shm); the client sends from a file in the page cache
            with sendfile.  Prints the throughput and the servers' CPU per
            STOR.  Each stored file is removed before the next round; the
            vqftpd session is ended without QUIT, so nothing is submitted.
  sessions  RUNS rounds of 40 sessions of USER/PASS/LIST/RETR of a 1 MiB
            file/QUIT, 20 at a time (ftplib threads; 20 users with a
            workspace each, every received file checked by digest), after
            one untimed session per user.  vqftpd runs without options, so
            each RETR syncs the file in and back out.  Prints sessions per
            second, the CPU per session of vqftpd, the simulator and vsftpd,
            the depot commands per session (from the simulator's
            --command-log, counted once a round's end-of-session work is
            done) and vqftpd's peak resident memory (VmHWM).  The simulator
            runs one depot command at a time, so sessions per second are
            mostly its figure; the CPU times compare the servers.
  list      LIST of a directory of 1,000 and of 10,000 files: the depot
            commands one LIST of the current directory runs (expected: 2;
            LIST with the directory's name as argument adds a probe that it
            is one), its time (LIST to the 226 reply, the data read in
            large pieces) and the servers' CPU per LIST, against vsftpd
            listing a local directory of as many files.  The time until the
            150 reply is the depot work, mostly the simulator's.
  small     Many small files in one session, ABBA order (each round the
            two servers in turn, the order swapped every round): 200 new
            files of 4 KiB stored one after another, from the first STOR to
            the last 226 (the time and the ratio against vsftpd); the time
            from vqftpd's reply to QUIT until the depot holds all 200 (until
            the simulator's command log shows the command after the
            session's submit, good to a round trip; a dump then shows all
            200 held), with the depot commands per
            STOR and at the session's end; and 200 files of 4 KiB that the
            depot holds, fetched one after another, first RETR to last 226
            (vqftpd without options: each RETR syncs the file in and out).
            Every stored file is checked by size, every fetched one by
            content.  Beside it: vqftpd's CPU per new-file STOR against
            vsftpd's whole CPU per STOR (each from the kernel's run-time
            count of its processes' threads, in nanoseconds, over the timed
            STORs of each round, while the sessions live); the system
            calls per STOR of each server, counted by strace following
            every thread and child of one logged-in session storing
            STRACE_COUNT new files (those naming the workspace state's
            files, in ".vqftpd-state", counted apart); and the depot waits of one
            new file's STOR, each with what it is for, and vqftpd's CPU
            for one depot exchange (SIZE of a held file, one fstat, less
            NOOP, each 200 times a round; the verb's look at the depot
            connection and its hold of the workspace count with it) with
            about what the STOR's waits cost at that rate.
  all       All five (the default), then a summary of every row.

The simulator runs with the flow-control window given by --lowmark and
--himark (its defaults, 700 and 2000 bytes, unless set): the depot asks for
an acknowledgement after lowmark bytes and stops sending while more than
himark bytes are unanswered, so the window bounds how fast a listing's
records reach vqftpd (a larger one changes the LIST figures by ~40%).

Usage: bench/ftp_session_bench.py [retr|stor|sessions|list|small|all]...
                                  [--build DIR] [--runs N]
                                  [--lowmark N] [--himark N]
Several rows may be named (`small stor`). The build directory defaults to build/normal and must hold vqftpd; --runs
(default 5) is the number of timed rounds per figure.  vsftpd is installed
with apt-get when missing and the script runs as root.  The machine's load
(/proc/loadavg) is printed with the numbers.
"""

import argparse
import base64
import ftplib
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(TOP, 'tools', 'vqdsim', 'vqdsim.py')
VSFTPD = '/usr/sbin/vsftpd'
TIMEOUT = 300
MIB = 1 << 20
GIB = 1 << 30
WS_OPTIONS = 'noallwrite clobber nocompress unlocked nomodtime normdir'
TMPFS = '/dev/shm'
# The simulator's flow-control window (bytes), set from the command line.
WINDOW = {'lowmark': 700, 'himark': 2000}
# Every figure: (row, vqftpd figures, vsftpd figures or None, unit, ratio
# wanted), for the summary.
SUMMARY = []


def load():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def spread(values, scale=1.0, fmt='%.1f'):
    """'median [lowest-highest]' of values times scale."""
    v = sorted(x * scale for x in values)
    return ('%s [%s-%s]' % (fmt, fmt, fmt)) % (statistics.median(v), v[0], v[-1])


def note(row, ours, theirs, unit, scale=1.0, fmt='%.1f', target='', who='vqftpd'):
    """Prints one row (ours: who's figures, theirs: vsftpd's) and keeps it
    for the summary."""
    SUMMARY.append((row, ours, theirs, unit, scale, fmt, target))
    line = '  %-44s %s %s %s' % (row, who, spread(ours, scale, fmt), unit)
    if theirs:
        line += ', vsftpd %s, ratio %.2f' % (
            spread(theirs, scale, fmt),
            statistics.median(ours) / statistics.median(theirs))
    print(line + (' (target %s)' % target if target else ''))


def rev(content, ftype='text'):
    out = {'action': 'add', 'type': ftype, 'time': 1700000000, 'change': 1}
    if isinstance(content, bytes):
        out['base64'] = base64.b64encode(content).decode('ascii')
    else:
        out['content'] = content
    return out


def user_state(root, users, files, have=None):
    """Users name/name-pass with a workspace ftp-<name> each below root."""
    return {
        'users': {u: {'fullName': u, 'email': u + '@depot.example',
                      'password': u + '-pass'} for u in users},
        'clients': {'ftp-' + u: {'owner': u, 'root': os.path.join(root, u),
                                 'options': WS_OPTIONS,
                                 'view': ['//depot/... //ftp-%s/...' % u],
                                 'have': dict(have or {})}
                    for u in users},
        'files': files,
    }


def proc_cpu(pid, children=True):
    """User and system CPU seconds of a process (all its threads) and,
    with children, of its children it has reaped and of those alive, down
    the tree; 0 for a process that has gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except FileNotFoundError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    total = ticks / os.sysconf('SC_CLK_TCK')
    if children:
        for kid in child_pids(pid):
            total += proc_cpu(kid)
    return total


def proc_runtime(pid):
    """CPU seconds that the live threads of a process and of its live
    children, down the tree, have run: the kernel's own count of each
    thread's run time, in nanoseconds (/proc/PID/task/TID/schedstat), where
    the ticks of /proc/PID/stat count in hundredths of a second.  Only for
    a span over which none of them ends."""
    total = 0
    try:
        tasks = os.listdir('/proc/%d/task' % pid)
    except FileNotFoundError:
        return 0.0
    for t in tasks:
        try:
            with open('/proc/%d/task/%s/schedstat' % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9 + sum(proc_runtime(kid) for kid in child_pids(pid))


def child_pids(pid):
    kids = []
    try:
        tasks = os.listdir('/proc/%d/task' % pid)
    except FileNotFoundError:
        return kids
    for t in tasks:
        try:
            with open('/proc/%d/task/%s/children' % (pid, t)) as f:
                kids += [int(k) for k in f.read().split()]
        except FileNotFoundError:
            pass
    return kids


class Bench:
    """A work directory (below base when given) and the processes started
    in it; close() ends them all and removes the directory."""

    def __init__(self, build, base=None):
        self.vqftpd = os.path.abspath(os.path.join(build, 'vqftpd'))
        if not os.access(self.vqftpd, os.X_OK):
            sys.exit('no %s: build it first (./scripts/test, or ninja -C %s vqftpd)'
                     % (self.vqftpd, build))
        self.work = tempfile.mkdtemp(prefix='ftp-session-bench-', dir=base)
        # vsftpd's anonymous user reads below it.
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, 'ws')
        self.peer_root = os.path.join(self.work, 'peer')
        os.mkdir(self.root)
        os.mkdir(self.peer_root)
        self.procs = []
        self.sim = None
        self.server = None

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.work, True)

    # The depot simulator and vqftpd --------------------------------------

    def start_sim(self, state):
        depot = os.path.join(self.work, 'depot.json')
        with open(depot, 'w') as f:
            json.dump(state, f)
        self.command_log = os.path.join(self.work, 'commands.log')
        self.dump_path = os.path.join(self.work, 'dump.json')
        self.sim = subprocess.Popen(
            [sys.executable, SIM, '--listen', '127.0.0.1:0', '--depot', depot,
             '--command-log', self.command_log, '--dump', self.dump_path,
             '--lowmark', str(WINDOW['lowmark']), '--himark', str(WINDOW['himark'])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.procs.append(self.sim)
        line = self.sim.stdout.readline()
        if not line:
            raise RuntimeError('the depot simulator did not start')
        return int(line)

    def start_vqftpd(self, sim_port, *args):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith('VQ') and k != 'NOTIFY_SOCKET'}
        env.update({
            'VQ_REGISTRY_USER': os.path.join(self.work, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.work, 'reg-machine'),
            'VQTRUST': os.path.join(self.work, 'trust.txt'),
            'VQTICKETS': os.path.join(self.work, 'tickets.txt'),
            'VQFTPROOTBASE': self.root,
            # Every session comes from one address, up to PARALLEL of them
            # logging in at once.
            'VQFTPMAXPREAUTHPERADDR': '0',
            'HOME': self.work, 'TMPDIR': self.work,
        })
        log = os.path.join(self.work, 'vqftpd.log')
        self.server = subprocess.Popen(
            [self.vqftpd, '-l', '127.0.0.1:0', '-p', '127.0.0.1:%d' % sim_port,
             '-L', log] + list(args),
            cwd=self.work, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.server)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise RuntimeError('vqftpd ended: ' + self.server_log())
            for line in self.server_log().splitlines():
                if 'Listening on ' in line:
                    return int(line.rsplit(':', 1)[1])
            time.sleep(0.05)
        raise RuntimeError('vqftpd did not listen')

    def server_log(self):
        try:
            with open(os.path.join(self.work, 'vqftpd.log'), errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def commands(self):
        """The depot commands the simulator has run so far."""
        try:
            with open(self.command_log) as f:
                return [json.loads(line)['command'] for line in f if '"command"' in line]
        except FileNotFoundError:
            return []

    def settled_commands(self, quiet=0.5):
        """The depot commands once the log has stopped growing: a session
        does its end-of-session work after its reply to QUIT."""
        seen, since = self.commands(), time.monotonic()
        deadline = since + TIMEOUT
        while time.monotonic() - since < quiet and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.commands()
            if len(now) != len(seen):
                seen, since = now, time.monotonic()
        return seen

    def depot_state(self):
        """The simulator's state now: it dumps it on SIGUSR1."""
        try:
            os.remove(self.dump_path)
        except FileNotFoundError:
            pass
        self.sim.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(self.dump_path):
            if time.monotonic() > deadline:
                raise RuntimeError('the depot simulator wrote no dump')
            time.sleep(0.001)
        with open(self.dump_path, encoding='utf-8') as f:
            return json.load(f)

    def peak_memory_kib(self):
        with open('/proc/%d/status' % self.server.pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
        return None

    # vsftpd ---------------------------------------------------------------

    def start_vsftpd(self):
        """vsftpd serving peer_root to anonymous users, who may store new
        files in its directory "up"."""
        ensure_vsftpd()
        port = free_port()
        empty = os.path.join(self.work, 'empty')
        os.mkdir(empty)
        upload = os.path.join(self.peer_root, 'up')
        os.mkdir(upload)
        os.chown(upload, *ftp_ids())
        conf = os.path.join(self.work, 'vsftpd.conf')
        with open(conf, 'w') as f:
            f.write('\n'.join([
                'listen=YES', 'listen_ipv6=NO', 'listen_address=127.0.0.1',
                'listen_port=%d' % port, 'background=NO', 'anonymous_enable=YES',
                'no_anon_password=YES', 'anon_root=%s' % self.peer_root,
                'local_enable=NO', 'write_enable=YES', 'anon_upload_enable=YES',
                'seccomp_sandbox=NO',
                'xferlog_enable=NO', 'secure_chroot_dir=%s' % empty,
                'pasv_enable=YES', 'max_clients=0', 'max_per_ip=0',
                # A network namespace per session costs more than the rest
                # of a short session.
                'isolate_network=NO', '',
            ]))
        proc = subprocess.Popen([VSFTPD, conf], stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        self.peer = proc
        # vsftpd says nothing when it is ready: poll for its greeting.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
                    if s.recv(3) == b'220':
                        return port
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError('vsftpd did not start')
                time.sleep(0.05)
        raise RuntimeError('vsftpd did not answer')

    def peer_cpu(self):
        """vsftpd's CPU seconds so far, its sessions' included."""
        return proc_cpu(self.peer.pid)

    def server_cpu(self):
        return proc_cpu(self.server.pid)

    def server_runtime(self):
        return proc_runtime(self.server.pid)

    def peer_runtime(self):
        return proc_runtime(self.peer.pid)

    def sim_cpu(self):
        return proc_cpu(self.sim.pid)

    def peer_settled(self):
        """Waits (bounded) until vsftpd has reaped its session processes,
        so that their CPU is counted."""
        deadline = time.monotonic() + 30
        while child_pids(self.peer.pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def ftp_ids():
    import pwd
    entry = pwd.getpwnam('ftp')
    return entry.pw_uid, entry.pw_gid


def ensure_vsftpd():
    if os.path.exists(VSFTPD):
        return
    if os.geteuid() != 0:
        sys.exit('vsftpd is not installed: run "apt-get install -y vsftpd" as root, '
                 'or run this benchmark as root')
    subprocess.run(['apt-get', 'install', '-y', 'vsftpd'], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))


def write_random(path, size):
    digest = hashlib.md5()
    with open(path, 'wb') as f:
        block = os.urandom(MIB)
        for _ in range(size // MIB):
            f.write(block)
            digest.update(block)
    return digest.hexdigest()


def login(port, user, password):
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=TIMEOUT)
    f.login(user, password)
    return f


# retr ----------------------------------------------------------------------

# The depot's record of the file is small: no SIZE, so that curl reads to
# the end of the data connection.
CURL = ['curl', '-sS', '--max-time', str(TIMEOUT), '--ignore-content-length']


def curl(url, digest=None):
    """Fetches url; returns bytes per second.  With digest, the content is
    checked against it (slower: not timed)."""
    if digest is None:
        out = subprocess.run(CURL + ['-o', '/dev/null', '-w',
                                     '%{size_download} %{speed_download}', url],
                             check=True, stdout=subprocess.PIPE).stdout.decode().split()
        if int(float(out[0])) != GIB:
            raise RuntimeError('short download from %s: %s bytes' % (url, out[0]))
        return float(out[1])
    p = subprocess.Popen(CURL + [url], stdout=subprocess.PIPE)
    got, size = hashlib.md5(), 0
    while True:
        block = p.stdout.read(MIB)
        if not block:
            break
        got.update(block)
        size += len(block)
    if p.wait() != 0 or size != GIB or got.hexdigest() != digest:
        raise RuntimeError('%s: %d bytes, digest %s, expected %d bytes, %s'
                           % (url, size, got.hexdigest(), GIB, digest))
    return None


def bench_retr(build, runs):
    b = Bench(build)
    try:
        # The depot's revision is small; the local file is what is sent.
        ws = os.path.join(b.root, 'ann')
        os.mkdir(ws)
        local = os.path.join(ws, 'big.bin')
        digest = write_random(local, GIB)
        os.link(local, os.path.join(b.peer_root, 'big.bin'))
        before = os.stat(local)
        state = user_state(b.root, ['ann'],
                           {'//depot/big.bin': [rev(b'small depot revision\n', 'binary')]},
                           have={'//depot/big.bin': 1})
        port = b.start_vqftpd(b.start_sim(state), '-O', 'keepfiles')
        peer = b.start_vsftpd()
        ours = 'ftp://ann:ann-pass@127.0.0.1:%d/big.bin' % port
        theirs = 'ftp://anonymous:x@127.0.0.1:%d/big.bin' % peer
        # Checks the content, and warms the page cache.
        curl(ours, digest)
        curl(theirs, digest)
        speeds_ours, speeds_theirs = [], []
        loads = [load()]
        for _ in range(runs):
            speeds_ours.append(curl(ours))
            speeds_theirs.append(curl(theirs))
        loads.append(load())
        after = os.stat(local)
        if (after.st_ino, after.st_size, after.st_mtime_ns) != \
                (before.st_ino, before.st_size, before.st_mtime_ns):
            raise RuntimeError('the sync rewrote the workspace file')
        syncs = [c for c in b.commands() if c == 'sync']
        print('retr: RETR of a 1 GiB synced file, vqftpd -O keepfiles, %d runs each '
              '(%d syncs, the file untouched; load %s -> %s)'
              % (runs, len(syncs), loads[0], loads[1]))
        note('RETR 1 GiB, synced file', speeds_ours, speeds_theirs, 'MiB/s',
             1.0 / MIB, target='>= 0.90x')
    finally:
        b.close()


# stor ----------------------------------------------------------------------

def timed_stor(f, name, source, cpu):
    """STOR of source as name in session f: (seconds from STOR to the 226
    reply, the server's CPU seconds over it, read by cpu())."""
    f.voidcmd('TYPE I')
    data = socket.create_connection(f.makepasv(), timeout=TIMEOUT)
    with open(source, 'rb') as src:
        cpu_before = cpu()
        start = time.perf_counter()
        try:
            f.putcmd('STOR ' + name)
            reply = f.getresp()
            if not reply.startswith('150'):
                raise RuntimeError('STOR: ' + reply)
            data.sendfile(src)
        finally:
            data.close()
        reply = f.voidresp()
        took = time.perf_counter() - start
    spent = cpu() - cpu_before
    if not reply.startswith('226'):
        raise RuntimeError('STOR: ' + reply)
    return took, spent


def bench_stor_on(build, runs, base, what):
    b = Bench(build, base)
    try:
        source = os.path.join(b.work, 'source.bin')
        write_random(source, GIB)
        os.mkdir(os.path.join(b.root, 'ann'))
        port = b.start_vqftpd(b.start_sim(user_state(b.root, ['ann'], {})))
        peer = b.start_vsftpd()
        ours = login(port, 'ann', 'ann-pass')
        theirs = login(peer, 'anonymous', 'x')
        stored_ours = os.path.join(b.root, 'ann')
        stored_theirs = os.path.join(b.peer_root, 'up')
        speeds = ([], [])
        cpus = ([], [])
        loads = [load()]
        # One untimed STOR each first.
        for i in range(runs + 1):
            name = 'new%d.bin' % i
            took, spent = timed_stor(ours, name, source, b.server_cpu)
            if os.path.getsize(os.path.join(stored_ours, name)) != GIB:
                raise RuntimeError('vqftpd stored a short file')
            os.remove(os.path.join(stored_ours, name))
            if i:
                speeds[0].append(GIB / took)
                cpus[0].append(spent)
            took, spent = timed_stor(theirs, 'up/' + name, source, b.peer_cpu)
            if os.path.getsize(os.path.join(stored_theirs, name)) != GIB:
                raise RuntimeError('vsftpd stored a short file')
            os.remove(os.path.join(stored_theirs, name))
            if i:
                speeds[1].append(GIB / took)
                cpus[1].append(spent)
        loads.append(load())
        theirs.quit()
        print('stor (%s): STOR of a new 1 GiB file to its 226, %d runs each (load %s -> %s)'
              % (what, runs, loads[0], loads[1]))
        note('STOR 1 GiB to 226, %s' % what, speeds[0], speeds[1], 'MiB/s', 1.0 / MIB,
             target='>= 1.0x')
        note('CPU per STOR of 1 GiB, %s' % what, cpus[0], cpus[1], 'ms', 1e3, '%.0f',
             target='<= 0.8x')
    finally:
        b.close()


def bench_stor(build, runs):
    bench_stor_on(build, runs, None, 'ext4' if fs_type(tempfile.gettempdir()) == 'ext4'
                  else fs_type(tempfile.gettempdir()))
    bench_stor_on(build, runs, TMPFS, 'tmpfs')


def fs_type(path):
    """The type of the file system holding path, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = '', '?'
    with open('/proc/mounts') as f:
        for line in f:
            parts = line.split()
            mount = parts[1]
            if (path == mount or path.startswith(mount.rstrip('/') + '/')) \
                    and len(mount) > len(best):
                best, kind = mount, parts[2]
    return kind


# sessions ------------------------------------------------------------------

PARALLEL = 20
PER_ROUND = 40
ONE_MIB = os.urandom(MIB)
ONE_MIB_DIGEST = hashlib.md5(ONE_MIB).hexdigest()


def one_session(port, user, password, path):
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=TIMEOUT)
    try:
        f.login(user, password)
        lines = []
        f.retrlines('LIST', lines.append)
        got = hashlib.md5()
        size = [0]

        def block(data):
            got.update(data)
            size[0] += len(data)
        # Large reads: the client's Python time is kept small.
        f.retrbinary('RETR ' + path, block, blocksize=1 << 18)
        f.quit()
    finally:
        f.close()
    if size[0] != MIB or got.hexdigest() != ONE_MIB_DIGEST:
        raise RuntimeError('%s: RETR %s gave %d bytes' % (user, path, size[0]))
    if len(lines) != 4:
        raise RuntimeError('%s: LIST gave %r' % (user, lines))


def run_sessions(port, logins, count):
    """count sessions, PARALLEL at a time (thread i logs in as logins[i]);
    returns the seconds taken."""
    errors = []

    def worker(i):
        user, password = logins[i]
        try:
            for _ in range(count // PARALLEL):
                one_session(port, user, password, 'one.bin')
        except Exception as e:  # reported after the run
            errors.append('%s: %s' % (user, e))
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(PARALLEL)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if errors:
        raise RuntimeError('%d sessions failed; first: %s' % (len(errors), errors[0]))
    return took


def site_files():
    return {'index.html': '<p>index</p>\n', 'about.html': '<p>about</p>\n',
            'readme.txt': 'hello\n'}


def bench_sessions(build, runs):
    b = Bench(build)
    try:
        users = ['u%02d' % i for i in range(PARALLEL)]
        files = {'//depot/' + n: [rev(c)] for n, c in site_files().items()}
        files['//depot/one.bin'] = [rev(ONE_MIB, 'binary')]
        for u in users:
            os.mkdir(os.path.join(b.root, u))
        site = b.peer_root
        for n, c in site_files().items():
            with open(os.path.join(site, n), 'w') as f:
                f.write(c)
        with open(os.path.join(site, 'one.bin'), 'wb') as f:
            f.write(ONE_MIB)
        port = b.start_vqftpd(b.start_sim(user_state(b.root, users, files)))
        peer = b.start_vsftpd()
        # The listing of vsftpd's root shows its upload directory too: one
        # more line than vqftpd's, so it is taken away for the sessions.
        os.rmdir(os.path.join(site, 'up'))
        # One session each first: the workspaces and caches are warm for
        # both, and the depot commands counted are those of the timed run.
        for u in users:
            one_session(port, u, u + '-pass', 'one.bin')
        one_session(peer, 'anonymous', 'x', 'one.bin')
        counted = len(b.settled_commands())
        load_before = load()
        rates = ([], [])
        cpus = ([], [], [])
        commands = []
        for _ in range(runs):
            cpu = b.server_cpu(), b.sim_cpu()
            took = run_sessions(port, [(u, u + '-pass') for u in users], PER_ROUND)
            settled = b.settled_commands()
            commands += settled[counted:]
            counted = len(settled)
            cpus[0].append((b.server_cpu() - cpu[0]) / PER_ROUND)
            cpus[1].append((b.sim_cpu() - cpu[1]) / PER_ROUND)
            rates[0].append(PER_ROUND / took)
            cpu = b.peer_cpu()
            took = run_sessions(peer, [('anonymous', 'x')] * PARALLEL, PER_ROUND)
            b.peer_settled()
            cpus[2].append((b.peer_cpu() - cpu) / PER_ROUND)
            rates[1].append(PER_ROUND / took)
        peak = b.peak_memory_kib()
        load_after = load()
        sessions = runs * PER_ROUND
        by_name = {}
        for c in commands:
            by_name[c] = by_name.get(c, 0) + 1
        print('sessions: %d rounds of %d sessions of USER/PASS/LIST/RETR 1 MiB/QUIT, '
              '%d at a time (load %s -> %s)'
              % (runs, PER_ROUND, PARALLEL, load_before, load_after))
        note('sessions per second', rates[0], rates[1], '/s')
        note('CPU per session', cpus[0], cpus[2], 'ms', 1e3, '%.2f', target='<= 0.5x today')
        note('CPU per session, depot simulator', cpus[1], None, 'ms', 1e3, '%.2f',
             who='simulator')
        note('depot commands per session', [len(commands) / sessions], None, '', 1.0,
             '%.2f', target='<= 9')
        print('    %s' % ', '.join('%s %.2f' % (n, k / sessions)
                                   for n, k in sorted(by_name.items())))
        print('  vqftpd peak resident memory (VmHWM): %.1f MiB' % (peak / 1024))
    finally:
        b.close()


# list ----------------------------------------------------------------------

# Enough LISTs per round that the CPU times (in clock ticks) resolve.
LIST_PER_ROUND = {1000: 20, 10000: 4}


def timed_list(f, count):
    """One LIST of the current directory: (seconds until the 150 reply,
    seconds from LIST to the 226 reply).  The data are read in large
    pieces, so that the client's time per line does not count."""
    f.voidcmd('TYPE A')
    data = socket.create_connection(f.makepasv(), timeout=TIMEOUT)
    with data:
        start = time.perf_counter()
        f.putcmd('LIST')
        reply = f.getresp()
        opened = time.perf_counter()
        if not reply.startswith('150'):
            raise RuntimeError('LIST: ' + reply)
        received = []
        while True:
            block = data.recv(1 << 16)
            if not block:
                break
            received.append(block)
    f.voidresp()
    took = time.perf_counter() - start
    lines = b''.join(received).count(b'\r\n')
    if lines != count:
        raise RuntimeError('LIST gave %d lines' % lines)
    return opened - start, took


def list_round(f, count, cpu):
    """LIST_PER_ROUND[count] LISTs in session f: (median seconds, median
    seconds until the 150 reply, CPU seconds per LIST read by cpu())."""
    n = LIST_PER_ROUND[count]
    before = cpu()
    runs = [timed_list(f, count) for _ in range(n)]
    spent = (cpu() - before) / n
    return (statistics.median(r[1] for r in runs),
            statistics.median(r[0] for r in runs), spent)


def bench_list_of(build, runs, count):
    b = Bench(build)
    try:
        names = ['f%05d.txt' % i for i in range(count)]
        files = {'//depot/many/' + n: [rev('file %s\n' % n)] for n in names}
        os.mkdir(os.path.join(b.root, 'ann'))
        many = os.path.join(b.peer_root, 'many')
        os.mkdir(many)
        for n in names:
            with open(os.path.join(many, n), 'w') as f:
                f.write('file %s\n' % n)
        port = b.start_vqftpd(b.start_sim(user_state(b.root, ['ann'], files)))
        peer = b.start_vsftpd()
        load_before = load()
        # The depot commands of one LIST, counted after the login's.
        ours = login(port, 'ann', 'ann-pass')
        before = len(b.commands())
        ours.retrlines('LIST /many', lambda line: None)
        one_list = b.commands()[before:]
        ours.cwd('/many')
        before = len(b.commands())
        timed_list(ours, count)
        one_list_cwd = b.commands()[before:]
        theirs = login(peer, 'anonymous', 'x')
        theirs.cwd('/many')
        timed_list(theirs, count)
        times = ([], [])
        opened = ([], [])
        cpus = ([], [], [])
        for _ in range(runs):
            sim = b.sim_cpu()
            took, first, spent = list_round(ours, count, b.server_cpu)
            cpus[2].append((b.sim_cpu() - sim) / LIST_PER_ROUND[count])
            times[0].append(took)
            opened[0].append(first)
            cpus[0].append(spent)
            took, first, spent = list_round(theirs, count, b.peer_cpu)
            times[1].append(took)
            opened[1].append(first)
            cpus[1].append(spent)
        ours.quit()
        theirs.quit()
        load_after = load()
        print('list: LIST of a directory of %d files, %d rounds of %d (load %s -> %s)'
              % (count, runs, LIST_PER_ROUND[count], load_before, load_after))
        print('  depot commands of LIST in the directory: %d (%s; expected 2)'
              % (len(one_list_cwd), ', '.join(one_list_cwd)))
        print('  depot commands of LIST /many from /: %d (%s)'
              % (len(one_list), ', '.join(one_list)))
        note('LIST time, %d files' % count, times[0], times[1], 'ms', 1e3, '%.2f')
        note('  of it until the 150 reply', opened[0], opened[1], 'ms', 1e3, '%.2f')
        note('CPU per LIST, %d files' % count, cpus[0], cpus[1], 'ms', 1e3, '%.2f',
             target='<= 1.2x')
        note('CPU per LIST, %d files, depot simulator' % count, cpus[2], None, 'ms',
             1e3, '%.2f', who='simulator')
    finally:
        b.close()


def bench_list(build, runs):
    for count in sorted(LIST_PER_ROUND):
        bench_list_of(build, runs, count)


# small ---------------------------------------------------------------------

SMALL_COUNT = 200
SMALL_SIZE = 4096


def small_content(i):
    return (b'%04d' % i) * (SMALL_SIZE // 4)


def timed_stores(f, names, cpu=None):
    """STOR of new files in session f, one after another: seconds from the
    first STOR to the last 226 (with cpu, also the CPU seconds cpu() counts
    over them)."""
    f.voidcmd('TYPE I')
    cpu_before = cpu() if cpu else 0.0
    start = time.perf_counter()
    for i, name in enumerate(names):
        reply = f.storbinary('STOR ' + name, io.BytesIO(small_content(i)))
        if not reply.startswith('226'):
            raise RuntimeError('STOR %s: %s' % (name, reply))
    took = time.perf_counter() - start
    if cpu:
        return took, cpu() - cpu_before
    return took


def timed_fetches(f, names):
    """RETR of the files in session f, one after another: seconds from the
    first RETR to the last 226; every content is checked."""
    f.voidcmd('TYPE I')
    got = []
    start = time.perf_counter()
    for name in names:
        data = []
        f.retrbinary('RETR ' + name, data.append)
        got.append(b''.join(data))
    took = time.perf_counter() - start
    for i, data in enumerate(got):
        if data != small_content(i):
            raise RuntimeError('RETR %s gave %d bytes' % (names[i], len(data)))
    return took


# What each depot wait of a new file's STOR is for, in order: (command,
# its occurrence within the STOR) -> purpose. The depot calls back during
# each "add" ("client-CheckFile": vqftpd checks and types the local file),
# which the command log does not show: two more waits.
STOR_WAITS = {
    ('dirs', 0): 'is the target a directory in the depot? (then 553, no plain file)',
    ('fstat', 0): 'what the depot holds there: a link to follow, a file to edit, or none (add)',
    ('add', 0): 'opened for add before the data: other sessions see the upload; '
                '+1 wait, the depot\'s callback checking the local file',
    ('lock', 0): 'locked, so that no other user opens it while the data comes',
    ('revert', 0): 'after the data, the first open (typed before the content was there) undone',
    ('add', 1): 'opened for add again, so that the depot types it by its content; '
                '+1 wait, the callback checking the file now there',
    ('lock', 1): 'locked again',
}
STRACE_COUNT = 50
JOURNAL_MARK = '.vqftpd-state'


def descendants(pid):
    out = []
    for kid in child_pids(pid):
        out += [kid] + descendants(kid)
    return out


def traced_calls(pids, action, work):
    """Runs action() with strace following every thread and child of pids:
    (system calls made, those naming the upload journal, {call: count})."""
    if not shutil.which('strace'):
        return None
    out = os.path.join(work, 'strace-%d.txt' % pids[0])
    args = ['strace', '-f', '-yy', '-qq', '-o', out]
    for p in pids:
        args += ['-p', str(p)]
    tracer = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    # -qq silences the attach lines; wait until each process shows the tracer.
    deadline = time.monotonic() + TIMEOUT
    while not all(traced_by(p) == tracer.pid for p in pids):
        if tracer.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError('strace did not attach: %s' % tracer.stderr.read())
        time.sleep(0.01)
    try:
        action()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=TIMEOUT)
    calls, journal, by = 0, 0, {}
    with open(out, errors='replace') as f:
        for line in f:
            rest = line.split(None, 1)[1] if line[:1].isdigit() else line
            if rest.startswith(('<...', '+++', '---')):
                continue
            name = rest.split('(', 1)[0].strip()
            calls += 1
            by[name] = by.get(name, 0) + 1
            if JOURNAL_MARK in rest:
                journal += 1
    return calls, journal, by


def traced_by(pid):
    """The tracer's pid of every thread of pid, when all have the same."""
    tracers = set()
    try:
        for t in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/status' % (pid, t)) as f:
                for line in f:
                    if line.startswith('TracerPid:'):
                        tracers.add(int(line.split()[1]))
    except FileNotFoundError:
        return None
    return tracers.pop() if len(tracers) == 1 else None


EXCHANGES = 200


def exchange_costs(b, port, runs):
    """vqftpd's CPU seconds for one depot exchange, once per round: SIZE
    of a file the depot holds (one fstat) less NOOP (none), each sent
    EXCHANGES times in one logged-in session."""
    f = login(port, 'ann', 'ann-pass')
    costs = []
    for _ in range(runs):
        spent = {}
        for cmd, depot in (('NOOP', 0), ('SIZE get/f000.bin', 1)):
            f.sendcmd(cmd)
            before, commands = b.server_runtime(), len(b.commands())
            for _ in range(EXCHANGES):
                f.sendcmd(cmd)
            spent[cmd] = (b.server_runtime() - before) / EXCHANGES
            if len(b.commands()) - commands != depot * EXCHANGES:
                raise RuntimeError('%s ran %d depot commands, not %d'
                                   % (cmd, len(b.commands()) - commands, depot * EXCHANGES))
        costs.append(spent['SIZE get/f000.bin'] - spent['NOOP'])
    f.quit()
    return costs


def held_all(state, paths):
    files = state.get('files', {})
    return all(p in files and files[p] and files[p][-1].get('action') != 'delete'
               for p in paths)


def bench_small(build, runs):
    b = Bench(build)
    try:
        fetch = ['f%03d.bin' % i for i in range(SMALL_COUNT)]
        files = {'//depot/get/' + n: [rev(small_content(i), 'binary')]
                 for i, n in enumerate(fetch)}
        os.mkdir(os.path.join(b.root, 'ann'))
        port = b.start_vqftpd(b.start_sim(user_state(b.root, ['ann'], files)))
        peer = b.start_vsftpd()
        got = os.path.join(b.peer_root, 'get')
        os.mkdir(got)
        for i, n in enumerate(fetch):
            with open(os.path.join(got, n), 'wb') as f:
                f.write(small_content(i))
        stores = ([], [])
        held = []
        fetches = ([], [])
        # Depot commands per STOR and at the session's end, per round.
        per_stor = []
        at_end = []
        # CPU seconds per new-file STOR, per round: vqftpd's, vsftpd's.
        cpus = ([], [])
        loads = [load()]

        def ours(r):
            names = ['r%d-%03d.bin' % (r, i) for i in range(SMALL_COUNT)]
            f = login(port, 'ann', 'ann-pass')
            before = len(b.commands())
            took, spent = timed_stores(f, names, b.server_runtime)
            cpus[0].append(spent / SMALL_COUNT)
            stored = len(b.commands())
            f.quit()
            quit_reply = time.perf_counter()
            paths = ['//depot/' + n for n in names]
            # The session's end runs its depot commands one after another, so
            # the one after its submit starts once the depot holds what the
            # submit took: read from the command log, which costs the
            # simulator nothing (a dump of a depot this size takes it longer
            # than the submit). A dump then shows the files held.
            while True:
                after = b.commands()[stored:]
                if 'submit' in after[:-1]:
                    break
                if time.perf_counter() - quit_reply > TIMEOUT:
                    raise RuntimeError('the session\'s end never submitted')
                time.sleep(0.0005)
            waited = time.perf_counter() - quit_reply
            while True:
                state = b.depot_state()
                if held_all(state, paths):
                    break
                if time.perf_counter() - quit_reply > TIMEOUT:
                    raise RuntimeError('the depot never held the round\'s files')
            for p in paths:
                if state['files'][p][-1].get('size') != SMALL_SIZE:
                    raise RuntimeError('vqftpd stored a short %s' % p)
            ended = len(b.settled_commands())
            per_stor.append((stored - before) / SMALL_COUNT)
            at_end.append(ended - stored)
            f = login(port, 'ann', 'ann-pass')
            fetched = timed_fetches(f, ['get/' + n for n in fetch])
            f.quit()
            return took, waited, fetched

        def theirs(r):
            names = ['up/r%d-%03d.bin' % (r, i) for i in range(SMALL_COUNT)]
            f = login(peer, 'anonymous', 'x')
            took, spent = timed_stores(f, names, b.peer_runtime)
            cpus[1].append(spent / SMALL_COUNT)
            f.quit()
            for n in names:
                if os.path.getsize(os.path.join(b.peer_root, n)) != SMALL_SIZE:
                    raise RuntimeError('vsftpd stored a short %s' % n)
            f = login(peer, 'anonymous', 'x')
            fetched = timed_fetches(f, ['get/' + n for n in fetch])
            f.quit()
            return took, fetched

        # One untimed round each first (round 0), then ABBA.
        for r in range(runs + 1):
            first_ours = r % 2 == 0
            if first_ours:
                mine = ours(r)
                peers = theirs(r)
            else:
                peers = theirs(r)
                mine = ours(r)
            if not r:
                del cpus[0][:], cpus[1][:]
                continue
            stores[0].append(mine[0])
            held.append(mine[1])
            fetches[0].append(mine[2])
            stores[1].append(peers[0])
            fetches[1].append(peers[1])
        loads.append(load())
        # System calls: one session of each, traced, after the timed rounds.
        traced = []
        waits = []

        def trace_ours():
            f = login(port, 'ann', 'ann-pass')
            names = ['t-%03d.bin' % i for i in range(STRACE_COUNT)]
            traced.append(traced_calls([b.server.pid], lambda: timed_stores(f, names), b.work))
            f.quit()
            # The depot waits of one new file's STOR.
            g = login(port, 'ann', 'ann-pass')
            before = len(b.commands())
            g.storbinary('STOR one-more.bin', io.BytesIO(small_content(0)))
            waits.extend(b.commands()[before:])
            g.quit()

        def trace_theirs():
            f = login(peer, 'anonymous', 'x')
            names = ['up/t-%03d.bin' % i for i in range(STRACE_COUNT)]
            # Its session's processes, which the listener forked for it.
            traced.append(traced_calls(descendants(b.peer.pid),
                                       lambda: timed_stores(f, names), b.work))
            f.quit()

        trace_ours()
        trace_theirs()
        exchanges = exchange_costs(b, port, runs)
        print('small: %d files of %d bytes in one session, %d rounds, ABBA order '
              '(load %s -> %s)' % (SMALL_COUNT, SMALL_SIZE, runs, loads[0], loads[1]))
        note('%d x 4 KiB STOR, first STOR to last 226' % SMALL_COUNT, stores[0],
             stores[1], 's', 1.0, '%.3f', target='<= 3.0x')
        note('  CPU per new-file STOR (vsftpd: all of it)', cpus[0], cpus[1], 'ms', 1e3,
             '%.3f', target='<= 1.0x')
        if traced[0] and traced[1]:
            (calls, journal, by), (peer_calls, _, peer_by) = traced
            note('  system calls per new-file STOR', [calls / STRACE_COUNT],
                 [peer_calls / STRACE_COUNT], '', 1.0, '%.1f', target='<= 90')
            note('    of them the upload journal\'s', [journal / STRACE_COUNT], None, '',
                 1.0, '%.1f')
            for who, counts in (('vqftpd', by), ('vsftpd', peer_by)):
                top = sorted(counts.items(), key=lambda kv: -kv[1])[:12]
                print('    %s per STOR: %s' % (who, ', '.join(
                    '%s %.1f' % (n, c / STRACE_COUNT) for n, c in top)))
        else:
            print('  system calls per new-file STOR: strace is not installed')
        seen = {}
        print('  depot waits of a new file\'s STOR: %d commands, %d with the add '
              'callbacks' % (len(waits), len(waits) + waits.count('add')))
        for command in waits:
            k = seen.get(command, 0)
            seen[command] = k + 1
            print('    %-7s %s' % (command, STOR_WAITS.get((command, k), '')))
        note('  CPU per depot exchange (SIZE less NOOP)', exchanges, None, 'ms', 1e3, '%.3f')
        waits = len(STOR_WAITS) + sum(1 for c, _ in STOR_WAITS if c == 'add')
        print('    the %d depot waits of a new-file STOR at that cost: about %.3f of its %.3f ms'
              % (waits, waits * statistics.median(exchanges) * 1e3,
                 statistics.median(cpus[0]) * 1e3))
        note('  QUIT until the depot holds all %d' % SMALL_COUNT, held, None, 's', 1.0,
             '%.3f', target='<= 0.3 s')
        note('  depot commands per new-file STOR', per_stor[1:], None, '', 1.0, '%.1f')
        note('  depot commands at the session\'s end', at_end[1:], None, '', 1.0, '%.0f')
        note('%d x 4 KiB RETR, first RETR to last 226' % SMALL_COUNT, fetches[0],
             fetches[1], 's', 1.0, '%.3f', target='<= 3.0x')
    finally:
        b.close()


def summary():
    print('summary: median [lowest-highest] of each figure; the simulator\'s window '
          'lowmark %d, himark %d bytes' % (WINDOW['lowmark'], WINDOW['himark']))
    for row, ours, theirs, unit, scale, fmt, target in SUMMARY:
        line = '  %-44s %s %s' % (row, spread(ours, scale, fmt), unit)
        if theirs:
            line += ' | vsftpd %s | ratio %.2f' % (
                spread(theirs, scale, fmt),
                statistics.median(ours) / statistics.median(theirs))
        print(line + (' (target %s)' % target if target else ''))


def main():
    parser = argparse.ArgumentParser(description='FTP session benchmarks against vsftpd.')
    parser.add_argument('which', nargs='*', default=['all'],
                        choices=['retr', 'stor', 'sessions', 'list', 'small', 'all'])
    parser.add_argument('--build', default=os.path.join(TOP, 'build', 'normal'))
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--lowmark', type=int, default=WINDOW['lowmark'])
    parser.add_argument('--himark', type=int, default=WINDOW['himark'])
    args = parser.parse_args()
    WINDOW.update(lowmark=args.lowmark, himark=args.himark)
    print('vqftpd %s; the depot simulator\'s flow-control window: lowmark %d, '
          'himark %d bytes; load %s'
          % (os.path.abspath(args.build), args.lowmark, args.himark, load()))
    sys.stdout.flush()
    if {'retr', 'all'} & set(args.which):
        bench_retr(args.build, args.runs)
    if {'stor', 'all'} & set(args.which):
        bench_stor(args.build, args.runs)
    if {'sessions', 'all'} & set(args.which):
        bench_sessions(args.build, args.runs)
    if {'list', 'all'} & set(args.which):
        bench_list(args.build, args.runs)
    if {'small', 'all'} & set(args.which):
        bench_small(args.build, args.runs)
    summary()


if __name__ == '__main__':
    main()
