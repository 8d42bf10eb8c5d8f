"""What becomes of an upload that did not end as it should, met by other
sessions and other processes of one workspace: the inetd form (a vqftpd -i
per connection) and standalone servers, run as the tests' user and, when
the tests run as root, as nobody.

- A process killed while it receives an edit, when its record cannot tell
  that it is dead (its pending byte is that of a file another session
  waits to submit), or when its record is gone (the uploads file removed
  before the kill), or both: no submit makes a revision of it, whatever
  else runs meanwhile, and nothing is left opened once the sessions end.
- A session whose undo of one file fails two or three times (the depot
  refuses the revert), and then succeeds or stores the file: another
  process's sessions store and delete that file.
- A process killed once an upload's data is in place (its submit held):
  a later login that drops its record lets the file go (another process's
  DELE is told 250), and a rename by a session that logged in before the
  kill moves the uploaded bytes.

Every bound (BOUND) is a failure's limit: each step waits for a reply, a
process's end or the simulator's word."""

import ftplib
import io
import os
import random
import signal
import unittest

import test_ftp_upload_liveness as live
from ftp_session_env import base_state, head, opened, rev, target_byte

BOUND = live.BOUND
OLD = 'old bytes\n'
# The pending bytes of the server's journal (UploadJournal::PendingBytes).
PENDING_BYTES = 256


def pending_byte(rest):
    """The pending byte (less its base) of a path below the root, as the
    server reckons it (UploadJournal::PendingByteOf)."""
    return (target_byte(rest) - 1) % PENDING_BYTES


def name_by_pending(of, shared):
    """A new file's name whose pending byte is of's (shared) or not."""
    want = pending_byte(of)
    for k in range(100 * PENDING_BYTES):
        name = 'wait%d.bin' % k
        if (pending_byte(name) == want) == shared:
            return name
    raise AssertionError('no name shares a pending byte with ' + of)


def kill_session(case, served, f, other):
    """Kills the process that serves session f (on other_port when other),
    and waits for its end."""
    pid = served.server_of(f, other=other)
    case.assertIsNotNone(pid)
    os.kill(pid, signal.SIGKILL)
    f.close()
    case.assertTrue(served.ended(pid), 'the killed process lives on')


class KilledEditUnknownToItsRecord(live.LivenessCase):
    """W stores a new file and waits for its submit; another process is
    killed while it receives old.bin; M then receives a file (so that a
    submit names the files one by one), and L logs in and ends its
    session, whose submit has decided what it takes (it is held) while M
    still receives. The killed
    upload's record either cannot tell it is dead (its pending byte is
    W's file's) or is gone (the uploads file removed before the kill)."""

    HOWS = ('pending byte shared', 'record removed', 'record removed, pending byte shared')

    def test_never_becomes_a_revision(self):
        self.each(self.check, [(form, user, how)
                               for form in live.forms('inetd', 'two servers')
                               for user in live.users(form == 'inetd')
                               for how in self.HOWS])

    def check(self, form, user, how):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        # L's submit: whatever it decided, it has by then.
        state['faults'] = [{'command': 'submit', 'hold': True}]
        served = live.Served(self, d, state, form, user)
        waiting = name_by_pending('old.bin', 'shared' in how)
        w = served.login()
        told = live.said(lambda: w.storbinary('STOR ' + waiting, io.BytesIO(live.content(waiting))))
        self.assertTrue(told.startswith('226'), told)
        # W's next line: its upload has ended, and the file waits.
        self.assertTrue(live.said(lambda: w.sendcmd('NOOP')).startswith('200'))
        k = served.login(other=True)
        killed = live.Upload(k, 'old.bin')
        self.assertIsNone(killed.refused)
        killed.send(random.randrange(0, live.BLOCKS))
        if 'removed' in how:
            os.remove(served.uploads())
        kill_session(self, served, k, other=True)
        m = served.login()
        receiving = live.Upload(m, 'm.bin')
        self.assertIsNone(receiving.refused)
        receiving.send(1)
        l = served.login()
        live.said(l.quit)
        self.assertEqual('submit', served.env.wait_held(BOUND))
        served.env.release()
        faults = []
        told = receiving.finish()
        if not told.startswith('226'):
            faults.append('m.bin: ' + told)
        for f in (m, w):
            live.said(f.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        got = head(state, '//depot/old.bin')
        if got != ('add', OLD, 1):
            faults.append('old.bin: %r' % (got,))
        for name in (waiting, 'm.bin'):
            if not live.landed(state, name, 1):
                faults.append('lost ' + name)
        if opened(state):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(state)])
        self.assertEqual([], faults)


