#!/usr/bin/env python3
"""Uploads killed mid-STOR at full scale, under parallel load, against the
real vqftpd and the depot simulator, every cell at once:

- the one-process cells of the kill table
  (tests/integration/test_ftp_upload_kills.py: a new and an existing file,
  passive and active mode, 0, 1 and 100 lines sent during the upload), each
  with several clients killed side by side; per cell, how many kills left
  the depot file changed (a partial revision);
- the two-process cells, in the inetd form (systemd-socket-activate
  --inetd, one vqftpd -i per connection): two connections of one user each
  start a STOR, the client or the server process of either connection is
  killed mid-upload, and the other finishes its upload and quits; new files
  and edits. Per cell: partial revisions (the killed upload changed the
  depot file), uploads told 226 lost (no revision holds the finished
  upload's bytes), and beside them the finished uploads that were refused
  or failed and the rounds whose kill missed (the connection never reached
  its data, or its process was not found).

Exits 1 when any kill left a partial revision or lost an upload told 226,
or missed.
Run by hand, not by the test command:

    tests/stress/upload_kills.py [--build build/normal] [--kills 200]
                                 [--inetd-kills 200] [--clients 4]
                                 [--cells all|one|inetd] [--user nobody]
                                 [--seed N]

--kills is per one-process cell (each of --clients clients is killed
kills/clients times), --inetd-kills per two-process cell (one kill a
round). --user runs every server as that user (the tests' unprivileged
user, as the systemd unit runs it; the script must then run as root)."""

import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'integration'))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=os.path.join(HERE, '..', '..', 'build', 'normal'))
    parser.add_argument('--kills', type=int, default=200)
    parser.add_argument('--inetd-kills', type=int, default=200)
    parser.add_argument('--clients', type=int, default=4)
    parser.add_argument('--cells', choices=('all', 'one', 'inetd'), default='all')
    parser.add_argument('--user', default=None)
    parser.add_argument('--seed', type=int, default=None)
    args = parser.parse_args()
    os.environ['VQ_BINARY_DIR'] = os.path.abspath(args.build)
    from upload_kills import (CELLS, TWO_PROCESS_CELLS, cell_label, run_cell,
                              run_two_process_cell, two_process_label)

    if args.cells != 'one' and not shutil.which('systemd-socket-activate'):
        parser.error('the two-process cells need systemd-socket-activate')
    if args.user and os.geteuid() != 0:
        parser.error('--user needs root')
    per_client = max(1, args.kills // args.clients)
    kills = per_client * args.clients
    one = CELLS if args.cells != 'inetd' else []
    two = TWO_PROCESS_CELLS if args.cells != 'one' else []
    start = time.monotonic()
    failed = 0
    with tempfile.TemporaryDirectory(prefix='ftpkill-stress-') as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=len(one) + len(two)) as pool:
        seed = (lambda i: None) if args.seed is None else (lambda i: args.seed + i)
        runs = {cell: pool.submit(run_cell, tmp, *cell, per_client, args.clients, seed(i),
                                  args.user)
                for i, cell in enumerate(one)}
        two_runs = {cell: pool.submit(run_two_process_cell, tmp, *cell, args.inetd_kills,
                                      seed(len(one) + i), args.user)
                    for i, cell in enumerate(two)}
        for cell, run in runs.items():
            changed = run.result()
            failed += len(changed)
            print('%-58s %3d of %d kills left a revision' % (cell_label(*cell),
                                                             len(changed), kills))
        for cell, run in two_runs.items():
            partial, lost, refused, missed = run.result()
            failed += len(partial) + len(lost) + len(missed)
            print('%-58s of %d kills: %d partial revisions, %d told 226 lost, '
                  '%d refused or failed, %d missed' % (
                      two_process_label(*cell), args.inetd_kills, len(partial),
                      len(lost), len(refused), len(missed)))
            for what, names in (('partial', partial), ('lost', lost), ('refused', refused)):
                for name in names[:3]:
                    print('    %s: %s' % (what, name))
    print('%.0f s%s' % (time.monotonic() - start,
                        ', servers as %s' % args.user if args.user else ''))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
