"""Where a workspace's state lives, as servers of different options, forms
and users meet it: every server that can serve a root finds the same state
for it, in the resolved root, whatever its root base, working directory,
form (standalone, or vqftpd -i under systemd-socket-activate --inetd),
user (the tests' and, run as root, nobody) or the path it reaches the
directory by.

- Two servers over one root whose root bases differ (a child of the
  other's, its parent, the working directory with VQFTPROOTBASE unset,
  one reached through a link) or that reach it as the root of two
  workspaces (a bind mount, run as root): while a session of one receives
  a file, the other's STOR and DELE of it are refused 450, never both told
  success.
- Servers of different users over one root: the second is refused, naming
  the cause, never served unprotected.
- Servers of different users, each over its own roots, the roots in one
  parent (one root base, or one base inside the other): each is served.
- A server whose roots' parent it cannot write is served; one that cannot
  write its root is refused, naming why.
- State found open to others: a descriptor a stranger opened meanwhile
  holds no login and no STOR; uploads are refused naming what to do, and
  once the state directory is removed they are served again.
- The first STOR of a new user whose root base is not made yet: 226.
- No FTP path reaches a state directory, not even one that lies below a
  root (the state of a root inside another)."""

import ftplib
import io
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from ftp_session_env import (FtpEnv, base_state, child_pids, end_group, head, locks_file, opened,
                             rev, start_socket_activated, state_dir, uploads_file, wait_for)
from test_ftp_upload_liveness import (BOUND, BUSY, OLD, OTHER_UID, Stranger, content, forms,
                                      landed, refusal, said, users)

# Each race is run this many times in one cell.
TRIES = 6
# The bases another server may have for the root base d's roots, or the
# path by which it reaches the root ('bind mount': the root of a workspace
# of its own, where the system lets the tests mount).
VARIANTS = ('child', 'parent', 'unset', 'link', 'bind mount')


def bind_mount(source, target, case):
    """Mounts source at target too, unmounted when case ends; False where
    the system does not let the tests mount."""
    if os.geteuid() != 0:
        return False
    made = subprocess.run(['mount', '--bind', source, target], capture_output=True)
    if made.returncode != 0:
        return False
    case.addCleanup(subprocess.run, ['umount', '-l', target], capture_output=True)
    return True


class StateCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpstate-')
        self.addCleanup(tmp.cleanup)
        self.base = tmp.name
        os.chmod(self.base, 0o711)

    def fresh(self):
        """A directory of its own for one cell."""
        d = tempfile.mkdtemp(dir=self.base)
        os.chmod(d, 0o755)
        return d

    def each(self, run, cells):
        for cell in cells:
            with self.subTest(cell=cell):
                run(*cell)

    def login(self, port, user='ann'):
        f = ftplib.FTP()
        self.addCleanup(f.close)
        f.connect('127.0.0.1', port, timeout=BOUND)
        f.login(user, user + '-pass')
        return f

    def inetd(self, env, settings, cwd, log, user):
        """A vqftpd -i per connection with settings (None takes one out)
        over env's simulator, started in cwd; answers its port."""
        merged = {k: v for k, v in dict(env.env, **settings).items() if v is not None}
        activator, port = start_socket_activated(merged, env.sim_port, cwd,
                                                 os.path.join(env.tmp, log), backlog=32,
                                                 user=user, program=env.program)
        self.addCleanup(end_group, activator)
        return activator, port

    def sessions_end(self, activators):
        for activator in activators:
            wait_for(lambda: not child_pids(activator.pid), "the sessions' end", BOUND)

    def log_text(self, d):
        out = ''
        for name in sorted(os.listdir(d)):
            if name.endswith('.log'):
                with open(os.path.join(d, name), 'rb') as f:
                    out += f.read().decode(errors='replace')
        return out


