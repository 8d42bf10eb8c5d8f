"""A file told stored (226) or deleted (250) waits for its session's submit;
another process of the same user stores it again, and that process is
killed inside the one step of its upload that takes away the open it found:

- over a new file told stored, its data placed, between the revert of the
  add and the add made again (which lets the depot take the file's type
  from its bytes);
- over a delete told, between the revert of the delete and its own open.

The simulator holds the revert until the kill; then the revert runs, and
nothing after it. The next session's login, or the waiting session's own
submit, puts back what the killed upload took: the depot's revision is the
first step's. In the inetd form and with two servers, as the tests' user
and, when the tests run as root, as nobody."""

import io
import os
import select
import signal
import socket
import unittest

import test_ftp_upload_liveness as live
from ftp_session_env import base_state, head, opened
from test_ftp_cut_reuploads import reset, stopped_faults

BOUND = live.BOUND

# The first step, its file, what the depot's head then is (action,
# revisions), and the revert the kill cuts after (how many of the file's
# reverts run before it).
FIRST = {
    'new file': ('STOR', 'new.bin', 'add', 1, 1),
    'delete': ('DELE', 'readme.txt', 'delete', 2, 0),
}


class KilledWithin(live.LivenessCase):
    def killed_within(self, first, form, user):
        """The first step told by session A, and another process's upload
        of its file killed within the held revert, which has then run:
        answers (the servers, A, the first step's data)."""
        verb, name, _, _, after = FIRST[first]
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': 'revert', 'file': '//depot/' + name, 'hold': True,
                            'tell': True, 'after': after}]
        served = live.Served(self, d, state, form, user)
        a = served.login()
        data = live.content(name, 'first')
        if verb == 'STOR':
            told = live.said(lambda: a.storbinary('STOR ' + name, io.BytesIO(data)))
            self.assertTrue(told.startswith('226'), told)
        else:
            told = live.said(lambda: a.delete(name))
            self.assertTrue(told.startswith('250'), told)
        self.assertTrue(live.said(lambda: a.sendcmd('NOOP')).startswith('200'))
        s = served.login(other=True)
        s.voidcmd('TYPE I')
        conn = socket.create_connection(s.makepasv(), timeout=BOUND)
        s.putcmd('STOR ' + name)
        if verb == 'STOR':
            # Its data whole: the revert comes once it is placed.
            conn.sendall(live.content(name, 'second'))
        conn.close()
        self.assertEqual('revert', served.env.wait_held())
        pid = served.server_of(s, other=True)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(served.ended(pid), 'the killed process lives on')
        s.close()
        served.env.release()
        self.assertEqual('revert', served.env.wait_ran())
        return served, a, data


class KillWithinTheReupload(KilledWithin):
    def test_the_first_steps_revision_stands(self):
        self.each(self.check, [(first, then, form, user)
                               for first in FIRST
                               for then in ('the submit', 'a login')
                               for form in live.forms('inetd', 'two servers')
                               for user in live.users(form == 'inetd')])

    def check(self, first, then, form, user):
        verb, name, action, revisions, after = FIRST[first]
        served, a, data = self.killed_within(first, form, user)
        if then == 'a login':
            n = served.login()
            self.assertTrue(live.said(lambda: n.sendcmd('NOOP')).startswith('200'))
            live.said(n.quit)
        live.said(a.quit)
        self.assertEqual([], stopped_faults(served, name, action, revisions, data))



class AStaleCopyDeletesNothingSubmitted(KilledWithin):
    """The same kill within the revert of a delete; a copy of the uploads
    file is taken then. The waiting session's submit makes the delete;
    another session stores the file anew (a new revision). The copy is put
    back (a backup restored) once that session has ended, and a session logs in: its record names the
    revision the delete was of, not the head, and the new revision stands."""

    def test_the_first_steps_revision_stands(self):
        # (A process a connection: its end is the session's.)
        self.each(self.check, [('inetd', user) for user in live.users(True)])

    def check(self, form, user):
        served, a, _ = self.killed_within('delete', form, user)
        with open(served.uploads(), 'rb') as f:
            copy = f.read()

        live.said(a.quit)
        again = served.login()
        data = b'stored again\n'
        told = live.said(lambda: again.storbinary('STOR readme.txt', io.BytesIO(data)))
        self.assertTrue(told.startswith('226'), told)
        pid = served.server_of(again)
        live.said(again.quit)
        # Its session's end has cleared what it recorded.
        self.assertTrue(served.ended(pid), 'the session lives on')
        with open(served.uploads(), 'r+b') as f:
            f.write(copy)
        n = served.login()
        self.assertTrue(live.said(lambda: n.sendcmd('NOOP')).startswith('200'))
        live.said(n.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        got = head(state, '//depot/readme.txt')
        self.assertEqual(('add', data.decode(), 3), got and (got[0], got[1], got[2]))



class AnUndoneReuploadOverAnOpenWithoutItsFile(live.LivenessCase):
    """A stores readme.txt (226, an edit that waits); its local file is
    removed (an operator's cleanup); A stores it again and is cut once the
    data is placed (it resets its control connection on the 226). The undo
    puts back what was there, which is nothing: the depot never gets the
    cut upload's bytes."""

    def test_the_cut_bytes_never_land(self):
        self.each(self.check, [(form, user)
                               for form in live.forms('inetd', 'one server')
                               for user in live.users(form == 'inetd')])

    def check(self, form, user):
        d = self.fresh()
        served = live.Served(self, d, base_state(os.path.join(d, 'ws')), form, user)
        a = served.login()
        told = live.said(lambda: a.storbinary('STOR readme.txt',
                                              io.BytesIO(live.content('readme.txt', 'first'))))
        self.assertTrue(told.startswith('226'), told)
        self.assertTrue(live.said(lambda: a.sendcmd('NOOP')).startswith('200'))
        os.unlink(os.path.join(served.root, 'readme.txt'))
        second = live.Upload(a, 'readme.txt', live.content('readme.txt', 'second'))
        self.assertIsNone(second.refused)
        second.send(live.BLOCKS)
        second.conn.close()
        self.assertTrue(select.select([a.sock], [], [], BOUND)[0], 'no reply to the upload')
        reset(a.sock)
        a.sock = a.file = None
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        got = head(state, '//depot/readme.txt')
        self.assertNotEqual(live.content('readme.txt', 'second').decode(), got and got[1])
        left = [os.path.join(here, n) for here, _, names in os.walk(served.root)
                for n in names if '.vqftpd@' in n]
        self.assertEqual([], left)


if __name__ == '__main__':
    unittest.main()
