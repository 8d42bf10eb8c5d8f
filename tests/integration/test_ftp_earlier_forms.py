"""The uploads files that earlier versions of the server left, met by the
real program at a login, in the inetd form and with a standalone server,
run as the tests' user and, when the tests run as root, as nobody:

- A process of the version before (`.<root's name>.vqftpd-uploads` beside
  the root, a live record's slot range of that file held) receiving while
  this version logs in: its upload is not undone and its file stays; once
  it has gone, the next login undoes the record and removes the file.
  (The sessions that logged in meanwhile end after that: a session's end
  that finds the earlier process's open reverts it, which the earlier
  version's locks cannot stop; hence the README's rule to stop every
  process of the earlier version first.)
- The same for the state of the root base and for the one beside the root
  (`<base>/.vqftpd-state/<md5 of the root>.uploads`, and the same in the
  root's parent, a live record's target byte held in the `.locks` file
  beside it): the lock file is never removed.
- A process of an earlier version holding a lock on its form's files, with
  no record left to it: each login says so in the log, with what to do.
- Forged or foreign records (a spare name that is a sibling's, a path,
  `..`, a target outside the root; a file of another account; a link in
  the file's place): nothing outside the server's own spare is removed,
  and an upload another session waits to submit lands whole.

A process of the earlier version is stood in for by a small Python
process that holds, on a record it wrote in that version's format, the
lock that version holds (an open-file-description lock, F_OFD_SETLK)."""

import io
import os
import pwd
import subprocess
import sys
import unittest

from ftp_session_env import (base_state, earlier_state_file, end_group, head, opened, rev,
                             spawn, target_byte)
from test_ftp_journal_states import RECORD, record
from test_ftp_upload_liveness import BOUND, LivenessCase, Served, forms, said, users

SPARE = b'.vqftpd@0123456789abcdef'
HEADER = b'\0' * RECORD
OTHER_OWNER = 65534

# The stand-in: takes an exclusive open-file-description lock (F_OFD_SETLK,
# 37), or a shared one on a descriptor for reading (a directory's), on
# [start, start + length) of a file, says "locked", and holds it until its
# standard input closes.
HOLDER = r'''
import fcntl, os, struct, sys
shared = sys.argv[4] == "shared"
fd = os.open(sys.argv[1], os.O_RDONLY if shared else os.O_RDWR)
kind = fcntl.F_RDLCK if shared else fcntl.F_WRLCK
flock = struct.pack("hhqqi4x", kind, os.SEEK_SET, int(sys.argv[2]), int(sys.argv[3]), 0)
fcntl.fcntl(fd, 37, flock)
print("locked", flush=True)
sys.stdin.read()
'''


class Holder:
    """A process of the earlier version, as the kernel sees it: a lock it
    holds on a range of path until release()."""

    def __init__(self, case, path, start, length, shared=False):
        self.proc = spawn([sys.executable, '-c', HOLDER, path, str(start), str(length),
                           'shared' if shared else 'exclusive'],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        case.addCleanup(end_group, self.proc)
        line = self.proc.stdout.readline().decode().strip()
        if line != 'locked':
            raise AssertionError('the stand-in took no lock: %r' % line)

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)
        self.proc.stdout.close()


def owned_by(path, user):
    """Hands path to user (None: left as it is)."""
    if user is not None:
        entry = pwd.getpwnam(user)
        os.chown(path, entry.pw_uid, entry.pw_gid, follow_symlinks=False)


def write_file(path, data, user, mode=0o600):
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)
    owned_by(path, user)


def depot_opened(state, depot_file):
    return [o['action'] for o in opened(state) if o['depotFile'] == depot_file]


