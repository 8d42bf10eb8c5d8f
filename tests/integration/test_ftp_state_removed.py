"""The server's state for a workspace removed or replaced under a live
upload, as an operator's clean-up does it, in the inetd form (a vqftpd -i
per connection) and with two standalone servers, each run as the tests'
user and, when they run as root, as nobody.

- The lock file removed, another file moved over it, the state directory
  removed or moved away while process 1 receives a file; then process 2
  stores, deletes or renames that file, on a lock file it makes anew.
  Process 1's locks lay where nobody saw them: it is told 4xx and places
  nothing, and nothing told 226 or 250 is lost (the depot's dump, and the
  workspace file's bytes).
- A copy moved over the uploads file during an upload, then the server
  killed after its 226 and before the session's end: the next login keeps
  the upload (its record was marked placed in the file at the name).
- An upload below web/css/deep/ holds every directory above it: another
  session's or another process's rename of web/css or web is refused 450
  and the upload lands.
- With the lock file removed under one process, the first that holds the
  workspace keeps every other process's depot commands out until it lets
  go: no command of another runs meanwhile.
- The lock file removed after a new file's data was placed, while its
  second open in the depot is held: the upload is told 4xx, undone whole,
  and another process's STOR of the name told 226 meanwhile lands.

Every bound here (BOUND) is a failure's limit, never a wait for something
to happen: each step waits for a reply or a process's end."""

import ftplib
import glob
import io
import os
import random
import shutil
import signal
import threading

from ftp_session_env import base_state, head, locks_file, opened, rev, state_dir, uploads_file
from test_ftp_upload_liveness import (BLOCKS, BOUND, OLD, LivenessCase, Served, Upload, content,
                                      forms, said, users)
from test_ftp_uploads_file_changes import replace_with

ROUNDS = 10


def state_of(served):
    """The state directory that serves the workspace of served: the one
    place that knows where it lies."""
    return state_dir(served.root)


def state_file(served, suffix):
    """The workspace's lock file ('.locks') or uploads file ('.uploads')."""
    return (locks_file if suffix == '.locks' else uploads_file)(served.root)


def change_state(served, how, aside):
    """Changes the workspace's state as an operator's hand does; aside: a
    free name for what is moved away."""
    locks = state_file(served, '.locks')
    if not os.path.exists(locks):
        raise AssertionError('no lock file at %s while an upload runs' % locks)
    if how == 'lock file removed':
        os.remove(locks)
    elif how == 'another file moved over the lock file':
        replace_with(locks, b'')
    elif how == 'state directory removed':
        shutil.rmtree(state_of(served))
    elif how == 'state directory moved away':
        os.rename(state_of(served), aside)
    else:
        raise ValueError(how)


CHANGES = ('lock file removed', 'another file moved over the lock file',
           'state directory removed', 'state directory moved away')
# What process 2 does with the name process 1 receives.
OTHERS = ('STOR', 'DELE', 'RNFR/RNTO')


def succeeded(reply):
    return reply[:3] in ('226', '250')


