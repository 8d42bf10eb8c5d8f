#!/usr/bin/env python3
"""System calls and CPU per small STOR of two vqftpd binaries, in one run.

Two builds of the real program (say today's main and a branch) each serve a
depot played by a depot simulator of their own (tools/vqdsim), started as
ftp_session_bench.py starts them, whose helpers this script uses.  Every
figure is the median of RUNS (5) rounds with its spread (lowest-highest),
and is printed for both binaries with the ratio of the second (--branch)
to the first (--base).

  stor    Each round, in ABBA order (the two binaries in turn, the order
          swapped every round; one untimed round first), one session of
          each binary stores COUNT (200) new files of 4 KiB, one after
          another: the server's CPU per STOR (the kernel's run-time count
          of its threads); then the same session stores STRACE_COUNT (50)
          more under strace following every thread: the system calls per
          STOR, those naming the workspace state (".vqftpd-state") apart,
          and the calls most made.  Sessions end without QUIT (nothing is
          submitted).
  mirror  Each round, one session of each binary stores FILES (10,000) new
          files of 4 KiB, BLOCK (1,000) to a directory made by MKD first,
          as a mirror of a tree does; every session has a simulator and a
          server of its own, started afresh.  Prints the server's CPU per
          STOR of each block of BLOCK: what a session's growing set of
          waiting uploads (their locks and records) costs each further
          STOR.  The simulator slows as a session's opened files grow (it
          looks through them all for each command, so a session of 10,000
          takes it 5-10 minutes here): the rounds run side by side,
          PARALLEL at a time (--parallel; all of them unless set), both
          binaries in each, so that every session meets the same machine
          and the whole takes about one round's time (it needs two cores
          per session).
  session Each round, in ABBA order, SESSIONS (20) sessions of each binary
          one after another: a login, one STOR of a new 4 KiB file and
          QUIT, whose submit is waited for: the server's CPU per session
          (user and system time of the whole process, ended threads
          included); then STRACE_SESSIONS (5) more under strace: the
          system calls per session, those naming the workspace state
          apart.
  all     All three (the default).

Usage: bench/stor_calls_bench.py --base DIR --branch DIR [stor|mirror|session|all]...
                                 [--runs N] [--count N] [--files N] [--block N]
                                 [--parallel N]
DIR is a build directory holding vqftpd (or the vqftpd binary itself); for
example, today's main built apart from a branch:

  git archive main | tar -x -C /tmp/main-src
  cmake -S /tmp/main-src -B /tmp/main-src/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ninja -C /tmp/main-src/build vqftpd
  bench/stor_calls_bench.py --base /tmp/main-src/build --branch build/normal

Both should be built alike (build/normal is RelWithDebInfo).  strace is
needed for the system calls (the row says so when it is missing).  The
machine's load (/proc/loadavg) is printed with the numbers.
"""

import argparse
import os
import statistics
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ftp_session_bench as fsb  # noqa: E402

COUNT = 200
STRACE_COUNT = fsb.STRACE_COUNT
FILES = 10000
BLOCK = 1000
SESSIONS = 20
STRACE_SESSIONS = 5
# Every figure: (row, base figures, branch figures, unit, scale, format).
SUMMARY = []


def build_dir(path):
    """The directory that holds vqftpd, from a directory or the binary."""
    path = os.path.abspath(path)
    if os.path.isfile(path) and os.path.basename(path) == 'vqftpd':
        return os.path.dirname(path)
    return path


def note(row, base, branch, unit, scale=1.0, fmt='%.1f'):
    """Prints one row, both binaries' figures and the ratio branch/base,
    and keeps it for the summary."""
    SUMMARY.append((row, base, branch, unit, scale, fmt))
    print(line(row, base, branch, unit, scale, fmt))
    sys.stdout.flush()


def line(row, base, branch, unit, scale, fmt):
    ratio = statistics.median(branch) / statistics.median(base) if statistics.median(
        base) else float('nan')
    return '  %-40s base %s, branch %s %s, ratio %.3f' % (
        row, fsb.spread(base, scale, fmt), fsb.spread(branch, scale, fmt), unit, ratio)


class Server:
    """One binary's simulator and server over a workspace of ann's."""

    def __init__(self, build):
        self.b = fsb.Bench(build)
        os.mkdir(os.path.join(self.b.root, 'ann'))
        self.port = self.b.start_vqftpd(self.b.start_sim(
            fsb.user_state(self.b.root, ['ann'], {})))

    def login(self):
        return fsb.login(self.port, 'ann', 'ann-pass')

    def close(self):
        self.b.close()


