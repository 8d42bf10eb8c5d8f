"""A file told stored (226) that waits for its session's submit keeps the
hold that keeps other sessions from undoing its open on the word of a
stale record, whatever the session does with that file next:

- stores it again while another process receives it (refused 450, busy),
  and that other upload is then aborted;
- stores it again and the depot refuses the open (450);
- after a first upload whose undo the depot refused (its record kept to
  undo), stores it again and is told 226.

Then a copy of the uploads file taken while that file's first record
stood (a backup restored with cp) is put back, and a session of another
process logs in (its login undoes what it takes for dead): the file is
still opened for add, with the bytes of its 226. The inetd form and two
standalone servers, as the tests' user and, when the tests run as root,
as nobody.

Every bound (BOUND) is a failure's limit: each step waits for a reply, a
process's end or the simulator's word."""

import io
import json
import os
import signal
import unittest

import test_ftp_upload_liveness as live
from ftp_session_env import base_state, wait_for

BOUND = live.BOUND
NAME = 'x.bin'


def put_back(path, data):
    """Writes data over the file at path, as cp does (same file, same owner)."""
    with open(path, 'r+b') as f:
        f.write(data)
        f.truncate()


class WaitingFilesHold(live.LivenessCase):
    HOWS = ('stored while busy', 'open refused', 'stored after a kept record')

    def test_outlasts_the_sessions_later_uploads_of_it(self):
        self.each(self.check, [(how, form, user)
                               for how in self.HOWS
                               for form in live.forms('inetd', 'two servers')
                               for user in live.users(form == 'inetd')])

    def check(self, how, form, user):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        depot_file = '//depot/' + NAME
        if how == 'open refused':
            # The two locks of the first upload (its open, and its open
            # again) go through; the next is refused.
            state['faults'] = [{'command': 'lock', 'file': depot_file, 'after': 2, 'times': 1,
                                'error': 'lock refused: the depot is away'}]
        elif how == 'stored after a kept record':
            # The first upload's two reverts (before its second open, and
            # its undo) are refused.
            state['faults'] = [{'command': 'revert', 'file': depot_file, 'times': 2,
                                'error': 'revert refused: the depot is away'}]
        served = live.Served(self, d, state, form, user)
        a = served.login()
        data = live.content(NAME, 'stored')
        if how == 'stored after a kept record':
            told = live.said(lambda: a.storbinary('STOR ' + NAME, io.BytesIO(b'try\n')))
            self.assertTrue(told.startswith('451'), told)
            # A's next line: that upload's undo has ended, its record kept.
            self.assertTrue(live.said(lambda: a.sendcmd('NOOP')).startswith('200'))
            with open(served.uploads(), 'rb') as f:
                copy = f.read()
            told = live.said(lambda: a.storbinary('STOR ' + NAME, io.BytesIO(data)))
            self.assertTrue(told.startswith('226'), told)
        else:
            first = live.Upload(a, NAME, data)
            self.assertIsNone(first.refused)
            with open(served.uploads(), 'rb') as f:
                copy = f.read()
            told = first.finish()
            self.assertTrue(told.startswith('226'), told)
        # A's next line: its upload has ended, and the file waits.
        self.assertTrue(live.said(lambda: a.sendcmd('NOOP')).startswith('200'))
        faults = []
        if how == 'stored while busy':
            b = served.login(other=True)
            other = live.Upload(b, NAME, live.content(NAME, 'other'))
            self.assertIsNone(other.refused)
            other.send(1)
        if how != 'stored after a kept record':
            told = live.said(lambda: a.storbinary('STOR ' + NAME, io.BytesIO(b'refused\n')))
            if not told.startswith('450'):
                faults.append('second STOR: ' + told)
        if how == 'stored while busy':
            live.said(b.abort)
            other.conn.close()
            live.said(lambda: b.sendcmd('NOOP'))
        put_back(served.uploads(), copy)
        c = served.login(other=True)
        self.assertTrue(live.said(lambda: c.sendcmd('NOOP')).startswith('200'))
        # The depot's state now, before any submit.
        dump = served.env.dump_path
        if os.path.exists(dump):
            os.remove(dump)
        os.kill(served.env.sim.pid, signal.SIGUSR1)
        wait_for(lambda: os.path.exists(dump), 'the depot state', BOUND)
        with open(dump, encoding='utf-8') as f:
            now = json.load(f)
        ours = [o for o in now.get('opened', []) if o['depotFile'] == depot_file]
        if [o.get('action') for o in ours] != ['add']:
            faults.append('opened: %r' % ours)
        try:
            with open(os.path.join(served.root, NAME), 'rb') as f:
                local = f.read()
        except FileNotFoundError:
            local = None
        if local != data:
            faults.append('local bytes: %r' % (local and local[:24]))
        for f in [c, a] + ([b] if how == 'stored while busy' else []):
            live.said(f.quit)
        served.stop()
        self.assertEqual([], faults)


if __name__ == '__main__':
    unittest.main()