class StateRemovedUnderAnUpload(LivenessCase):
    def test_the_upload_is_told_4xx_and_nothing_told_success_is_lost(self):
        self.each(self.check, [(form, user, how)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for how in CHANGES])

    def check(self, form, user, how):
        rng = random.Random()
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        names = ['f%d.bin' % k for k in range(ROUNDS * len(OTHERS))]
        for name in names:
            state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
        served = Served(self, d, state, form, user)
        # Per name: what each process did and was told.
        rounds = []
        for k, name in enumerate(names):
            other = OTHERS[k % len(OTHERS)]
            first = Upload(served.login(), name, content(name, ' first'))
            self.assertIsNone(first.refused, name)
            # Some of the data has come, the data connection stays open.
            first.send(rng.randrange(1, BLOCKS))
            change_state(served, how, os.path.join(d, 'aside%d' % k))
            second = served.login(other=True)
            data = content(name, ' second')
            if other == 'STOR':
                told = said(lambda: second.storbinary('STOR ' + name, io.BytesIO(data)))
            elif other == 'DELE':
                told = said(lambda: second.delete(name))
            else:
                told = said(lambda: second.rename(name, 'moved-' + name))
            said(second.quit)
            first_told = first.finish()
            said(first.f.quit)
            rounds.append((name, other, told, first_told, data))
        # A last login undoes what is dead.
        said(served.login().quit)
        state, stuck = served.stop()
        faults = {}

        def fault(kind, name):
            faults.setdefault(kind, []).append(name)

        for name, other, told, first_told, data in rounds:
            if not first_told.startswith('4'):
                fault('the first, whose locks were on the removed file, told %s' %
                      first_told[:3], name)
            revs = state['files'].get('//depot/' + name, [])
            if content(name, ' first').decode() in [r.get('content') for r in revs]:
                fault('the first became a revision', name)
            if not succeeded(told):
                # No loss, but not expected either: nothing held the name.
                fault('the second (%s) told %s' % (other, told[:60]), name)
                continue
            got = head(state, '//depot/' + name)
            if other == 'STOR':
                lost = got is None or got[1] != data.decode()
            elif other == 'DELE':
                lost = got is None or got[0] not in ('delete', 'move/delete')
            else:
                moved = head(state, '//depot/moved-' + name)
                lost = got is None or got[0] not in ('delete', 'move/delete') or \
                    moved is None or moved[1] != OLD
            if lost:
                fault('the second (%s) told %s, lost in the depot' % (other, told[:3]), name)
            if other != 'STOR' and os.path.exists(os.path.join(served.root, name)):
                fault('the second (%s) told %s, the file is back' % (other, told[:3]), name)
        self.assertEqual({}, faults, '; '.join(
            '%s: %d of %d rounds' % (kind, len(n), len(rounds)) for kind, n in faults.items()))
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        # Said at err by the process whose locks were lost, and, where the
        # uploads file stayed, by the one that had to make the lock file.
        log = served.log()
        self.assertIn('lost its name while this session held locks on it', log)
        self.assertIn('was removed or replaced meanwhile', log)
        if how == 'lock file removed':
            self.assertIn('the server\'s state was removed while in use', log)


class UploadsFileCopiedOverThenKilled(LivenessCase):
    """Server 1 receives f.bin; a copy of the uploads file (its record not
    yet placed) is moved over it; the upload is told 226; server 1 is
    killed before the session's end; a login on server 2."""

    TRIES = 5

    def test_the_next_login_keeps_the_upload(self):
        self.each(self.check, [(user,) for user in users()])

    def check(self, user):
        rng = random.Random()
        faults = []
        for k in range(self.TRIES):
            d = self.fresh()
            state = base_state(os.path.join(d, 'ws'))
            state['files']['//depot/f.bin'] = [rev(OLD, ftype='binary')]
            served = Served(self, d, state, 'two servers', user)
            data = content('f.bin', ' #%d' % k)
            upload = Upload(served.login(), 'f.bin', data)
            self.assertIsNone(upload.refused)
            upload.send(rng.randrange(1, BLOCKS))
            path = state_file(served, '.uploads')
            with open(path, 'rb') as f:
                replace_with(path, f.read())
            told = upload.finish()
            served.servers[0].send_signal(signal.SIGKILL)
            served.servers[0].wait(timeout=BOUND)
            said(served.login(other=True).quit)
            state, stuck = served.stop()
            got = head(state, '//depot/f.bin')
            if not told.startswith('226'):
                faults.append('try %d: told %s' % (k, told))
            elif got is None or got[1] != data.decode():
                faults.append('try %d: told 226, the depot holds %r, opened %r' % (
                    k, (got or ('none',))[:2], opened(state)))
            faults += stuck
        self.assertEqual([], faults, '%d of %d tries' % (len(faults), self.TRIES))