def stor_round(server, r, cpu, calls, journal, by):
    """One session's COUNT STORs (CPU), then its STRACE_COUNT STORs
    (system calls), of round r."""
    f = server.login()
    # The session's first STOR untimed, and the end of the one before done
    # (its depot work settled).
    fsb.timed_stores(f, ['w%d.bin' % r])
    server.b.settled_commands(0.3)
    names = ['r%d-%03d.bin' % (r, i) for i in range(COUNT)]
    _, spent = fsb.timed_stores(f, names, server.b.server_runtime)
    cpu.append(spent / COUNT)
    names = ['t%d-%03d.bin' % (r, i) for i in range(STRACE_COUNT)]
    traced = fsb.traced_calls([server.b.server.pid],
                              lambda: fsb.timed_stores(f, names), server.b.work)
    # Ended without QUIT: nothing is submitted.
    f.close()
    if traced:
        n, j, counts = traced
        calls.append(n / STRACE_COUNT)
        journal.append(j / STRACE_COUNT)
        for name, k in counts.items():
            by.setdefault(name, []).append(k / STRACE_COUNT)


def bench_stor(builds, runs):
    servers = []
    try:
        for build in builds:
            servers.append(Server(build))
        figures = [([], [], [], {}) for _ in servers]
        loads = [fsb.load()]
        for r in range(runs + 1):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for k in order:
                stor_round(servers[k], r, *figures[k])
            if not r:
                for fig in figures:
                    for part in fig[:3]:
                        del part[:]
                    fig[3].clear()
        loads.append(fsb.load())
        print('stor: %d new files of 4 KiB per session, %d traced; %d rounds, ABBA order '
              '(load %s -> %s)' % (COUNT, STRACE_COUNT, runs, loads[0], loads[1]))
        (cpu0, calls0, journal0, by0), (cpu1, calls1, journal1, by1) = figures
        note('CPU per new-file STOR', cpu0, cpu1, 'ms', 1e3, '%.3f')
        if calls0 and calls1:
            note('system calls per new-file STOR', calls0, calls1, '')
            note('  of them the workspace state\'s', journal0, journal1, '')
            names = sorted(set(by0) | set(by1),
                           key=lambda n: -statistics.median(by0.get(n, [0])))
            print('    per STOR, median of the rounds: base | branch')
            for name in names:
                a = statistics.median(by0.get(name, [0]))
                b = statistics.median(by1.get(name, [0]))
                if a >= 0.5 or b >= 0.5:
                    print('      %-16s %5.1f | %5.1f%s' % (name, a, b,
                                                         '' if a == b else '  (%+.1f)' % (b - a)))
        else:
            print('  system calls per new-file STOR: strace is not installed')
    finally:
        for s in servers:
            s.close()


