#!/usr/bin/env python3
"""Clients killed mid-upload at full scale, under parallel load: the cells
of the kill table (tests/integration/test_ftp_upload_kills.py: a new and an
existing file, passive and active mode, 0, 1 and 100 lines sent during the
upload), every cell at once, each with several clients killed side by side,
against the real vqftpd and the depot simulator. Prints, per cell, how many
kills left the depot file changed (a partial revision), and exits 1 when
any did. Run by hand, not by the test command:

    tests/stress/upload_kills.py [--build build/normal] [--kills 200]
                                 [--clients 4] [--seed N]

--kills is per cell (each of --clients clients is killed kills/clients
times)."""

import argparse
import concurrent.futures
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'integration'))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=os.path.join(HERE, '..', '..', 'build', 'normal'))
    parser.add_argument('--kills', type=int, default=200)
    parser.add_argument('--clients', type=int, default=4)
    parser.add_argument('--seed', type=int, default=None)
    args = parser.parse_args()
    os.environ['VQ_BINARY_DIR'] = os.path.abspath(args.build)
    from upload_kills import CELLS, cell_label, run_cell

    per_client = max(1, args.kills // args.clients)
    kills = per_client * args.clients
    start = time.monotonic()
    failed = 0
    with tempfile.TemporaryDirectory(prefix='ftpkill-stress-') as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=len(CELLS)) as pool:
        runs = {cell: pool.submit(run_cell, tmp, *cell, per_client, args.clients,
                                  None if args.seed is None else args.seed + i)
                for i, cell in enumerate(CELLS)}
        for cell, run in runs.items():
            changed = run.result()
            failed += len(changed)
            print('%-36s %3d of %d kills left a revision' % (cell_label(*cell),
                                                             len(changed), kills))
    print('%.0f s' % (time.monotonic() - start))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
