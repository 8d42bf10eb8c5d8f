"""Uploads killed mid-STOR across processes, in the inetd form (one vqftpd
-i per connection, under systemd-socket-activate --inetd): two connections
of one user each start a STOR, the client or the server process of either
is killed, and the other finishes its upload and quits; new files and
edits (see upload_kills.py). No killed upload may leave a revision, and
every upload told 226 must be one. The cells run side by side; a
full-scale run is tests/stress/upload_kills.py."""

import concurrent.futures
import shutil
import tempfile
import unittest

from upload_kills import TWO_PROCESS_CELLS, run_two_process_cell, two_process_label

KILLS = 4


@unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
class InetdKills(unittest.TestCase):
    def test_a_kill_beside_another_upload_loses_nothing_and_keeps_nothing(self):
        with tempfile.TemporaryDirectory(prefix='ftpkill2-') as tmp, \
                concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = {cell: pool.submit(run_two_process_cell, tmp, *cell, KILLS)
                    for cell in TWO_PROCESS_CELLS}
            for cell, run in runs.items():
                with self.subTest(cell=two_process_label(*cell)):
                    partial, lost, refused, missed = run.result()
                    self.assertEqual(([], [], [], []), (partial, lost, refused, missed),
                                     'of %d kills' % KILLS)


if __name__ == '__main__':
    unittest.main()
