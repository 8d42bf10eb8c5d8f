#!/usr/bin/env python3
"""FTP session benchmarks of vqftpd against vsftpd, in the same run.

The real program (build/normal/vqftpd) serves a depot played by the depot
simulator (tools/vqdsim); vsftpd (Debian package, started here on a free
loopback port with a configuration of its own, anonymous and read-only)
serves the same files from a local directory.  The same client fetches from
both, and the ratios (vqftpd / vsftpd) are printed.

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
            Prints best and median throughput (target: ratio >= 0.90).
  sessions  200 sessions of USER/PASS/LIST/RETR of a 1 MiB file/QUIT, 20 at
            a time (ftplib threads; 20 users with a workspace each, every
            received file checked by digest), after one untimed session per
            user.  vqftpd runs without options, so each RETR syncs the file
            in and back out.  Prints sessions per second, the depot commands
            per session (from the simulator's --command-log), the CPU time
            per session of vqftpd, the simulator and vsftpd (all its session
            processes), and vqftpd's peak resident memory (VmHWM).  The
            simulator runs one depot command at a time, so sessions per
            second are mostly its figure; the CPU times compare the servers.
  list      LIST of a directory of 1,000 files: the depot commands one LIST
            of the current directory runs (expected: 2; LIST with the
            directory's name as argument adds a probe that it is one) and
            its median time over repeated LISTs in one ftplib session (LIST
            to the 226 reply, the data read in large pieces), against
            vsftpd listing a local directory of 1,000 files.  The time until
            the 150 reply is the depot work, mostly the simulator's.
  all       All three (the default).

Usage: bench/ftp_session_bench.py [retr|sessions|list|all] [--build DIR]
                                  [--runs N]
The build directory defaults to build/normal and must hold vqftpd; --runs
(default 3) is the number of timed RETRs per server.  vsftpd is installed
with apt-get when missing and the script runs as root.  The machine's load
(/proc/loadavg) is printed with the numbers.
"""

import argparse
import base64
import ftplib
import hashlib
import json
import os
import resource
import shutil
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
WS_OPTIONS = 'noallwrite clobber nocompress unlocked nomodtime normdir'


def load():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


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


