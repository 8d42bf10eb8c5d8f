"""A file told stored (226) or deleted (250) that waits for its session's
submit, then stored again and that second upload cut: by ABOR, by a reset
of its data connection, by the window's verdict (the client resets its
control connection on the 226), by the server's stop, or by a kill of
the second upload's process (then undone by the first session's submit,
or by another session's login). The second upload comes from the same
session or from another process of the same user, in the inetd form (a
vqftpd -i per connection) and with standalone servers, run as the tests'
user and, when the tests run as root, as nobody. Whatever cut it, once
the sessions have ended (after a stop, those of the next server) the
depot's revision is the first step's: the bytes its 226 placed, or the
delete (the second upload's, when nothing cut it), and nothing the uploads
kept on their way is left in the workspace.

Every bound (BOUND) is a failure's limit: each step waits for a reply, a
process's end or the simulator's word."""

import io
import os
import select
import signal
import socket
import struct
import unittest

import test_ftp_upload_liveness as live
from ftp_session_env import base_state, head, opened

BOUND = live.BOUND
OLD = 'hello\n'

# What the first step does, to which file, and what the depot's head of it
# then is once the sessions have ended (action, revisions).
FIRST = {
    'new file': ('STOR', 'new.bin', 'add', 1),
    'edit': ('STOR', 'readme.txt', 'edit', 2),
    'delete': ('DELE', 'readme.txt', 'delete', 2),
}


def reset(sock):
    """Closes sock with a reset (an abortive close, SO_LINGER 0)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


def stopped_faults(served, name, action, revisions, data):
    """Stops served and answers what is wrong with the depot and the
    workspace then: name not at its revisions-th revision (deleted, for a
    delete; else with data), anything left opened, anything an upload kept
    on its way left in the workspace."""
    state, stuck = served.stop()
    faults = ['did not stop: ' + x for x in stuck]
    got = head(state, '//depot/' + name)
    if action == 'delete':
        if got is None or got[0] != 'delete' or got[2] != revisions:
            faults.append('%s: %r' % (name, got and got[:1] + got[2:]))
    elif not live.landed(state, name, revisions, data):
        faults.append('%s: %r' % (name, got and (got[0], got[1][:24], got[2])))
    if opened(state):
        faults.append('left opened: %r' % [o['depotFile'] for o in opened(state)])
    for here, _, names in os.walk(served.root):
        faults += [os.path.join(here, n) for n in names if '.vqftpd@' in n]
    return faults


class CutReupload(live.LivenessCase):
    def test_the_first_steps_revision_stands(self):
        cells = []
        for first in FIRST:
            for whose in ('same session', 'other process'):
                cuts = ('none', 'abor', 'data reset', 'window') + (
                    ('kill', 'kill, then a login') if whose == 'other process' else ('stop',))
                for cut in cuts:
                    # (The inetd form's processes ignore a stop.)
                    for form in live.forms(*(('server',) if cut == 'stop' else
                                             ('inetd', 'server'))):
                        for user in live.users(form == 'inetd'):
                            cells.append((first, whose, cut, form, user))
        self.each(self.check, cells)

    def check(self, first, whose, cut, form, user):
        verb, name, action, revisions = FIRST[first]
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        if form == 'server':
            form = 'two servers' if whose == 'other process' else 'one server'
        # A stop cuts the running upload at once.
        served = live.Served(self, d, state, form, user,
                             env={'VQFTPSTOPWAIT': '0'} if cut == 'stop' else None)
        a = served.login()
        data = live.content(name, 'first')
        if verb == 'STOR':
            told = live.said(lambda: a.storbinary('STOR ' + name, io.BytesIO(data)))
            self.assertTrue(told.startswith('226'), told)
        else:
            told = live.said(lambda: a.delete(name))
            self.assertTrue(told.startswith('250'), told)
        # A's next line: its step has ended, and the file waits.
        self.assertTrue(live.said(lambda: a.sendcmd('NOOP')).startswith('200'))
        other = whose == 'other process'
        s = served.login(other=True) if other else a
        faults = []
        second = live.Upload(s, name, live.content(name, 'second'))
        self.assertIsNone(second.refused)
        if cut == 'none':
            # Not cut: its 226 is what the depot gets.
            told = second.finish()
            if not told.startswith('226'):
                faults.append('second upload told ' + told)
            action, revisions = ('add', 1) if first == 'new file' else ('edit', 2)
            data = second.data
        elif cut == 'abor':
            second.send(live.BLOCKS // 2)
            live.said(s.abort)
            second.conn.close()
            # The 426 of the transfer, or the 226 of the ABOR, whichever
            # is left.
            live.said(lambda: s.sendcmd('NOOP'))
        elif cut == 'data reset':
            second.send(live.BLOCKS // 2)
            reset(second.conn)
            told = live.said(s.voidresp)
            if told.startswith('226'):
                faults.append('reset upload told ' + told)
        elif cut == 'window':
            second.send(live.BLOCKS)
            second.conn.close()
            # The 226 has come (unread): the client resets at once.
            if not select.select([s.sock], [], [], BOUND)[0]:
                faults.append('no reply to the whole upload')
            reset(s.sock)
            s.sock = None
            s.file = None
        elif cut == 'stop':
            second.send(live.BLOCKS // 2)
            served.env.server.send_signal(signal.SIGTERM)
            told = live.said(s.voidresp)
            if not told.startswith('426'):
                faults.append('cut upload told ' + told)
            served.env.server.wait(timeout=BOUND)
            second.conn.close()
            s.close()
            # The next server's session submits what waits.
            served.env.restart_server()
            served.servers = [served.env.server]
            served.port = served.other_port = served.env.port
            a = served.login()
        else:
            second.send(live.BLOCKS // 2)
            pid = served.server_of(s, other=True)
            self.assertIsNotNone(pid)
            os.kill(pid, signal.SIGKILL)
            s.close()
            self.assertTrue(served.ended(pid), 'the killed process lives on')
            if cut == 'kill, then a login':
                # Its login undoes what it finds dead, before A's submit.
                n = served.login()
                self.assertTrue(live.said(lambda: n.sendcmd('NOOP')).startswith('200'))
                live.said(n.quit)
        for f in ([s] if other else []) + [a]:
            if f.sock is not None:
                live.said(f.quit)
        faults += stopped_faults(served, name, action, revisions, data)
        self.assertEqual([], faults)


if __name__ == '__main__':
    unittest.main()