class RenameAboveADeepUpload(LivenessCase):
    """An upload of web/css/deep/new.bin runs; another session (of the
    same process, or of another) renames web/css or web."""

    def test_is_refused_450_and_the_upload_lands(self):
        self.each(self.check, [(form, other, moved)
                               for form in forms('inetd', 'one server')
                               for other in (False, True)
                               for moved in ('web/css', 'web')
                               if form == 'one server' or other])

    def check(self, form, other_process, moved):
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), form)
        f = served.login()
        f.mkd('web/css/deep')
        upload = Upload(f, 'web/css/deep/new.bin')
        self.assertIsNone(upload.refused)
        upload.send(1)
        other = served.login(other=other_process)
        told = said(lambda: other.rename(moved, 'moved'))
        said(other.quit)
        landed = upload.finish()
        said(f.quit)
        state, stuck = served.stop()
        self.assertTrue(told.startswith('450'), told)
        self.assertTrue(landed.startswith('226'), landed)
        self.assertEqual(('add', content('web/css/deep/new.bin').decode(), 1),
                         head(state, '//depot/web/css/deep/new.bin'))
        self.assertEqual(('add', 'p {}\n', 1), head(state, '//depot/web/css/site.css'))
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))


class WorkspaceHeldAcrossALostLockFile(LivenessCase):
    """Process 1's session logged in; the lock file is removed; process 1
    deletes a file, its depot command held by the simulator; process 2
    logs in and deletes another file meanwhile."""

    def test_the_second_process_waits_or_is_refused_while_the_first_holds(self):
        self.each(self.check, [(form, user, how)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for how in ('lock file removed', 'state directory moved away')])

    def check(self, form, user, how):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': 'delete', 'hold': True}]
        served = Served(self, d, state, form, user)
        first = served.login()
        change_state(served, how, os.path.join(d, 'aside'))
        first.putcmd('DELE web/index.html')
        self.assertEqual('delete', served.env.wait_held())
        outcome = {}

        def second():
            try:
                f = served.login(other=True)
                outcome['reply'] = said(lambda: f.delete('web/about.html'))
                said(f.quit)
            except (ftplib.Error, OSError, EOFError) as x:
                outcome['reply'] = 'refused: %s' % x
        thread = threading.Thread(target=second)
        thread.start()
        # Bound to a failure's limit: a second process that waits is let
        # go by the first's release.
        thread.join(BOUND)
        during = outcome.get('reply')
        served.env.release()
        self.assertTrue(said(first.getresp).startswith('250'))
        thread.join(BOUND)
        said(first.quit)
        state, stuck = served.stop()
        self.assertIn('reply', outcome)
        self.assertFalse(during is not None and succeeded(during),
                         'the second process deleted while the first held the workspace: %s' %
                         during)
        self.assertEqual([], stuck)
        self.assertEqual('delete', head(state, '//depot/web/index.html')[0])


class LockFileRemovedOnceTheDataIsPlaced(LivenessCase):
    """Process 1's new file is placed, its second open in the depot (which
    types it by what came) held by the simulator; the lock file is
    removed; process 2 stores the same name, or does nothing; the hold is
    released."""

    def test_the_first_is_told_4xx_and_nothing_told_226_is_lost(self):
        self.each(self.check, [(form, user, second)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for second in ('STOR', 'nothing')])

    def check(self, form, user, second):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': 'add', 'hold': True, 'after': 1}]
        served = Served(self, d, state, form, user)
        first = Upload(served.login(), 'n.bin', content('n.bin', ' first'))
        self.assertIsNone(first.refused)
        first.send(BLOCKS)
        first.conn.close()
        self.assertEqual('add', served.env.wait_held())
        change_state(served, 'lock file removed', None)
        data = content('n.bin', ' second')
        if second == 'STOR':
            other = served.login(other=True)
            told = said(lambda: other.storbinary('STOR n.bin', io.BytesIO(data)))
            said(other.quit)
            self.assertTrue(told.startswith('226'), told)
        served.env.release()
        first_told = said(first.f.voidresp)
        said(first.f.quit)
        state, stuck = served.stop()
        self.assertTrue(first_told.startswith('4'), first_told)
        got = head(state, '//depot/n.bin')
        if second == 'STOR':
            self.assertEqual(('add', data.decode(), 1), got)
        else:
            # Undone whole: nothing of it in the depot or the workspace.
            self.assertIsNone(got)
            self.assertFalse(os.path.exists(os.path.join(served.root, 'n.bin')))
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
