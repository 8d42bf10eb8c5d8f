"""Uploads of one workspace met by another process of the same user: two
vqftpd on one root base, and the inetd form (one vqftpd -i per connection,
under systemd-socket-activate --inetd). A rename or a STOR of a file that
another process is receiving is answered 450 and changes nothing; a server
killed mid-upload leaves a record that the next login or session end undoes
and clears, whatever other sessions do in between; one killed once the data
is in place keeps the upload; and a record left behind never undoes what a
live session has since done to the file (a DELE told 250). Each case reads
the simulator's dump afterwards."""

import io
import os
import shutil
import signal
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, answer, base_state, child_pids, ftp_login, head,
                             opened, rev, start_socket_activated, state_dir, uploads_file,
                             wait_for)
from test_ftp_journal_states import RECORD, record

OLD = 'old bytes\n'
PART = b'first part of the upload\n' * 400
REST = b'rest of the upload\n' * 400
# Each race is run this many times in one case.
REPEATS = 5
BUSY = 'another session of this workspace is uploading it'


def journal_targets(path):
    """The targets the journal at path holds a record of (see UploadJournal.cc)."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for at in range(RECORD, len(data), RECORD):
        if data[at:at + 1] in (b'U', b'P'):
            length = int.from_bytes(data[at + 4:at + 8], 'little')
            out.append(data[at + 64:at + 64 + length].decode(errors='replace'))
    return out


def place(name):
    """The directory that holds name alone."""
    return 'd-' + name[:-4]


class Case(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpother-')
        self.addCleanup(tmp.cleanup)
        self.use_dir(tmp.name)

    def use_dir(self, path):
        self.dir = path
        self.ws = os.path.join(self.dir, 'ws')
        self.root = os.path.join(self.ws, 'ann')
        self.journal = uploads_file(self.root)

    def next_dir(self):
        """A directory of its own for one sub-case."""
        self.use_dir(tempfile.mkdtemp(dir=self.dir))

    def start(self, state):
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        return env

    def second_server(self, env, name='second', server_args=()):
        """Another vqftpd on the same root base; ended with the test."""
        proc, port, log, _ = env.start_server(name, server_args)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, port, log

    def inetd(self, env):
        activator, port = start_socket_activated(env.env, env.sim_port, self.dir,
                                                 os.path.join(self.dir, 'inetd.log'), case=self)
        return activator, port

    def start_upload(self, port, name, data=PART, f=None):
        """A session (f, or a new one) that has begun receiving name (its
        150 came) and has been sent data; answers the session and its data
        connection."""
        f = f or ftp_login(self, port)
        f.voidcmd('TYPE I')
        conn = f.transfercmd('STOR ' + name)
        self.addCleanup(conn.close)
        conn.sendall(data)
        return f, conn


class WhatAnotherProcessReceives(Case):
    """Each intrusion on a file that a session of another process is
    receiving: RNFR/RNTO of the file and of its directory, and a STOR of it."""

    INTRUSIONS = ('rename file', 'rename directory', 'store')

    def intrude(self, f, what, name):
        where = place(name)
        if what == 'store':
            return answer(lambda: f.storbinary('STOR %s/%s' % (where, name),
                                               io.BytesIO(b'other\n')))
        source, target = (('%s/%s' % (where, name), '%s/moved-%s' % (where, name))
                          if what == 'rename file' else (where, where + '-moved'))
        rnfr = answer(lambda: f.sendcmd('RNFR ' + source))
        self.assertEqual('350', rnfr[0], rnfr[1])
        return answer(lambda: f.sendcmd('RNTO ' + target))

    def run_form(self, form):
        state = base_state(self.ws)
        names = ['%s%d-%s.bin' % (kind, k, what.split()[-1]) for kind in ('new', 'old')
                 for what in self.INTRUSIONS for k in range(REPEATS)]
        for name in names:
            # A directory of its own, which the depot knows of.
            state['files']['//depot/%s/keep.txt' % place(name)] = [rev('keep\n')]
            if name.startswith('old'):
                state['files']['//depot/%s/%s' % (place(name), name)] = [
                    rev(OLD, ftype='binary')]
        env = self.start(state)
        if form == 'two servers':
            receiving_port = env.port
            _, other_port, _ = self.second_server(env)
        else:
            activator, receiving_port = self.inetd(env)
            other_port = receiving_port
        other = ftp_login(self, other_port)
        replies = []
        for name in names:
            what = next(w for w in self.INTRUSIONS if name.endswith(w.split()[-1] + '.bin'))
            f, conn = self.start_upload(receiving_port, '%s/%s' % (place(name), name))
            replies.append((name, self.intrude(other, what, name)))
            conn.sendall(REST)
            conn.close()
            replies.append((name, answer(f.voidresp)))
            f.quit()
        other.quit()
        if form == 'inetd':
            # Every connection's process has ended: its session end is done.
            wait_for(lambda: not child_pids(activator.pid), "the sessions' end")
        state = env.stop()
        return names, replies, state

    def test_is_answered_busy_and_the_upload_lands(self):
        forms = ['two servers']
        if shutil.which('systemd-socket-activate'):
            forms.append('inetd')
        for form in forms:
            with self.subTest(form=form):
                self.next_dir()
                names, replies, state = self.run_form(form)
                # Per kind of file and intrusion: those not refused busy, not
                # told 226, not kept whole, and those that moved anything.
                faults = {}
                for i, name in enumerate(names):
                    intrusion, completion = replies[2 * i][1], replies[2 * i + 1][1]
                    kind = name[:3] + ' ' + name.rsplit('-', 1)[1][:-4]
                    where = '//depot/' + place(name)
                    landed = head(state, '%s/%s' % (where, name)) == (
                        ('add', (PART + REST).decode(), 1) if name.startswith('new')
                        else ('edit', (PART + REST).decode(), 2))
                    moved = any(p.startswith(('%s/moved-' % where, where + '-moved/'))
                                for p in state['files'])
                    for fault, shown in (('not busy', intrusion[0] != '450' or
                                          BUSY not in intrusion[1]),
                                         ('not 226', completion[0] != '226'),
                                         ('not kept', not landed), ('moved', moved)):
                        if shown:
                            faults.setdefault(kind, {}).setdefault(fault, 0)
                            faults[kind][fault] += 1
                self.assertEqual({}, faults, '%s, %d of each kind' % (form, REPEATS))
                self.assertEqual([], opened(state))


class ServerKilledMidUpload(Case):
    """The server process of one session is killed while it receives a file;
    ann's sessions in another process go on."""

    def kill_mid_upload(self, env, name):
        proc, port, _ = self.second_server(env, 'killed')
        _, conn = self.start_upload(port, name)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=TIMEOUT)
        conn.close()

    def test_a_cut_edit_is_undone_and_its_record_cleared_by_the_other_session_end(self):
        state = base_state(self.ws)
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        env = self.start(state)
        # Logged in before the kill: this login has nothing to undo.
        staying = ftp_login(self, env.port)
        self.kill_mid_upload(env, 'old.bin')
        staying.storbinary('STOR stayed.bin', io.BytesIO(b'stayed\n'))
        staying.quit()
        env.stop_server()
        self.assertEqual([], journal_targets(self.journal))
        self.assertEqual([], [n for n in os.listdir(self.root) if '.vqftpd@' in n])
        # A later DELE stands: no login and no session end undoes it.
        env.restart_server()
        deleting = ftp_login(self, env.port)
        self.assertTrue(deleting.delete('old.bin').startswith('250'))
        ftp_login(self, env.port).quit()
        deleting.quit()
        state = env.stop()
        deleted = head(state, '//depot/old.bin')
        self.assertEqual(('delete', 2), (deleted[0], deleted[2]))
        self.assertEqual(('add', 'stayed\n', 1), head(state, '//depot/stayed.bin'))
        self.assertEqual([], opened(state))
        self.assertNotIn('not opened', env.server_text())

    def test_a_delete_of_the_cut_file_by_a_session_of_before_the_kill_stands(self):
        # The DELE reverts the cut edit's open and opens the file for delete
        # while the record is left; a later login, or the deleting session's
        # own end, then meets the record.
        for ender in ('a later login', 'its own session end'):
            with self.subTest(ender=ender):
                self.next_dir()
                state = base_state(self.ws)
                state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
                env = self.start(state)
                deleting = ftp_login(self, env.port)
                self.kill_mid_upload(env, 'old.bin')
                self.assertTrue(deleting.delete('old.bin').startswith('250'))
                if ender == 'a later login':
                    ftp_login(self, env.port).quit()
                deleting.quit()
                state = env.stop()
                deleted = head(state, '//depot/old.bin')
                self.assertEqual(('delete', 2), (deleted[0], deleted[2]))
                self.assertEqual([], opened(state))
                self.assertEqual([], journal_targets(self.journal))

    def test_is_undone_at_the_next_login_though_another_upload_began_in_between(self):
        for name in ('cut.bin', 'old.bin'):
            with self.subTest(name=name):
                self.next_dir()
                self.check_undone_at_login(name)

    def check_undone_at_login(self, name):
        state = base_state(self.ws)
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        env = self.start(state)
        # Logged in before the kill, this session's upload takes a record
        # of its own once the record of the killed one is there.
        f = ftp_login(self, env.port)
        self.kill_mid_upload(env, name)
        f, conn = self.start_upload(env.port, 'between.bin', f=f)
        later = ftp_login(self, env.port)
        self.assertIn('Upload of %s by ann to workspace ftp-ann did not complete; undone.'
                      % os.path.join(self.ws, 'ann', name), env.server_text())
        conn.sendall(REST)
        conn.close()
        self.assertTrue(f.voidresp().startswith('226'))
        f.quit()
        later.quit()
        state = env.stop()
        self.assertEqual(('add', (PART + REST).decode(), 1), head(state, '//depot/between.bin'))
        self.assertEqual(('add', OLD, 1), head(state, '//depot/old.bin'))
        self.assertIsNone(head(state, '//depot/cut.bin'))
        self.assertEqual([], opened(state))
        self.assertEqual([], journal_targets(self.journal))


