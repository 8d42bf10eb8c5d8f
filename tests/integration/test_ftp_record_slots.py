"""The slots of the uploads file, met by the real program.

Two standalone servers over ann's workspace, run as the tests' user and,
when the tests run as root, as nobody. The first receives a.bin and t.bin
(their records in slots 0 and 2 of the uploads file, slot 1 freed by an
upload that ended); a stale record of x.bin lies in slot 3, as a part of
an older copy written back leaves it, once a session of the second
server has logged in. That session stores x.bin: its record goes into the free slot, and the stale one of
x.bin goes, never another session's live record. The first server is then
killed: the next login undoes both of its uploads.

With every slot of the uploads file taken (its records dead ones, written
once the session has logged in), one more upload is refused with 450
naming the file, before anything of it is opened or written, and nothing
is written where no scan of the file reads it; once the file is emptied
again, the next upload is stored."""

import io
import os
import signal
import struct
import unittest

from ftp_session_env import base_state, head, opened
from test_ftp_journal_states import RECORD, record
from test_ftp_upload_liveness import (BLOCKS, BOUND, LivenessCase, Served, Upload, landed, said,
                                      users)

REPEATS = 3
# The slots the server ever reads (UploadJournal::MaxRecords).
MAX_RECORDS = 16384


def records_in(path):
    """(slot, target) of each record the uploads file at path holds."""
    with open(path, 'rb') as f:
        data = f.read()
    out = []
    for slot in range(len(data) // RECORD):
        at = RECORD * (slot + 1)
        if data[at:at + 1] in (b'U', b'P'):
            length = struct.unpack('<I', data[at + 4:at + 8])[0]
            out.append((slot, data[at + 64:at + 64 + length].decode()))
    return out


class ANewRecordBeforeAStaleOne(LivenessCase):
    def test_clears_no_other_sessions_live_record(self):
        self.each(self.check, [(user, k) for user in users() for k in range(REPEATS)])

    def check(self, user, _):
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), 'two servers', user)
        path = lambda name: os.path.join(served.root, name)
        receiving = {}
        for name in ('a.bin', 'b.bin', 't.bin'):
            receiving[name] = Upload(served.login(), name)
            self.assertIsNone(receiving[name].refused, name)
            receiving[name].send(1)
        ended = receiving.pop('b.bin')
        self.assertTrue(ended.finish().startswith('226'))
        # Its end is done once the next command is answered.
        said(lambda: ended.f.voidcmd('NOOP'))
        # Written once the second server's session has logged in (a login
        # drops a dead record whose open is not there).
        q = served.login(other=True)
        uploads = served.uploads()
        with open(uploads, 'r+b') as f:
            f.seek(RECORD * 4)
            f.write(record(path('x.bin').encode()))
        self.assertEqual([(0, path('a.bin')), (2, path('t.bin')), (3, path('x.bin'))],
                         records_in(uploads))
        stored = Upload(q, 'x.bin')
        self.assertIsNone(stored.refused)
        stored.send(1)
        self.assertEqual([(0, path('a.bin')), (1, path('x.bin')), (2, path('t.bin'))],
                         records_in(uploads))
        self.assertTrue(stored.finish().startswith('226'))
        said(q.quit)

        first = served.servers[0]
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=BOUND)
        said(served.login(other=True).quit)
        log = served.log()
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        for name in ('a.bin', 't.bin'):
            self.assertIn('Upload of %s by ann to workspace ftp-ann did not complete; undone.'
                          % path(name), log)
            self.assertIsNone(head(state, '//depot/' + name), name)
        self.assertTrue(landed(state, 'x.bin', 1, stored.data))
        self.assertTrue(landed(state, 'b.bin', 1, ended.data))
        self.assertEqual([], opened(state))



class EverySlotTaken(LivenessCase):
    def test_one_more_upload_is_refused_and_nothing_written_past_them(self):
        self.each(self.check, [(user,) for user in users()])

    def check(self, user):
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), 'one server', user)
        f = served.login()
        # Made by the session's first upload, as the server makes it.
        said(lambda: f.storbinary('STOR first.txt', io.BytesIO(b'first\n')))
        uploads = served.uploads()
        dead = record(os.path.join(served.root, 'gone.bin').encode())
        with open(uploads, 'r+b') as out:
            for slot in range(MAX_RECORDS):
                out.seek(RECORD * (slot + 1))
                out.write(dead)
        size = os.path.getsize(uploads)
        refused = said(lambda: f.storbinary('STOR new.bin', io.BytesIO(b'new\n')))
        self.assertTrue(refused.startswith('450'), refused)
        self.assertIn(uploads, refused)
        self.assertEqual(size, os.path.getsize(uploads))
        self.assertFalse(os.path.exists(os.path.join(served.root, 'new.bin')))
        os.truncate(uploads, RECORD)
        stored = said(lambda: f.storbinary('STOR later.txt', io.BytesIO(b'later\n')))
        self.assertTrue(stored.startswith('226'), stored)
        said(f.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertIsNone(head(state, '//depot/new.bin'))
        self.assertEqual(('add', 'later\n', 1), head(state, '//depot/later.txt'))
        self.assertEqual([], opened(state))


if __name__ == '__main__':
    unittest.main()