class Bench:
    """A work directory and the processes started in it; close() ends
    them all and removes the directory."""

    def __init__(self, build):
        self.vqftpd = os.path.abspath(os.path.join(build, 'vqftpd'))
        if not os.access(self.vqftpd, os.X_OK):
            sys.exit('no %s: build it first (./scripts/test, or ninja -C %s vqftpd)'
                     % (self.vqftpd, build))
        self.work = tempfile.mkdtemp(prefix='ftp-session-bench-')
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
        self.sim = subprocess.Popen(
            [sys.executable, SIM, '--listen', '127.0.0.1:0', '--depot', depot,
             '--command-log', self.command_log],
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

    @staticmethod
    def cpu_seconds(proc):
        """User and system CPU time a process has used so far."""
        with open('/proc/%d/stat' % proc.pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

    def settled_commands(self, quiet=0.5):
        """The depot commands once the log has stopped growing: a session
        does its end-of-session work after its reply to QUIT."""
        seen, since = self.commands(), time.monotonic()
        while time.monotonic() - since < quiet:
            time.sleep(0.05)
            now = self.commands()
            if len(now) != len(seen):
                seen, since = now, time.monotonic()
        return seen

    def peak_memory_kib(self):
        with open('/proc/%d/status' % self.server.pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
        return None

    # vsftpd ---------------------------------------------------------------

    def start_vsftpd(self):
        ensure_vsftpd()
        port = free_port()
        empty = os.path.join(self.work, 'empty')
        os.mkdir(empty)
        conf = os.path.join(self.work, 'vsftpd.conf')
        with open(conf, 'w') as f:
            f.write('\n'.join([
                'listen=YES', 'listen_ipv6=NO', 'listen_address=127.0.0.1',
                'listen_port=%d' % port, 'background=NO', 'anonymous_enable=YES',
                'no_anon_password=YES', 'anon_root=%s' % self.peer_root,
                'local_enable=NO', 'write_enable=NO', 'seccomp_sandbox=NO',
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


# retr ----------------------------------------------------------------------

RETR_SIZE = 1 << 30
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
        if int(float(out[0])) != RETR_SIZE:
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
    if p.wait() != 0 or size != RETR_SIZE or got.hexdigest() != digest:
        raise RuntimeError('%s: %d bytes, digest %s, expected %d bytes, %s'
                           % (url, size, got.hexdigest(), RETR_SIZE, digest))
    return None


def bench_retr(build, runs):
    b = Bench(build)
    try:
        # The depot's revision is small; the local file is what is sent.
        ws = os.path.join(b.root, 'ann')
        os.mkdir(ws)
        local = os.path.join(ws, 'big.bin')
        digest = write_random(local, RETR_SIZE)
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
        best_ours, best_theirs = max(speeds_ours), max(speeds_theirs)
        med_ours, med_theirs = statistics.median(speeds_ours), statistics.median(speeds_theirs)
        print('retr: RETR of a 1 GiB synced file, %d runs each (load %s -> %s)'
              % (runs, loads[0], loads[1]))
        print('  vqftpd -O keepfiles: best %8.1f MiB/s, median %8.1f MiB/s (%d syncs, the file untouched)'
              % (best_ours / MIB, med_ours / MIB, len(syncs)))
        print('  vsftpd             : best %8.1f MiB/s, median %8.1f MiB/s'
              % (best_theirs / MIB, med_theirs / MIB))
        print('  ratio (vqftpd / vsftpd): best %.2f, median %.2f (target 0.90)'
              % (best_ours / best_theirs, med_ours / med_theirs))
    finally:
        b.close()


# sessions ------------------------------------------------------------------

SESSIONS = 200
PARALLEL = 20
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


def run_sessions(port, logins, path):
    """SESSIONS sessions, PARALLEL at a time (thread i logs in as
    logins[i]); returns the seconds taken."""
    errors = []

    def worker(i):
        user, password = logins[i]
        try:
            for _ in range(SESSIONS // PARALLEL):
                one_session(port, user, password, path)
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


def bench_sessions(build):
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
        # One session each first: the workspaces and caches are warm for
        # both, and the depot commands counted are those of the timed run.
        for u in users:
            one_session(port, u, u + '-pass', 'one.bin')
        one_session(peer, 'anonymous', 'x', 'one.bin')
        counted = len(b.settled_commands())
        load_before = load()
        cpu = b.cpu_seconds(b.server), b.cpu_seconds(b.sim)
        ours = run_sessions(port, [(u, u + '-pass') for u in users], 'one.bin')
        commands = b.settled_commands()[counted:]
        cpu = b.cpu_seconds(b.server) - cpu[0], b.cpu_seconds(b.sim) - cpu[1]
        peak = b.peak_memory_kib()
        theirs = run_sessions(peer, [('anonymous', 'x')] * PARALLEL, 'one.bin')
        load_after = load()
        # vsftpd forks a process per session and reaps it: once vsftpd is
        # reaped here too, the children's usage holds them all.
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        b.peer.terminate()
        b.peer.wait()
        peer_usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        peer_cpu = (peer_usage.ru_utime + peer_usage.ru_stime -
                    usage.ru_utime - usage.ru_stime)
        by_name = {}
        for c in commands:
            by_name[c] = by_name.get(c, 0) + 1
        print('sessions: %d sessions of USER/PASS/LIST/RETR 1 MiB/QUIT, %d at a time '
              '(load %s -> %s)' % (SESSIONS, PARALLEL, load_before, load_after))
        print('  vqftpd: %7.1f sessions/s (%.2f s)' % (SESSIONS / ours, ours))
        print('  vsftpd: %7.1f sessions/s (%.2f s)' % (SESSIONS / theirs, theirs))
        print('  ratio (vqftpd / vsftpd): %.2f' % (theirs / ours))
        print('  depot commands per session: %.2f (%s)'
              % (len(commands) / SESSIONS,
                 ', '.join('%s %.2f' % (n, k / SESSIONS) for n, k in sorted(by_name.items()))))
        print('  CPU per session: vqftpd %.2f ms, depot simulator %.2f ms, vsftpd %.2f ms'
              % (cpu[0] * 1e3 / SESSIONS, cpu[1] * 1e3 / SESSIONS,
                 peer_cpu * 1e3 / (SESSIONS + 1)))
        print('  vqftpd peak resident memory (VmHWM): %.1f MiB' % (peak / 1024))
    finally:
        b.close()


# list ----------------------------------------------------------------------

LIST_FILES = 1000
LIST_RUNS = 20


def timed_list(f):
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
    if lines != LIST_FILES:
        raise RuntimeError('LIST gave %d lines' % lines)
    return opened - start, took


def time_lists(f):
    """(median, best, median until the 150 reply) seconds of LIST_RUNS
    LISTs of the current directory in session f."""
    runs = [timed_list(f) for _ in range(LIST_RUNS)]
    return (statistics.median(r[1] for r in runs), min(r[1] for r in runs),
            statistics.median(r[0] for r in runs))


def login(port, user, password):
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=TIMEOUT)
    f.login(user, password)
    return f


def bench_list(build):
    b = Bench(build)
    try:
        names = ['f%04d.txt' % i for i in range(LIST_FILES)]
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
        timed_list(ours)
        one_list_cwd = b.commands()[before:]
        cpu = b.cpu_seconds(b.server), b.cpu_seconds(b.sim)
        med_ours, best_ours, opened_ours = time_lists(ours)
        cpu = b.cpu_seconds(b.server) - cpu[0], b.cpu_seconds(b.sim) - cpu[1]
        ours.quit()
        theirs = login(peer, 'anonymous', 'x')
        theirs.cwd('/many')
        timed_list(theirs)
        med_theirs, best_theirs, opened_theirs = time_lists(theirs)
        theirs.quit()
        load_after = load()
        print('list: LIST of a directory of %d files, %d runs each (load %s -> %s)'
              % (LIST_FILES, LIST_RUNS, load_before, load_after))
        print('  depot commands of LIST in the directory: %d (%s; expected 2)'
              % (len(one_list_cwd), ', '.join(one_list_cwd)))
        print('  depot commands of LIST /many from /: %d (%s)'
              % (len(one_list), ', '.join(one_list)))
        print('  vqftpd: median %7.2f ms, best %7.2f ms (median %7.2f ms until the 150 reply)'
              % (med_ours * 1e3, best_ours * 1e3, opened_ours * 1e3))
        print('  vsftpd: median %7.2f ms, best %7.2f ms (median %7.2f ms until the 150 reply)'
              % (med_theirs * 1e3, best_theirs * 1e3, opened_theirs * 1e3))
        print('  CPU per LIST: vqftpd %.2f ms, depot simulator %.2f ms'
              % (cpu[0] * 1e3 / LIST_RUNS, cpu[1] * 1e3 / LIST_RUNS))
        print('  ratio (vsftpd time / vqftpd time): median %.3f, best %.3f'
              % (med_theirs / med_ours, best_theirs / best_ours))
    finally:
        b.close()


def main():
    parser = argparse.ArgumentParser(description='FTP session benchmarks against vsftpd.')
    parser.add_argument('which', nargs='?', default='all',
                        choices=['retr', 'sessions', 'list', 'all'])
    parser.add_argument('--build', default=os.path.join(TOP, 'build', 'normal'))
    parser.add_argument('--runs', type=int, default=3)
    args = parser.parse_args()
    if args.which in ('retr', 'all'):
        bench_retr(args.build, args.runs)
    if args.which in ('sessions', 'all'):
        bench_sessions(args.build)
    if args.which in ('list', 'all'):
        bench_list(args.build)


if __name__ == '__main__':
    main()