class ServerKilledOnceTheDataIsInPlace(Case):
    def test_keeps_the_upload_and_the_next_session_submits_it(self):
        # Each upload submitted at once, its submit held: the 226 has gone
        # and the data is in place when the server dies.
        for name, existing in (('new.bin', False), ('old.bin', True)):
            with self.subTest(name=name):
                self.next_dir()
                state = base_state(self.ws)
                state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
                state['faults'] = [{'command': 'submit', 'hold': True}]
                env = self.start(state)
                proc, port, _ = self.second_server(env, 'killed', ('-O', 'submitatonce'))
                f = ftp_login(self, port)
                told = f.storbinary('STOR ' + name, io.BytesIO(PART + REST))
                self.assertTrue(told.startswith('226'), told)
                self.assertEqual('submit', env.wait_held())
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=TIMEOUT)
                env.release()
                later = ftp_login(self, env.port)
                later.quit()
                state = env.stop()
                self.assertEqual(('edit' if existing else 'add', (PART + REST).decode(),
                                  2 if existing else 1), head(state, '//depot/' + name))
                self.assertEqual([], opened(state))


class RecordLeftBehind(Case):
    """A dead session's record of an edit whose open has gone since (as a
    server killed mid-upload leaves one once another session has reverted
    the open): a live session's DELE of the file then stands."""

    def test_a_delete_told_250_is_not_undone(self):
        for ender in ('a login in another process', 'its own session end'):
            with self.subTest(ender=ender):
                self.next_dir()
                self.check_delete_stands(ender)

    def check_delete_stands(self, ender):
        target = os.path.join(self.root, 'old.bin')
        os.makedirs(self.root)
        os.mkdir(state_dir(self.root), 0o700)
        # The server's alone, as it makes it.
        with open(os.open(self.journal, os.O_WRONLY | os.O_CREAT, 0o600), 'wb') as f:
            f.write(b'\0' * RECORD)
            f.write(record(target.encode(), b'e'))
        state = base_state(self.ws)
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        env = self.start(state)
        deleting = ftp_login(self, env.port)
        self.assertTrue(deleting.delete('old.bin').startswith('250'))
        if ender == 'a login in another process':
            _, port, _ = self.second_server(env)
            ftp_login(self, port).quit()
        deleting.quit()
        state = env.stop()
        deleted = head(state, '//depot/old.bin')
        self.assertEqual(('delete', 2), (deleted[0], deleted[2]))
        self.assertEqual([], opened(state))
        self.assertEqual([], journal_targets(self.journal))
        self.assertNotIn('did not complete; undone', env.server_text())


if __name__ == '__main__':
    unittest.main()
