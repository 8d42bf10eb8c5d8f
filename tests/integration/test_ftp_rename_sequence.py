"""A rename's depot sequence (its integ, delete and submit) while the
workspace's lock file goes, in the inetd form (a vqftpd -i per connection)
and with two standalone servers, each run as the tests' user and, when the
tests run as root, as nobody.

- Process 1 renames web/index.html to web/home.html; the simulator holds
  one of its depot commands (the integ, the delete or the submit); the lock
  file is removed; process 2 logs in on a lock file it makes anew and stores
  the rename's target, or another file, and quits; the hold is released.
  Process 1's reply tells what the depot did (250: the rename is whole
  there; anything else: nothing of it is), and a later session's upload
  told 226 reaches the depot: no file stays opened, no merge is left
  pending, every upload told 226 is the head of its file.
- Process 1 is killed while the simulator holds its integ or its delete,
  process 2 having stored the target meanwhile; the held command then runs
  for the connection that has gone: the next session's submit goes
  through, nothing stays opened, what was told 226 is in the depot.
- Process 1 is killed while the simulator holds its integ or its delete
  (the lock file left alone); the held command then runs for the
  connection that has gone (or, for the delete, fails): the next session, of another process, finds
  the half rename and reverts it (or the whole one, which it may submit):
  no copy of the source is ever submitted, nothing stays opened, and that
  session's own upload reaches the depot; a DELE of the source told 250
  there stays a delete.
- Process 1 renames onto a file it deleted (told 250, waiting for its
  submit), or renames a file it stored (told 226, waiting as an add), and
  is killed while the simulator holds the revert that comes first (or the
  add again under the new name, which then fails); the next session, of
  another process, logs in and submits: the delete is in the depot, the
  stored bytes are at the head of one of the two names.
- Process 1's rename and process 2's DELE (on a lock file it made anew) are
  each held by the simulator inside their sequences, then let go together:
  process 1's next command after its integ waits until process 2's DELE
  has ended, as the depot's command log shows, and both are whole.
- A rename whose delete or submit the depot refuses (once), in the inetd
  form and in one server, is told so, and nothing of it is in the depot
  afterwards (no copy, no delete), nor opened; a later upload still lands.

Every bound here (BOUND) is a failure's limit, never a wait for something
to happen: each step waits for a reply or a process's end."""

import io
import os
import signal

from ftp_session_env import base_state, head, opened
from test_ftp_state_removed import change_state
from test_ftp_upload_liveness import BOUND, LivenessCase, Served, forms, said, users

SOURCE = 'web/index.html'
TARGET = 'web/home.html'
SOURCE_TEXT = '<p>index</p>\n'
# The depot commands of the rename that the simulator holds, one a cell.
HELD = ('integ', 'delete', 'submit')
# What process 2 stores meanwhile.
STORED = (TARGET, 'web/other.html')


def depot(name):
    return '//depot/' + name


# A later session's upload, which must reach the depot whatever the rename
# left.
LATER, LATER_DATA = 'web/later.html', b'stored later\n'


def store_later(f):
    """The STOR of LATER in session f: its reply."""
    return said(lambda: f.storbinary('STOR ' + LATER, io.BytesIO(LATER_DATA)))


def assert_later_landed(case, state, told):
    case.assertTrue(told.startswith('226'), told)
    case.assertEqual(LATER_DATA.decode(), (head(state, depot(LATER)) or ('none', None))[1])


def kill_while_held(case, served, f, form, held):
    """Kills the process serving session f while the simulator holds its
    command held, then lets that command run, for a connection gone."""
    pid = served.server_of(f)
    os.kill(pid, signal.SIGKILL)
    case.assertTrue(served.ended(pid))
    if form != 'inetd':
        served.servers[0].wait(timeout=BOUND)
    served.env.release()
    case.assertEqual(held, served.env.wait_ran())


