"""An uploads file that the server cannot read is not taken for one without
records. ann's workspace has x.bin opened for add, its bytes in place and
its record unplaced (as an upload killed between placing its data and
marking its record leaves it: never told 226). While a session that stored
y.bin is logged in, the uploads file is moved over by a copy open to
others, which the server refuses to read. At that session's end x.bin
does not become a revision. The server runs as the tests' user and, when
the tests run as root, as nobody."""

import io
import os
import shutil
import unittest

from ftp_session_env import base_state, head, opened
from test_ftp_journal_states import RECORD, record
from test_ftp_upload_liveness import LivenessCase, Served, said, users


class AnUnreadUploadsFile(LivenessCase):
    def test_leaves_an_unplaced_file_out_of_the_submit(self):
        self.each(self.check, [(user,) for user in users()])

    def check(self, user):
        d = self.fresh()
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        state = base_state(ws)
        state['opened'] = [{'depotFile': '//depot/x.bin', 'client': 'ftp-ann', 'user': 'ann',
                            'action': 'add', 'change': 'default', 'type': 'binary', 'rev': 0,
                            'locked': True}]
        os.makedirs(root)
        with open(os.path.join(root, 'x.bin'), 'wb') as f:
            f.write(b'never told 226\n')
        served = Served(self, d, state, 'one server', user)
        f = served.login()
        stored = said(lambda: f.storbinary('STOR y.bin', io.BytesIO(b'y\n')))
        self.assertTrue(stored.startswith('226'), stored)
        # The upload's end is done once the next command is answered.
        said(lambda: f.voidcmd('NOOP'))
        uploads = served.uploads()
        with open(uploads, 'r+b') as out:
            out.seek(RECORD * 2)
            out.write(record(os.path.join(root, 'x.bin').encode()))
        loosened = uploads + '.copy'
        shutil.copy2(uploads, loosened)
        os.chmod(loosened, 0o644)
        os.replace(loosened, uploads)
        said(f.quit)
        self.assertEqual(0, served.env.stop_server())
        log = served.log()
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertIsNone(head(state, '//depot/x.bin'))
        self.assertIn('//depot/x.bin', [o['depotFile'] for o in opened(state)])
        self.assertIn(uploads, log)


if __name__ == '__main__':
    unittest.main()