class RepeatedFailedUndos(live.LivenessCase):
    """S stores the new file x.bin, whose undo the depot refuses, two or
    three times (each a 451), then once more with the depot back: the
    upload is aborted and undone, or stored. S stays logged in while
    another process stores and deletes x.bin."""

    def test_leave_the_file_to_the_others(self):
        self.each(self.check, [(form, user, failed, last)
                               for form in live.forms('inetd', 'two servers')
                               for user in live.users(form == 'inetd')
                               for failed in (2, 3)
                               for last in ('undone', 'stored')])

    def check(self, form, user, failed, last):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        # Each failed upload's two reverts: before its second open, and
        # its undo.
        state['faults'] = [{'command': 'revert', 'file': '//depot/x.bin',
                            'error': 'revert refused: the depot is away', 'times': 2 * failed}]
        served = live.Served(self, d, state, form, user)
        s = served.login()
        for k in range(failed):
            told = live.said(lambda: s.storbinary('STOR x.bin', io.BytesIO(b'try\n')))
            self.assertTrue(told.startswith('451'), 'try %d: %s' % (k, told))
        if last == 'stored':
            told = live.said(lambda: s.storbinary('STOR x.bin', io.BytesIO(b'stored\n')))
            self.assertTrue(told.startswith('226'), told)
            # S's next line: the upload has ended, and the file waits.
            self.assertTrue(live.said(lambda: s.sendcmd('NOOP')).startswith('200'))
        else:
            upload = live.Upload(s, 'x.bin')
            self.assertIsNone(upload.refused)
            upload.send(live.BLOCKS // 2)
            told = live.said(s.abort)
            upload.conn.close()
            # The 426 of the transfer, or the 226 of the ABOR, whichever
            # is left.
            live.said(lambda: s.sendcmd('NOOP'))
            self.assertFalse(told.startswith('---'), told)
        o = served.login(other=True)
        faults = []
        data = live.content('x.bin', 'other')
        told = live.said(lambda: o.storbinary('STOR x.bin', io.BytesIO(data)))
        if not told.startswith('226'):
            faults.append('STOR: ' + told)
        told = live.said(lambda: o.delete('x.bin'))
        if not told.startswith('250'):
            faults.append('DELE: ' + told)
        live.said(o.quit)
        live.said(s.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        if (head(state, '//depot/x.bin') or ('delete',))[0] != 'delete':
            faults.append('x.bin: %r' % (head(state, '//depot/x.bin'),))
        if opened(state):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(state)])
        self.assertEqual([], faults)


class DeadUploadInPlace(live.LivenessCase):
    """A server that submits each upload at once is killed while the
    submit of an upload (of the new new.bin, or of old.bin) is held: its
    226 has gone and its data is in place. Then a later login of another
    process drops the record while a third process deletes the file; or a
    session that logged in before the kill renames it."""

    def test_is_kept_and_let_go(self):
        self.each(self.check, [(user, name, what)
                               for user in live.users()
                               for name in ('new.bin', 'old.bin')
                               for what in ('login drops it', 'rename moves it')])

    def check(self, user, name, what):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        state['faults'] = [{'command': 'submit', 'hold': True}]
        served = live.Served(self, d, state, 'one server', user)
        env = served.env
        if what == 'rename moves it':
            s = served.login()
        proc, port, _, _ = env.start_server('killed', ('-O', 'submitatonce'))
        served.servers.append(proc)
        k = ftplib.FTP()
        self.addCleanup(k.close)
        k.connect('127.0.0.1', port, timeout=BOUND)
        k.login('ann', 'ann-pass')
        data = live.content(name, 'uploaded')
        told = live.said(lambda: k.storbinary('STOR ' + name, io.BytesIO(data)))
        self.assertTrue(told.startswith('226'), told)
        self.assertEqual('submit', env.wait_held(BOUND))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=BOUND)
        k.close()
        env.release()
        faults = []
        if what == 'login drops it':
            later = served.login()
            third, third_port, _, _ = env.start_server('third')
            served.servers.append(third)
            t = ftplib.FTP()
            self.addCleanup(t.close)
            t.connect('127.0.0.1', third_port, timeout=BOUND)
            t.login('ann', 'ann-pass')
            told = live.said(lambda: t.delete(name))
            if not told.startswith('250'):
                faults.append('DELE: ' + told)
            ends = (t, later)
        else:
            told = live.said(lambda: s.sendcmd('RNFR ' + name))
            if told.startswith('350'):
                told = live.said(lambda: s.sendcmd('RNTO moved-' + name))
            if not told.startswith('250'):
                faults.append('rename: ' + told)
            ends = (s,)
        for f in ends:
            live.said(f.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        if (head(state, '//depot/' + name) or ('delete',))[0] != 'delete':
            faults.append('%s: %r' % (name, head(state, '//depot/' + name)[:1]))
        if what == 'rename moves it':
            moved = head(state, '//depot/moved-' + name)
            if moved is None or moved[1] != data.decode():
                faults.append('moved-%s: %r' % (name, moved and (moved[0], moved[1][:20])))
        if opened(state):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(state)])
        self.assertEqual([], faults)


if __name__ == '__main__':
    unittest.main()