def other_base(d, variant, state, case):
    """The settings and working directory of a server whose root base,
    for the roots below d/ws, is variant's; ('bind mount') ann's root
    reached at another path, the root of a workspace of that server's
    (added to state); None where that cannot be had here."""
    if variant == 'bind mount':
        root = os.path.join(d, 'ws', 'ann')
        mount = os.path.join(d, 'mnt', 'ann')
        os.makedirs(root, exist_ok=True)
        os.makedirs(mount)
        if not bind_mount(root, mount, case):
            return None
        state['clients']['ftp-b-ann'] = dict(state['clients']['ftp-ann'], root=mount,
                                             view=['//depot/... //ftp-b-ann/...'])
        return {'VQFTPPREFIX': 'ftp-b-'}, d
    if variant == 'child':
        return {'VQFTPROOTBASE': os.path.join(d, 'ws')}, d
    if variant == 'parent':
        return {'VQFTPROOTBASE': os.path.dirname(d)}, d
    if variant == 'unset':
        # The working directory is the base.
        return {'VQFTPROOTBASE': None}, os.path.join(d, 'ws')
    link = d + '-link'
    os.symlink(d, link)
    return {'VQFTPROOTBASE': link}, d


class TwoServersOverOneRoot(StateCase):
    """A session of server A (root base d) receives name; a session of
    server B (the variant's base) stores it and deletes it meanwhile."""

    def test_the_second_is_refused_and_never_both_told_success(self):
        self.each(self.check, [(form, user, variant)
                               for form in forms('two servers', 'inetd')
                               for user in users(form == 'inetd')
                               for variant in VARIANTS])

    def check(self, form, user, variant):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        names = ['f%d.bin' % k for k in range(TRIES)]
        for name in names:
            state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
        other = other_base(d, variant, state, self)
        if other is None:
            return
        settings, cwd = other
        env = FtpEnv(d, state, user=user, case=self)
        activators = []
        if form == 'inetd':
            a, a_port = self.inetd(env, {}, d, 'inetd-a.log', user)
            b, b_port = self.inetd(env, settings, cwd, 'inetd-b.log', user)
            activators = [a, b]
        else:
            a_port = env.port
            _, b_port, _, _ = env.start_server('second', env=settings, cwd=cwd)
        faults = []
        told = {}
        for name in names:
            receiving = self.login(a_port)
            receiving.voidcmd('TYPE I')
            conn = receiving.transfercmd('STOR ' + name)
            data = content(name)
            conn.sendall(data[:len(data) // 2])
            other = self.login(b_port)
            stor = said(lambda: other.storbinary('STOR ' + name, io.BytesIO(b'other\n')))
            dele = said(lambda: other.delete(name))
            said(other.quit)
            conn.sendall(data[len(data) // 2:])
            conn.close()
            done = said(receiving.voidresp)
            said(receiving.quit)
            told[name] = (stor, dele, done)
            # (A DELE's refusal is the verb's 550, the cause beside it.)
            for step, reply, refused in (('STOR', stor, ('450',)), ('DELE', dele, ('450', '550'))):
                if reply.startswith('2') and done.startswith('226'):
                    faults.append('%s: both told success (%s, %s)' % (name, step, reply))
                elif not reply.startswith(refused):
                    faults.append('%s: %s not refused: %s' % (name, step, reply))
            if not done.startswith('226'):
                faults.append('%s: the upload: %s' % (name, done))
        self.sessions_end(activators)
        depot = env.stop()
        for name in names:
            if told[name][2].startswith('226') and not landed(depot, name, 2):
                faults.append('%s: told 226 and lost: %r' % (name, head(depot, '//depot/' + name)))
        if opened(depot):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(depot)])
        self.assertEqual([], faults, '%d tries' % TRIES)


@unittest.skipUnless(os.geteuid() == 0 and users() != [None],
                     'servers of two users need root to start')
class ServersOfDifferentUsers(StateCase):
    """A receives as nobody; B, as root with another root base, stores the
    name A receives and another one; or B stores first, and then A."""

    def test_the_second_is_refused_naming_the_cause(self):
        self.each(self.check, [(form,) for form in forms('two servers', 'inetd')])
        self.each(self.check_root_first, [(form,) for form in forms('two servers', 'inetd')])

    def servers(self, form, d, state):
        """The simulator, A (nobody, root base d) and B (root, root base
        d/ws): the FtpEnv, their ports and their activators."""
        nobody = users()[1]
        # ann's root is nobody's whoever writes first.
        os.makedirs(os.path.join(d, 'ws', 'ann'))
        env = FtpEnv(d, state, user=nobody, case=self)
        settings = {'VQFTPROOTBASE': os.path.join(d, 'ws')}
        if form == 'inetd':
            a, a_port = self.inetd(env, {}, d, 'inetd-a.log', nobody)
            b, b_port = self.inetd(env, settings, d, 'inetd-b.log', None)
            return env, a_port, b_port, [a, b]
        env.user = None
        try:
            _, b_port, _, _ = env.start_server('second', env=settings)
        finally:
            env.user = nobody
        return env, env.port, b_port, []

    def check_root_first(self, form):
        d = self.fresh()
        env, a_port, b_port, activators = self.servers(form, d, base_state(os.path.join(d, 'ws')))
        first = self.login(b_port)
        made = said(lambda: first.storbinary('STOR first.bin', io.BytesIO(b'first\n')))
        said(first.quit)
        self.sessions_end(activators)
        second = self.login(a_port)
        refused = said(lambda: second.storbinary('STOR second.bin', io.BytesIO(b'second\n')))
        said(second.quit)
        self.sessions_end(activators)
        depot = env.stop()
        self.assertTrue(made.startswith('226'), made)
        self.assertTrue(refused.startswith('450') and 'belongs to uid 0' in refused, refused)
        self.assertIsNone(head(depot, '//depot/second.bin'))
        self.assertEqual([], opened(depot))

    def check(self, form):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        state['files']['//depot/x.bin'] = [rev(OLD, ftype='binary')]
        env, a_port, b_port, activators = self.servers(form, d, state)
        receiving = self.login(a_port)
        receiving.voidcmd('TYPE I')
        conn = receiving.transfercmd('STOR x.bin')
        data = content('x.bin')
        conn.sendall(data[:len(data) // 2])
        other = self.login(b_port)
        same = said(lambda: other.storbinary('STOR x.bin', io.BytesIO(b'other\n')))
        fresh = said(lambda: other.storbinary('STOR y.bin', io.BytesIO(b'other\n')))
        said(other.quit)
        conn.sendall(data[len(data) // 2:])
        conn.close()
        done = said(receiving.voidresp)
        said(receiving.quit)
        self.sessions_end(activators)
        depot = env.stop()
        owner = 'belongs to uid %d' % os.stat(state_dir(os.path.join(d, 'ws', 'ann'))).st_uid
        for reply in (same, fresh):
            self.assertTrue(reply.startswith('450') and owner in reply, reply)
        self.assertTrue(done.startswith('226'), done)
        self.assertTrue(landed(depot, 'x.bin', 2))
        self.assertIsNone(head(depot, '//depot/y.bin'))
        self.assertEqual([], opened(depot))


@unittest.skipUnless(os.geteuid() == 0, 'a stranger of another account needs root to start')
class StateOpenToOthers(StateCase):
    """The state directory, or its lock file, opened up to others by hand;
    a stranger opens the lock file meanwhile and holds byte 0 (the
    workspace's lock) and new.bin's byte, which the server's uploads use."""

    def test_holds_no_login_or_store_and_is_refused_until_made_anew(self):
        self.each(self.check, [(form, user, loosened)
                               for form in forms('one server', 'inetd')
                               for user in users(form == 'inetd')
                               for loosened in ('lock file', 'state directory')])

    def check(self, form, user, loosened):
        d = self.fresh()
        root = os.path.join(d, 'ws', 'ann')
        env = FtpEnv(d, base_state(os.path.join(d, 'ws')), user=user, case=self)
        activators = []
        if form == 'inetd':
            a, port = self.inetd(env, {}, d, 'inetd.log', user)
            activators = [a]
        else:
            port = env.port
        first = self.login(port)
        first.storbinary('STOR first.txt', io.BytesIO(b'first\n'))
        said(first.quit)
        self.sessions_end(activators)
        state = state_dir(root)
        locks = uploads_file(root)[:-len('.uploads')] + '.locks'
        if not os.path.isdir(state):
            # Where a server before this one kept it: in its root base.
            state = os.path.join(d, '.vqftpd-state')
            locks = os.path.join(state, os.path.basename(locks))
        os.chmod(state, 0o755)
        os.chmod(locks, 0o644)
        # The whole file: byte 0 and every upload's byte.
        stranger = Stranger(self, OTHER_UID if user else 65534, 0, 0, [locks])
        self.assertEqual([locks], stranger.held)
        # Half closed again by hand: the other half stays open.
        os.chmod(*((locks, 0o600) if loosened == 'state directory' else (state, 0o700)))
        faults = []
        try:
            f = self.login(port)
        except (ftplib.Error, OSError, EOFError) as x:
            f = None
            faults.append('login: ' + refusal(x))
        if f is not None:
            # Before any data: the STOR's first reply.
            reply = said(lambda: f.transfercmd('STOR new.bin').close() or '150: data taken')
            named = state if loosened == 'state directory' else locks
            if not (reply.startswith('450') and 'open to others' in reply and named in reply) \
                    or BUSY in reply:
                faults.append('STOR: ' + reply)
            said(f.quit)
        self.sessions_end(activators)
        log = self.log_text(d)
        if 'remove the state directory %s' % state not in log:
            faults.append('no err log saying what to do')
        # What the refusal says to do: made anew, the stranger's descriptor
        # reaches nothing.
        shutil.rmtree(state)
        try:
            last = self.login(port)
            reply = said(lambda: last.storbinary('STOR new.bin', io.BytesIO(b'new\n')))
            said(last.quit)
        except (ftplib.Error, OSError, EOFError) as x:
            reply = 'login: ' + refusal(x)
        if not reply.startswith('226'):
            faults.append('made anew: STOR: ' + reply)
        self.sessions_end(activators)
        stranger.release()
        depot = env.stop()
        if head(depot, '//depot/new.bin') != ('add', 'new\n', 1):
            faults.append('new.bin: %r' % (head(depot, '//depot/new.bin'),))
        self.assertEqual([], faults)


class RootBaseNotMadeYet(StateCase):
    """The root base set by hand to a directory not made yet: the first
    session's STOR, before anything was downloaded."""

    def test_the_first_store_is_told_226(self):
        self.each(self.check, [(form, user) for form in forms('one server', 'inetd')
                               for user in users(form == 'inetd')])

    def check(self, form, user):
        d = self.fresh()
        base = os.path.join(d, 'not-made', 'base')
        env = FtpEnv(d, base_state(os.path.join(base, 'ws')), user=user, case=self,
                     env={'VQFTPROOTBASE': base})
        activators = []
        if form == 'inetd':
            a, port = self.inetd(env, {}, d, 'inetd.log', user)
            activators = [a]
        else:
            port = env.port
        f = self.login(port)
        reply = said(lambda: f.storbinary('STOR web/new.txt', io.BytesIO(b'new\n')))
        said(f.quit)
        self.sessions_end(activators)
        depot = env.stop()
        self.assertTrue(reply.startswith('226'), reply)
        self.assertEqual(('add', 'new\n', 1), head(depot, '//depot/web/new.txt'))
        mode = os.stat(state_dir(os.path.join(base, 'ws', 'ann'))).st_mode & 0o777
        self.assertEqual(0o700, mode)


@unittest.skipUnless(os.geteuid() == 0 and users() != [None],
                     'servers of two users need root to start')
class TwoTenantsUnderOneParent(StateCase):
    """Two servers of two users in one parent's roots: nobody's serves bob
    (root d/ws/bob, nobody's) with the root base d; root's serves ann (root
    d/ws/ann, root's) with the root base d too, or d/ws inside it. Either
    stores first; then the other; then each again."""

    def test_each_is_served_over_its_own_roots(self):
        self.each(self.check, [(form, bases, first)
                               for form in forms('two servers', 'inetd')
                               for bases in ('one root base', 'one inside the other')
                               for first in ('nobody', 'root')])

    def check(self, form, bases, first):
        d = self.fresh()
        ws = os.path.join(d, 'ws')
        nobody = users()[1]
        env = FtpEnv(d, base_state(ws), user=nobody, case=self)
        os.makedirs(os.path.join(ws, 'bob'), exist_ok=True)
        shutil.chown(os.path.join(ws, 'bob'), nobody)
        os.makedirs(os.path.join(ws, 'ann'), exist_ok=True)
        os.chown(os.path.join(ws, 'ann'), 0, 0)
        settings = {'VQFTPROOTBASE': d if bases == 'one root base' else ws}
        activators = []
        root_server = None
        if form == 'inetd':
            a, bob_port = self.inetd(env, {}, d, 'inetd-nobody.log', nobody)
            b, ann_port = self.inetd(env, settings, d, 'inetd-root.log', None)
            activators = [a, b]
        else:
            bob_port = env.port
            env.user = None
            try:
                root_server, ann_port, _, _ = env.start_server('root', env=settings)
            finally:
                env.user = nobody
        tenants = {'nobody': ('bob', bob_port), 'root': ('ann', ann_port)}
        order = [first, 'root' if first == 'nobody' else 'nobody']
        told = []
        for k, tenant in enumerate(order + order):
            user, port = tenants[tenant]
            f = self.login(port, user)
            name = 'web/%s-%d.txt' % (user, k)
            reply = said(lambda: f.storbinary('STOR ' + name, io.BytesIO(name.encode())))
            said(f.quit)
            self.sessions_end(activators)
            told.append((tenant, name, reply))
        if root_server is not None:
            # Stopped in order as env's own server is: its last session's
            # end-of-session submit done before the depot's state is read.
            root_server.send_signal(signal.SIGTERM)
            root_server.wait(timeout=BOUND)
        depot = env.stop()
        faults = ['%s: STOR %s: %s' % t for t in told if not t[2].startswith('226')]
        faults += ['%s: %s lost' % (t[0], t[1]) for t in told
                   if head(depot, '//depot/' + t[1]) != ('add', t[1], 1)]
        if opened(depot):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(depot)])
        self.assertEqual([], faults, '%d sessions' % len(told))


@unittest.skipUnless(os.geteuid() == 0 and users() != [None],
                     'a directory the server cannot write needs a server without privileges')
class RootOrParentNotWritable(StateCase):
    """nobody's server over a root of its own whose parent it cannot
    write: served. Over a root it cannot write: uploads and deletes are
    refused before any data, naming why."""

    def test_the_parent_does_not_matter_the_root_is_named(self):
        self.each(self.check, [(form, which) for form in forms('one server', 'inetd')
                               for which in ('parent', 'root')])

    def check(self, form, which):
        d = self.fresh()
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        nobody = users()[1]
        env = FtpEnv(d, base_state(ws), user=nobody, case=self)
        os.makedirs(root, exist_ok=True)
        shutil.chown(root, nobody)
        not_writable = ws if which == 'parent' else root
        os.chown(not_writable, 0, 0)
        os.chmod(not_writable, 0o755)
        activators = []
        if form == 'inetd':
            a, port = self.inetd(env, {}, d, 'inetd.log', nobody)
            activators = [a]
        else:
            port = env.port
        f = self.login(port)
        listed = []
        if which == 'parent':
            stor = said(lambda: f.storbinary('STOR new.txt', io.BytesIO(b'new\n')))
            # The state in the root is no file of the workspace's.
            f.retrlines('LIST -a', listed.append)
            listed += f.nlst()
        else:
            # Before any data: the STOR's first reply.
            stor = said(lambda: f.transfercmd('STOR new.txt').close() or '150: data taken')
        dele = said(lambda: f.delete('readme.txt'))
        said(f.quit)
        self.sessions_end(activators)
        depot = env.stop()
        if which == 'parent':
            self.assertTrue(stor.startswith('226'), stor)
            self.assertTrue(dele.startswith('250'), dele)
            self.assertEqual(('add', 'new\n', 1), head(depot, '//depot/new.txt'))
            self.assertEqual('delete', head(depot, '//depot/readme.txt')[0])
            self.assertTrue(os.path.isdir(state_dir(root)))
            self.assertEqual([], [line for line in listed if 'vqftpd' in line])
        else:
            cause = '%s: Permission denied' % state_dir(root)
            self.assertTrue(stor.startswith('450'), stor)
            self.assertIn(cause, stor)
            self.assertIn(cause, dele)
            self.assertIsNone(head(depot, '//depot/new.txt'))
            self.assertEqual(('add', 'hello\n', 1), head(depot, '//depot/readme.txt'))
        self.assertEqual([], opened(depot))


class StateBelowARoot(StateCase):
    """ann's state directory lies in ann's root, and bob's root inside
    ann's, so bob's state directory lies below ann's root too: ann's
    session reaches neither through any verb, and a depot file under its
    name is never written there."""

    def test_no_ftp_path_reaches_it(self):
        d = self.fresh()
        ws = os.path.join(d, 'ws')
        state = base_state(ws)
        state['clients']['ftp-bob']['root'] = os.path.join(ws, 'ann', 'bob')
        state['files']['//depot/.vqftpd-state/planted.txt'] = [rev('planted\n')]
        env = FtpEnv(d, state, case=self)
        bob = self.login(env.port, 'bob')
        bob.storbinary('STOR bob.txt', io.BytesIO(b'bob\n'))
        said(bob.quit)
        ann = self.login(env.port)
        ann.storbinary('STOR ann.txt', io.BytesIO(b'ann\n'))
        states = [state_dir(os.path.join(ws, 'ann')), state_dir(os.path.join(ws, 'ann', 'bob'))]
        name = os.path.basename(locks_file(os.path.join(ws, 'ann')))
        before = [sorted(os.listdir(s)) for s in states]
        told = {}
        for at in ('', 'bob/'):
            top = at + '.vqftpd-state'
            steps = [('RETR', lambda: ann.retrbinary('RETR %s/%s' % (top, name), lambda b: None)),
                     ('RETR planted', lambda: ann.retrbinary('RETR %s/planted.txt' % top,
                                                             lambda b: None)),
                     ('STOR', lambda: ann.storbinary('STOR %s/%s' % (top, name),
                                                     io.BytesIO(b'x\n'))),
                     ('STOR case', lambda: ann.storbinary('STOR %s.VQFTPD-STATE/x.txt' % at,
                                                          io.BytesIO(b'x\n'))),
                     ('DELE', lambda: ann.delete('%s/%s' % (top, name))),
                     ('RNFR', lambda: ann.sendcmd('RNFR ' + top)),
                     ('RNTO', lambda: (ann.sendcmd('RNFR web'), ann.sendcmd('RNTO ' + top))),
                     ('MKD', lambda: ann.mkd('web/.vqftpd-state')),
                     ('CWD', lambda: ann.cwd(top)),
                     ('SIZE', lambda: ann.size('%s/%s' % (top, name)))]
            told.update({(at, step): said(call) for step, call in steps})
        said(ann.quit)
        depot = env.stop()
        for step, reply in told.items():
            self.assertTrue(reply[:1] in ('4', '5'), '%s: %s' % (step, reply))
        self.assertEqual(before, [sorted(os.listdir(s)) for s in states])
        self.assertEqual(('add', 'bob\n', 1), head(depot, '//depot/bob.txt'))
        self.assertEqual(('add', 'ann\n', 1), head(depot, '//depot/ann.txt'))
        self.assertIsNotNone(head(depot, '//depot/web/index.html'))
        self.assertEqual([], opened(depot))


if __name__ == '__main__':
    unittest.main()
