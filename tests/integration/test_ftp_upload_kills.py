"""Clients killed mid-upload, against the real vqftpd and the depot
simulator: a new and an existing file, in passive and active mode, with no
line, one line and a hundred lines sent on the control connection during
the upload. A killed client's kernel ends both its connections, the data
connection as cleanly as a finished upload; the depot must still hold each
file as it was before (see upload_kills.py). The cells run side by side; a
full-scale run under load is tests/stress/upload_kills.py."""

import concurrent.futures
import tempfile
import unittest

from upload_kills import CELLS, cell_label, run_cell

KILLS = 20
# Clients killed side by side in each cell, KILLS / CLIENTS each in turn.
CLIENTS = 2


class UploadKills(unittest.TestCase):
    def test_no_killed_upload_leaves_a_revision(self):
        with tempfile.TemporaryDirectory(prefix='ftpkill-') as tmp, \
                concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = {cell: pool.submit(run_cell, tmp, *cell, KILLS // CLIENTS, CLIENTS)
                    for cell in CELLS}
            for cell, run in runs.items():
                with self.subTest(cell=cell_label(*cell)):
                    changed = run.result()
                    self.assertEqual(changed, [], '%d of %d kills left a revision'
                                     % (len(changed), KILLS))


if __name__ == '__main__':
    unittest.main()