class RenameWhileTheLockFileGoes(LivenessCase):
    def test_the_reply_tells_the_depot_and_the_workspace_is_not_wedged(self):
        self.each(self.check, [(form, user, held, stored)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for held in HELD
                               for stored in STORED])

    def check(self, form, user, held, stored):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': held, 'hold': True}]
        served = Served(self, d, state, form, user)
        first = served.login()
        first.sendcmd('RNFR ' + SOURCE)
        first.putcmd('RNTO ' + TARGET)
        self.assertEqual(held, served.env.wait_held())
        change_state(served, 'lock file removed', None)
        second = served.login(other=True)
        data = ('stored by the second process as %s\n' % stored).encode()
        stored_told = said(lambda: second.storbinary('STOR ' + stored, io.BytesIO(data)))
        said(second.quit)
        served.env.release()
        renamed = said(first.getresp)
        said(first.quit)
        # A later session's upload told 226 reaches the depot.
        later = served.login()
        later_told = store_later(later)
        said(later.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        assert_later_landed(self, state, later_told)
        source = head(state, depot(SOURCE))
        target = head(state, depot(TARGET))
        if stored_told.startswith('226'):
            got = head(state, depot(stored))
            self.assertIsNotNone(got, 'the upload of %s told 226 is not in the depot' % stored)
            self.assertEqual((data.decode(), stored_told), (got[1], stored_told))
        if renamed.startswith('250'):
            self.assertIn(source[0], ('delete', 'move/delete'),
                          'told %s, the source at head: %r' % (renamed, source))
            self.assertIsNotNone(target, 'told %s, no target in the depot' % renamed)
        else:
            self.assertEqual(('add', SOURCE_TEXT), source[:2],
                             'told %s, the source at head: %r' % (renamed, source))
            if stored != TARGET:
                self.assertIsNone(target, 'told %s, the target at head: %r' % (renamed, target))


class RenameKilledWhileTheLockFileGoes(LivenessCase):
    def test_the_next_submit_goes_through(self):
        self.each(self.check, [(form, user, held)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for held in ('integ', 'delete')])

    def check(self, form, user, held):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': held, 'hold': True, 'tell': True}]
        served = Served(self, d, state, form, user)
        first = served.login()
        first.sendcmd('RNFR ' + SOURCE)
        first.putcmd('RNTO ' + TARGET)
        self.assertEqual(held, served.env.wait_held())
        change_state(served, 'lock file removed', None)
        second = served.login(other=True)
        data = b'stored by the second process\n'
        stored_told = said(lambda: second.storbinary('STOR ' + TARGET, io.BytesIO(data)))
        said(second.quit)
        kill_while_held(self, served, first, form, held)
        later = served.login(other=True)
        later_told = store_later(later)
        said(later.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        if stored_told.startswith('226'):
            self.assertEqual(data.decode(), (head(state, depot(TARGET)) or ('none', None))[1])
        assert_later_landed(self, state, later_told)


class RenameKilledBetweenItsSteps(LivenessCase):
    def test_no_half_of_it_is_submitted(self):
        self.each(self.check, [(form, user, held, fails, moved)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for held, fails in (('integ', False), ('delete', False),
                                                   ('delete', True))
                               for moved in ((SOURCE, TARGET), ('web', 'site'))])

    def test_a_delete_of_its_source_told_250_stays(self):
        self.each(self.check, [(form, user, 'delete', False, (SOURCE, TARGET), True)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')])

    def check(self, form, user, held, fails, moved, delete_source=False):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': held, 'hold': True, 'tell': True}]
        if fails:
            # The held command then fails: the kill came between the integ,
            # whole in the workspace, and a delete that never took effect.
            state['faults'].append({'command': held, 'error': 'the depot is away', 'times': 1})
        served = Served(self, d, state, form, user)
        first = served.login()
        first.sendcmd('RNFR ' + moved[0])
        first.putcmd('RNTO ' + moved[1])
        self.assertEqual(held, served.env.wait_held())
        kill_while_held(self, served, first, form, held)
        later = served.login(other=True)
        later_told = store_later(later)
        deleted = said(lambda: later.sendcmd('DELE ' + moved[0])) if delete_source else None
        said(later.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        assert_later_landed(self, state, later_told)
        if delete_source:
            self.assertTrue(deleted.startswith('250'), deleted)
            self.assertEqual('delete', head(state, depot(moved[0]))[0],
                             'the DELE told %s is lost' % deleted)
            return
        # Each file of what moved is whole at one of its names.
        names = [n for n in state['files']
                 if n == depot(moved[0]) or n.startswith(depot(moved[0]) + '/')]
        self.assertTrue(names)
        for name in names:
            source = head(state, name)
            target = head(state, depot(moved[1]) + name[len(depot(moved[0])):])
            if target is not None:
                self.assertIn(source[0], ('delete', 'move/delete'),
                              'a copy of %s was submitted: %r, the source %r'
                              % (name, target, source))
            else:
                self.assertEqual('add', source[0],
                                 '%s went without its target: %r' % (name, source))


class RenameKilledBeforeItsRecordsOnceWere(LivenessCase):
    STORED = b'stored and told 226\n'

    def test_what_was_told_before_it_stays(self):
        # (what the first session did before the rename, the rename, the
        # depot command held, of which file, after how many of its calls
        # (the STOR's own revert and adds), whether that command then fails)
        cases = (('DELE web/about.html', ('web/index.html', 'web/about.html'),
                  'revert', 'web/about.html', 0, False),
                 ('STOR web/new.html', ('web/new.html', 'web/moved.html'),
                  'revert', 'web/new.html', 1, False),
                 ('STOR web/new.html', ('web/new.html', 'web/moved.html'),
                  'add', None, 2, True))
        self.each(self.check, [(form, user) + case
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for case in cases])

    def check(self, form, user, before, moved, held, held_file, after, fails):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        # (A file the depot knows nothing of is told by the count alone.)
        chosen = {'command': held, 'after': after}
        if held_file:
            chosen['file'] = depot(held_file)
        state['faults'] = [dict(chosen, hold=True, tell=True)]
        if fails:
            state['faults'].append(dict(chosen, error='the depot is away', times=1))
        served = Served(self, d, state, form, user)
        first = served.login()
        if before.startswith('DELE'):
            told = said(lambda: first.sendcmd(before))
            self.assertTrue(told.startswith('250'), told)
        else:
            told = said(lambda: first.storbinary(before, io.BytesIO(self.STORED)))
            self.assertTrue(told.startswith('226'), told)
        first.sendcmd('RNFR ' + moved[0])
        first.putcmd('RNTO ' + moved[1])
        self.assertEqual(held, served.env.wait_held())
        kill_while_held(self, served, first, form, held)
        later = served.login(other=True)
        said(later.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([], opened(state))
        if before.startswith('DELE'):
            self.assertEqual('delete', head(state, depot('web/about.html'))[0],
                             'the DELE told %s is lost' % told)
            self.assertEqual(('add', SOURCE_TEXT), head(state, depot(SOURCE))[:2])
            return
        heads = [head(state, depot(name)) for name in moved]
        self.assertEqual(1, sum(h is not None and h[:2] == ('add', self.STORED.decode())
                                for h in heads),
                         'the bytes told %s are not in the depot once: %r' % (told, heads))


class OneSequenceAtATimeAfterTheLockFileWent(LivenessCase):
    def test_the_holder_waits_for_the_other_before_its_next_command(self):
        self.each(self.check, [(form, user)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')])

    def check(self, form, user):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': 'integ', 'hold': True},
                           {'command': 'sync', 'file': depot('web/about.html'), 'hold': True}]
        served = Served(self, d, state, form, user)
        first = served.login()
        first.sendcmd('RNFR ' + SOURCE)
        first.putcmd('RNTO ' + TARGET)
        self.assertEqual('integ', served.env.wait_held())
        change_state(served, 'lock file removed', None)
        second = served.login(other=True)
        second.putcmd('DELE web/about.html')
        self.assertEqual('sync', served.env.wait_held())
        served.env.release()
        deleted = said(second.getresp)
        renamed = said(first.getresp)
        said(second.quit)
        said(first.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertTrue(deleted.startswith('250'), deleted)
        self.assertTrue(renamed.startswith('250'), renamed)
        log = served.env.commands()
        integ = next(i for i, c in enumerate(log) if c['command'] == 'integ')
        dele = next(i for i, c in enumerate(log)
                    if c['command'] == 'delete' and any('about.html' in a for a in c['args']))
        renaming = log[integ]['conn']
        after = next(i for i in range(integ + 1, len(log)) if log[i]['conn'] == renaming)
        self.assertGreater(after, dele, 'the rename went on with %s while the other process '
                           'was inside its DELE' % log[after]['command'])
        self.assertEqual([], opened(state))
        self.assertEqual('delete', head(state, depot('web/about.html'))[0])
        self.assertEqual('delete', head(state, depot(SOURCE))[0])
        self.assertEqual(SOURCE_TEXT, head(state, depot(TARGET))[1])


class RenameWhoseDepotStepFails(LivenessCase):
    def test_the_failure_is_told_and_no_half_of_it_is_submitted(self):
        self.each(self.check, [(form, refused)
                               for form in forms('inetd', 'one server')
                               for refused in ('delete', 'submit')])

    def check(self, form, refused):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['faults'] = [{'command': refused, 'error': '%s refused: the depot is away' % refused,
                            'times': 1}]
        served = Served(self, d, state, form)
        first = served.login()
        first.sendcmd('RNFR ' + SOURCE)
        renamed = said(lambda: first.sendcmd('RNTO ' + TARGET))
        said(first.quit)
        later = served.login()
        later_told = store_later(later)
        said(later.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertTrue(renamed.startswith('553') and 'the depot is away' in renamed, renamed)
        self.assertEqual([], opened(state))
        self.assertEqual(('add', SOURCE_TEXT), head(state, depot(SOURCE))[:2])
        self.assertIsNone(head(state, depot(TARGET)))
        assert_later_landed(self, state, later_told)