class EarlierProcessReceiving(LivenessCase):
    """ann's index.html is being received by a process of an earlier
    version: opened for edit, its data coming into a spare file, its record
    in that version's uploads file, the record's lock held. This version's
    sessions log in while it holds it, and once after it has gone."""

    def test_its_upload_is_not_undone_until_it_has_gone(self):
        self.each(self.check, [(where, form, user)
                               for where in ('beside the root', 'in the root base',
                                             "in the root's parent")
                               for form in forms('inetd', 'one server')
                               for user in users(form == 'inetd')])

    def check(self, where, form, user):
        d = self.fresh()
        os.chmod(d, 0o755)
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        state = base_state(ws)
        state['opened'] = [{'depotFile': '//depot/web/index.html', 'client': 'ftp-ann',
                            'user': 'ann', 'action': 'edit', 'change': 'default',
                            'type': 'text', 'rev': 1, 'locked': True}]
        os.makedirs(os.path.join(root, 'web'))
        served = Served(self, d, state, form, user)
        target = os.path.join(root, 'web', 'index.html')
        spare = os.path.join(root, 'web', SPARE.decode())
        write_file(spare, b'<p>half of the new ind', user)
        line = record(target.encode(), b'e', SPARE).ljust(RECORD, b'\0')
        if where == 'beside the root':
            uploads = os.path.join(ws, '.ann.vqftpd-uploads')
            write_file(uploads, HEADER + line, user)
            locks = None
            holder = Holder(self, uploads, RECORD, RECORD)
        else:
            old_state = os.path.join(os.path.realpath(d if where == 'in the root base' else ws),
                                     '.vqftpd-state')
            os.makedirs(old_state, 0o700, exist_ok=True)
            owned_by(old_state, user)
            uploads = earlier_state_file(old_state, root, '.uploads')
            locks = earlier_state_file(old_state, root, '.locks')
            write_file(uploads, HEADER + line, user)
            if not os.path.exists(locks):
                write_file(locks, b'', user)
            holder = Holder(self, locks, target_byte('web/index.html'), 1)

        faults = []
        meanwhile = [served.login() for _ in range(2)]
        if not os.path.exists(spare):
            faults.append('its spare file was removed while it received')
        if not os.path.exists(uploads):
            faults.append('its uploads file was removed while it received')
        reverts = [c for c in served.env.commands() if c['command'] == 'revert']
        if reverts:
            faults.append('its open was reverted while it received: %s' % reverts)

        holder.release()
        f = served.login()
        said(f.quit)
        if os.path.exists(spare):
            faults.append('its spare file stayed after it had gone')
        if os.path.exists(uploads):
            faults.append('its uploads file stayed after it had gone')
        if locks and not os.path.exists(locks):
            faults.append('the earlier lock file was removed')
        for f in meanwhile:
            said(f.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        if depot_opened(state, '//depot/web/index.html'):
            faults.append('its open stayed after it had gone')
        if ('Upload of %s by ann to workspace ftp-ann did not complete; undone.' % target) \
                not in served.log():
            faults.append('its undo was not logged')
        self.assertEqual([], faults, "\n".join(faults))


class EarlierProcessAtWork(LivenessCase):
    """A process of an earlier version holds a lock on its form's files
    (an upload's index on the root directory; its workspace lock in the
    lock file of the state directory beside the root, or of the root
    base's), no record of it left to take in: each login of this version
    says so in the log, naming what is held; once it has gone, none
    does."""

    LOGINS = 2

    def test_each_login_says_so(self):
        self.each(self.check, [(where, form, user)
                               for where in ('beside the root', "in the root's parent",
                                             'in the root base')
                               for form in forms('inetd', 'one server')
                               for user in users(form == 'inetd')])

    def check(self, where, form, user):
        d = self.fresh()
        os.chmod(d, 0o755)
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        os.makedirs(root)
        served = Served(self, d, base_state(ws), form, user)
        if where == 'beside the root':
            held = os.path.realpath(root)
        else:
            old_state = os.path.join(os.path.realpath(d if where == 'in the root base' else ws),
                                     '.vqftpd-state')
            os.makedirs(old_state, 0o700)
            owned_by(old_state, user)
            held = earlier_state_file(old_state, root, '.locks')
            write_file(held, b'', user)
        holder = Holder(self, held, 0, 1, shared=where == 'beside the root')
        advice = 'A process of an earlier version of the server holds locks on %s' % held
        for _ in range(self.LOGINS):
            f = served.login()
            said(f.quit)
            served.sessions_ended()
        while_held = served.log().count(advice)
        holder.release()
        f = served.login()
        said(f.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual(self.LOGINS, while_held, served.log())
        self.assertEqual(self.LOGINS, served.log().count(advice))
        self.assertEqual([], opened(state))


class ForgedRecords(LivenessCase):
    """ann's session A stores a file (226) and stays, the file waiting for
    its submit at A's end; then an uploads file of the earlier version is
    planted beside the root, its one record a cut upload of web/cut.bin
    whose spare name (or target, or the file itself) is not the server's
    own; then session B logs in and quits, and A quits."""

    # (case, the file A stores, the record's target below the root or
    # absolute, its spare name, how the uploads file is planted)
    CASES = (
        ('a sibling as the spare', 'web/precious.bin', 'web/cut.bin', b'precious.bin', 'own'),
        ('a path as the spare', 'web/css/x', 'web/cut.bin', b'css/x', 'own'),
        ('the parent as the spare', 'web/precious.bin', 'web/cut.bin', b'..', 'own'),
        ('a path up as the spare', 'x', 'web/cut.bin', b'../x', 'own'),
        ('a target outside the root', 'web/precious.bin', '@OUT@/cut.bin', SPARE, 'own'),
        ('a file of another account', 'web/precious.bin', 'web/cut.bin', b'precious.bin',
         'other owner'),
        ('a link in its place', 'web/precious.bin', 'web/cut.bin', b'precious.bin', 'link'),
    )

    def test_nothing_but_the_servers_own_spare_is_removed(self):
        cells = []
        for form in forms('inetd', 'one server'):
            for user in users(form == 'inetd'):
                for case in self.CASES:
                    # Another account's file is one a root server reads.
                    if case[4] == 'other owner' and (user is not None or os.geteuid() != 0):
                        continue
                    cells.append((form, user) + case)
        self.each(self.check, cells)

    def check(self, form, user, case, waiting, target, spare, planted):
        d = self.fresh()
        os.chmod(d, 0o755)
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        outside = os.path.join(d, 'outside')
        os.makedirs(os.path.join(root, 'web'))
        os.makedirs(outside)
        served = Served(self, d, base_state(ws), form, user)
        # A file outside the root, named as a spare of the target there.
        kept_outside = os.path.join(outside, SPARE.decode())
        write_file(kept_outside, b'not the server\'s\n', user)

        a = served.login()
        data = ('%s, stored by A\n' % waiting).encode()
        stored = said(lambda: a.storbinary('STOR ' + waiting, io.BytesIO(data)))
        self.assertTrue(stored.startswith('226'), stored)

        path = target.replace('@OUT@', outside) if target.startswith('@OUT@') \
            else os.path.join(root, target)
        content = HEADER + record(path.encode(), b'a', spare)
        uploads = os.path.join(ws, '.ann.vqftpd-uploads')
        if planted == 'link':
            elsewhere = os.path.join(d, 'planted.uploads')
            write_file(elsewhere, content, user)
            os.symlink(elsewhere, uploads)
        else:
            write_file(uploads, content, user)
            if planted == 'other owner':
                os.chown(uploads, OTHER_OWNER, OTHER_OWNER)

        b = served.login(other=True)
        said(b.quit)
        faults = []
        waiting_file = os.path.join(root, waiting)
        if not os.path.exists(waiting_file):
            faults.append('%s, waiting for its submit, was removed' % waiting)
        if not os.path.exists(kept_outside):
            faults.append('a file outside the root was removed')
        if planted != 'own' and not os.path.lexists(uploads):
            faults.append('a file not the server\'s own was removed')
        said(a.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        if head(state, '//depot/' + waiting) != ('add', data.decode(), 1):
            faults.append('%s, told 226, is in the depot as %s' % (
                waiting, head(state, '//depot/' + waiting)))
        if opened(state):
            faults.append('left opened: %s' % [o['depotFile'] for o in opened(state)])
        if state.get('violations'):
            faults.append('violations: %s' % state['violations'])
        self.assertEqual([], faults, "\n".join(faults))


if __name__ == '__main__':
    unittest.main()