def mirror_once(build, files, block, out, failed):
    """One session's mirror of files in directories of block: the
    server's CPU per STOR of each block, into out."""
    try:
        server = Server(build)
        try:
            f = server.login()
            for d in range(files // block):
                f.voidcmd('MKD m%02d' % d)
                names = ['m%02d/f%05d.bin' % (d, i) for i in range(block)]
                _, spent = fsb.timed_stores(f, names, server.b.server_runtime)
                out.append(spent / block)
            f.close()
        finally:
            server.close()
    except Exception as e:  # reported by the caller, which stops
        failed.append(e)


def bench_mirror(builds, runs, files, block, parallel):
    # Per binary, per round: the CPU per STOR of each block.
    seen = [[None] * runs, [None] * runs]
    loads = [fsb.load()]
    failed = []
    for first in range(0, runs, parallel):
        threads = []
        for r in range(first, min(runs, first + parallel)):
            for k in ((0, 1) if r % 2 == 0 else (1, 0)):
                seen[k][r] = []
                threads.append(threading.Thread(
                    target=mirror_once, args=(builds[k], files, block, seen[k][r], failed)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failed:
            raise failed[0]
        print('  mirror rounds %d-%d of %d done (load %s)'
              % (first + 1, min(runs, first + parallel), runs, fsb.load()))
        sys.stdout.flush()
    loads.append(fsb.load())
    print('mirror: one session stores %d new files of 4 KiB, %d to a directory; %d rounds, '
          '%d at a time, each binary beside the other (load %s -> %s)'
          % (files, block, runs, parallel, loads[0], loads[1]))
    for i in range(files // block):
        note('CPU per STOR, files %d-%d' % (i * block + 1, (i + 1) * block),
             [run[i] for run in seen[0]], [run[i] for run in seen[1]], 'ms', 1e3, '%.3f')
    note('CPU per STOR, last block / first',
         [run[-1] / run[0] for run in seen[0]], [run[-1] / run[0] for run in seen[1]], '', 1.0,
         '%.2f')


def whole_sessions(server, names):
    """One session per name, one after another: login, STOR of the name,
    QUIT, and the session's submit done."""
    for name in names:
        f = server.login()
        fsb.timed_stores(f, [name])
        f.quit()
        server.b.settled_commands(0.3)


def session_round(server, r, cpu, calls, journal):
    names = ['s%d-%03d.bin' % (r, i) for i in range(SESSIONS)]
    before = server.b.server_cpu()
    whole_sessions(server, names)
    cpu.append((server.b.server_cpu() - before) / SESSIONS)
    names = ['u%d-%03d.bin' % (r, i) for i in range(STRACE_SESSIONS)]
    traced = fsb.traced_calls([server.b.server.pid],
                              lambda: whole_sessions(server, names), server.b.work)
    if traced:
        n, j, _ = traced
        calls.append(n / STRACE_SESSIONS)
        journal.append(j / STRACE_SESSIONS)


def bench_session(builds, runs):
    servers = []
    try:
        for build in builds:
            servers.append(Server(build))
        figures = [([], [], []) for _ in servers]
        loads = [fsb.load()]
        for r in range(runs + 1):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for k in order:
                session_round(servers[k], r, *figures[k])
            if not r:
                for fig in figures:
                    for part in fig:
                        del part[:]
        loads.append(fsb.load())
        print('session: %d sessions of one STOR each per round, %d traced; %d rounds, ABBA '
              'order (load %s -> %s)' % (SESSIONS, STRACE_SESSIONS, runs, loads[0], loads[1]))
        (cpu0, calls0, journal0), (cpu1, calls1, journal1) = figures
        note('CPU per session of one STOR', cpu0, cpu1, 'ms', 1e3, '%.2f')
        if calls0 and calls1:
            note('system calls per session of one STOR', calls0, calls1, '')
            note('  of them the workspace state\'s', journal0, journal1, '')
        else:
            print('  system calls per session: strace is not installed')
    finally:
        for s in servers:
            s.close()


def summary():
    print('summary: median [lowest-highest] of each figure, base then branch, the ratio '
          'branch/base')
    for row in SUMMARY:
        print(line(*row))


def main():
    global COUNT
    parser = argparse.ArgumentParser(
        description='System calls and CPU per small STOR of two vqftpd binaries.')
    parser.add_argument('which', nargs='*', default='all', choices=['stor', 'mirror', 'session', 'all'])
    parser.add_argument('--base', required=True, help='build directory (or binary) of reference')
    parser.add_argument('--branch', required=True, help='build directory (or binary) compared')
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--count', type=int, default=COUNT)
    parser.add_argument('--files', type=int, default=FILES)
    parser.add_argument('--block', type=int, default=BLOCK)
    parser.add_argument('--parallel', type=int, default=0,
                        help='mirror rounds at once (default: all of them)')
    args = parser.parse_args()
    which = {args.which} if isinstance(args.which, str) else set(args.which)
    COUNT = args.count
    if args.files < args.block or args.block < 1:
        parser.error('--files must hold at least one --block')
    builds = [build_dir(args.base), build_dir(args.branch)]
    for b in builds:
        if not os.access(os.path.join(b, 'vqftpd'), os.X_OK):
            parser.error('no vqftpd in %s' % b)
    print('base %s\nbranch %s\nload %s' % (builds[0], builds[1], fsb.load()))
    sys.stdout.flush()
    if {'stor', 'all'} & which:
        bench_stor(builds, args.runs)
    if {'mirror', 'all'} & which:
        bench_mirror(builds, args.runs, args.files, args.block, args.parallel or args.runs)
    if {'session', 'all'} & which:
        bench_session(builds, args.runs)
    summary()


if __name__ == '__main__':
    main()
