"""Whether an upload is live, as other sessions and other processes of one
workspace meet it: the inetd form (a vqftpd -i per connection, under
systemd-socket-activate --inetd) and standalone servers, each run as the
tests' user and, when the tests run as root, as nobody.

- A session whose failed upload kept its record (its undo refused by the
  depot) and which then stores again: every other session's login and
  STOR are answered, and every server process ends once its clients have
  gone.
- A stranger (another account) holding shared locks on a byte, or the
  whole, of each file the server reads or locks that it can open: logins,
  uploads, deletes and renames are answered in bound, a refusal names its
  cause (never "another session is uploading it"), nothing told 226 or 250
  is lost.
- An upload aborted or failed leaves nothing that makes another process's
  DELE or rename of unrelated names busy.
- A session that logged in before another process was killed mid-upload
  renames the directory of that upload: either the rename is whole and the
  dead upload undone, or it is refused before anything moved.

Every bound here (BOUND) is a failure's limit, never a wait for something
to happen: each step waits for a reply or a process's end."""

import ftplib
import glob
import io
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from ftp_session_env import (FtpEnv, base_state, child_pids, earlier_state_file, end_group,
                             head, inetd_unprivileged, opened, rev, spawn,
                             start_socket_activated, state_dir, unprivileged_user, wait_for)
from ftp_session_env import uploads_file as state_uploads_file
from upload_kills import serving_process

# A reply that has not come in this many seconds is taken as none.
BOUND = 15
BLOCK = 16384
BLOCKS = 16
OLD = 'old bytes\n'
BUSY = 'another session of this workspace is uploading it'
INETD = shutil.which('systemd-socket-activate') is not None
UNPRIVILEGED, _ = unprivileged_user()
# Another account than the server's, for a server run as the tests' user
# or as UNPRIVILEGED: a number no account of the system needs to have.
OTHER_UID = 65533


def content(name, tag=''):
    """What an upload of name sends, whole: BLOCKS blocks of its own lines
    (tagged, so that uploads of one name differ)."""
    line = (name + tag + '\n').encode()
    return line * (BLOCK // len(line)) * BLOCKS


def uploads_file(root):
    """The uploads file of the workspace at root: in the server's state
    directory, or, where the server keeps it in an earlier form beside the
    root or in the state directory beside it, there."""
    state = state_dir(root)
    if os.path.isdir(state):
        return state_uploads_file(root)
    beside = os.path.join(os.path.dirname(os.path.realpath(root)), '.vqftpd-state')
    if os.path.isdir(beside):
        found = glob.glob(os.path.join(beside, '*.uploads'))
        path = earlier_state_file(beside, root, '.uploads')
        if not os.path.exists(path) and len(found) == 1:
            return found[0]
        return path
    return os.path.join(os.path.dirname(root), '.%s.vqftpd-uploads' % os.path.basename(root))


def lock_files(root):
    """The files whose locks the server takes or reads, beside the uploads
    file: the state directory and its lock file where there is one."""
    state = state_dir(root)
    if not os.path.isdir(state):
        return []
    return [state] + glob.glob(os.path.join(state, '*.locks'))


def forms(*wanted):
    """The forms of serving that run here, of those wanted."""
    return [f for f in wanted if f != 'inetd' or INETD]


def users(inetd=False):
    """Who the server runs as: the tests' user (None), and UNPRIVILEGED
    where the tests can run it so."""
    out = [None]
    if UNPRIVILEGED and not (inetd and inetd_unprivileged(UNPRIVILEGED)):
        out.append(UNPRIVILEGED)
    return out


def one_line(text):
    return ' | '.join(text.splitlines()) if text else '---'


def refusal(x):
    """The reply an ftplib call raised, on one line, or '---' and what
    ended it when no reply came in bound (or the connection ended)."""
    if isinstance(x, ftplib.Error):
        return one_line(str(x))
    return '--- %s: %s' % (type(x).__name__, x)


def said(call):
    """The reply to an ftplib call on one line, whether it raised it or not
    (see refusal)."""
    try:
        text = call()
    except (ftplib.Error, OSError, EOFError) as x:
        return refusal(x)
    return one_line(text)


class Served:
    """The simulator and a form of serving ann's workspace: 'inetd' (a
    process per connection), 'one server' (every session in one process)
    or 'two servers' (other_port reaches a second standalone server). The
    servers run as user, with the settings env (see FtpEnv); the case's end
    ends every process."""

    def __init__(self, case, tmp, state, form, user=None, env=None):
        self.case, self.tmp, self.form = case, tmp, form
        self.root = os.path.join(tmp, 'ws', 'ann')
        self.env = FtpEnv(tmp, state, user=user, env=env)
        case.addCleanup(self.env.close)
        self.servers = [self.env.server]
        self.activator = None
        if form == 'inetd':
            self.activator, self.port = start_socket_activated(
                self.env.env, self.env.sim_port, tmp, os.path.join(tmp, 'inetd.log'),
                backlog=32, user=user, program=self.env.program)
            case.addCleanup(end_group, self.activator)
            self.other_port = self.port
        else:
            self.port = self.other_port = self.env.port
            if form == 'two servers':
                proc, self.other_port, _, _ = self.env.start_server('second')
                self.servers.append(proc)

    def login(self, other=False, user='ann'):
        """A session of user on the first port, or on other_port."""
        f = ftplib.FTP()
        self.case.addCleanup(f.close)
        try:
            f.connect('127.0.0.1', self.other_port if other else self.port, timeout=BOUND)
            f.login(user, user + '-pass')
        except BaseException:
            # The client goes, as one refused does.
            f.close()
            raise
        return f

    def uploads(self):
        return uploads_file(self.root)

    def server_of(self, f, other=False):
        """The process serving session f: its connection's in the inetd
        form, else the server's."""
        if self.activator is not None:
            return serving_process(self.activator, self.port, f.sock.getsockname()[1])
        return self.servers[1 if other and len(self.servers) > 1 else 0].pid

    def ended(self, pid):
        """Whether process pid has ended (in bound)."""
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            return True
        try:
            return bool(select.select([pidfd], [], [], BOUND)[0])
        finally:
            os.close(pidfd)

    def sessions_ended(self):
        """Whether every connection's process has ended (in bound) once
        their clients have gone: none spins or waits on."""
        if self.activator is None:
            return True
        try:
            wait_for(lambda: not child_pids(self.activator.pid), "the sessions' end", BOUND)
        except AssertionError:
            return False
        return True

    def stop(self):
        """Ends the servers in order (each in bound) and the simulator:
        answers (the depot's state, the servers that did not stop)."""
        stuck = []
        if self.activator is not None and not self.sessions_ended():
            stuck.append('inetd sessions %s' % child_pids(self.activator.pid))
        for proc in self.servers:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=BOUND)
                except subprocess.TimeoutExpired:
                    stuck.append('server %d' % proc.pid)
                    end_group(proc)
        if self.activator is not None:
            end_group(self.activator)
        state = self.env.stop_sim()
        self.env.close()
        return state, stuck

    def log(self):
        out = self.env.server_text()
        for name in ('second.log', 'inetd.log'):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, 'rb') as f:
                    out += f.read().decode(errors='replace')
        return out


class Upload:
    """A STOR of name in session f, begun (its 150 came), or refused
    (refused holds the reply)."""

    def __init__(self, f, name, data=None):
        self.f, self.name, self.sent = f, name, 0
        self.data = data or content(name)
        self.refused = None
        self.conn = None
        try:
            f.voidcmd('TYPE I')
            self.conn = f.transfercmd('STOR ' + name)
        except (ftplib.Error, OSError, EOFError) as x:
            self.refused = refusal(x)

    def send(self, blocks):
        """Sends up to blocks more blocks of the data."""
        end = min(BLOCKS, self.sent + blocks)
        self.conn.sendall(self.data[self.sent * BLOCK:end * BLOCK])
        self.sent = end

    def finish(self):
        """The rest of the data, and the STOR's reply."""
        if self.refused is not None:
            return self.refused
        try:
            self.send(BLOCKS)
            self.conn.close()
        except OSError as x:
            return '--- %s' % x
        return said(self.f.voidresp)


def landed(state, name, revisions, data=None):
    """Whether the depot's head of name is the whole upload (data, or
    content(name)), its revisions-th revision."""
    got = head(state, '//depot/' + name)
    return got is not None and got[0] in ('add', 'edit') and \
        got[1] == (data or content(name)).decode() and got[2] == revisions


class LivenessCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftplive-')
        self.addCleanup(tmp.cleanup)
        self.base = tmp.name

    def fresh(self):
        """A directory of its own for one run."""
        return tempfile.mkdtemp(dir=self.base)

    def each(self, run, cells):
        """run(*cell) for every cell, each in a sub-test."""
        for cell in cells:
            with self.subTest(cell=cell):
                run(*cell)


class SessionWithTwoLiveRecords(LivenessCase):
    """ann's session S stores web/first.bin, whose open the depot lets the
    upload make but whose next two reverts it refuses (an outage): the
    upload fails (451), its undo with it, and its record stays for a later
    login. S then stores second.bin, with
    (non-adjacent) or without (adjacent) another session's upload begun in
    between. While S receives it, other sessions log in and store."""

    def test_every_other_session_is_answered_and_no_process_spins(self):
        self.each(self.check, [(form, user, between)
                               for form in forms('inetd', 'one server')
                               for user in users(form == 'inetd')
                               for between in ('adjacent', 'non-adjacent')])

    def check(self, form, user, between):
        d = self.fresh()
        os.chmod(d, 0o755)
        state = base_state(os.path.join(d, 'ws'))
        # The upload's two reverts (before its second open, and its undo)
        # are refused; the depot is back for later ones.
        state['faults'] = [{'command': 'revert', 'file': '//depot/web/first.bin',
                            'error': 'revert refused: the depot is away', 'times': 2}]
        served = Served(self, d, state, form, user)
        s = served.login()
        failed = said(lambda: s.storbinary('STOR web/first.bin', io.BytesIO(b'first\n')))
        self.assertTrue(failed.startswith('451'), failed)
        middle = None
        if between == 'non-adjacent':
            middle = Upload(served.login(other=True), 'middle.bin')
            self.assertIsNone(middle.refused)
            middle.send(1)
        second = Upload(s, 'second.bin')
        self.assertIsNone(second.refused)
        second.send(BLOCKS // 2)
        faults = []
        for k in range(3):
            name = 'other%d.bin' % k
            try:
                o = served.login(other=True)
            except (ftplib.Error, OSError, EOFError) as x:
                faults.append('login %d: %s' % (k, refusal(x)))
                continue
            reply = said(lambda: o.storbinary('STOR ' + name, io.BytesIO(content(name))))
            if not reply.startswith('226'):
                faults.append('STOR %s: %s' % (name, reply))
            said(o.quit)
        for upload in [second] + ([middle] if middle else []):
            reply = upload.finish()
            if not reply.startswith('226'):
                faults.append('%s: %s' % (upload.name, reply))
        said(s.quit)
        if middle:
            said(middle.f.quit)
        if not served.sessions_ended():
            faults.append('sessions still running after their clients quit')
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        for name in ['second.bin'] + ['other%d.bin' % k for k in range(3)] + \
                ([middle.name] if middle else []):
            if not landed(state, name, 1):
                faults.append('lost %s: %r' % (name, (head(state, '//depot/' + name) or
                                                      ('none',))[0]))
        self.assertEqual([], faults)
        self.assertEqual([], opened(state))


# Run as a stranger: argv start, length, then paths. Opens each path it
# can for reading and holds shared locks on [start, start+length) (length
# 0: to the end and beyond) of each, an open-file-description lock and a
# process's lock, on descriptors of their own, and on the whole a flock
# too. Prints "locked <the paths it holds>" and holds them until its
# standard input ends.
STRANGER = r'''
import fcntl, os, struct, sys
F_OFD_SETLK = 37
start, length = int(sys.argv[1]), int(sys.argv[2])
held, fds = [], []
for path in sys.argv[3:]:
    try:
        ofd, posix = (os.open(path, os.O_RDONLY | os.O_NOFOLLOW) for _ in range(2))
    except OSError:
        continue
    lock = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, start, length, 0)
    fcntl.fcntl(ofd, F_OFD_SETLK, lock)
    fcntl.fcntl(posix, fcntl.F_SETLK, lock)
    if length == 0:
        fcntl.flock(ofd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    fds += [ofd, posix]
    held.append(path)
print("locked " + " ".join(held), flush=True)
sys.stdin.read()
'''


class Stranger:
    """A process of another account holding locks (see STRANGER)."""

    def __init__(self, case, uid, start, length, paths):
        self.proc = spawn(as_stranger([STRANGER_PYTHON, '-c', STRANGER, str(start), str(length)] +
                                      list(paths), uid),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        case.addCleanup(end_group, self.proc)
        ready, _, _ = select.select([self.proc.stdout], [], [], BOUND)
        line = self.proc.stdout.readline().decode().split() if ready else []
        if line[:1] != ['locked']:
            raise AssertionError('the stranger took no locks: %r' % line)
        self.held = line[1:]

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=BOUND)
        self.proc.stdout.close()


# The stranger's Python: the system's, which every account can run.
STRANGER_PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable


def as_stranger(argv, uid):
    """argv run as uid (its group the same number), with no other groups."""
    return [sys.executable, '-c',
            'import os, sys; os.setgroups([]); os.setgid(%d); os.setuid(%d); '
            'os.execvp(sys.argv[1], sys.argv[1:])' % (uid, uid)] + argv


def names_a_cause(reply, paths):
    """Whether a refusal names what it could not have: one of the locked
    files, or a lock."""
    return any(os.path.basename(p) in reply for p in paths) or 'lock' in reply.lower()


@unittest.skipUnless(os.geteuid() == 0, 'a stranger of another account needs root to start')
class StrangersLocks(LivenessCase):
    """While a stranger holds its locks, another process's session logs
    in, stores a new file and an edit, deletes a file and renames a file
    and a directory; once it has let go, a last session stores a file."""

    # (what is locked: start, length); the random byte is drawn per run.
    RANGES = (('whole', 0, 0), ('byte 0', 0, 1), ('byte 1', 1, 1), ('byte 2', 2, 1),
              ('a random byte', None, 1))
    # 'loosened': the uploads file and the state directory's files made
    # readable by all (the directory searchable), as an operator might:
    # refused from then on, naming the file, until the state directory is
    # removed (which the refusal says to do).
    FILES = ('root', 'root base', 'uploads file', 'lock files', 'all', 'loosened')

    def test_no_hang_no_false_refusal_nothing_lost(self):
        rng = random.Random()
        cells = []
        for form in forms('inetd', 'one server'):
            for user in users(form == 'inetd'):
                for what in self.FILES:
                    for label, start, length in self.RANGES:
                        if start is None:
                            start = rng.randrange(1, 1 << 62)
                        cells.append((form, user, what, label, start, length))
        self.each(self.check, cells)

    def paths(self, served, what):
        base = served.tmp
        found = {'root': [served.root], 'root base': [base],
                 'uploads file': [served.uploads()],
                 'lock files': lock_files(served.root)}
        if what == 'loosened':
            loose = found['uploads file'] + found['lock files']
            for path in loose:
                if os.path.exists(path):
                    os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
            return loose
        if what == 'all':
            return found['root'] + found['root base'] + found['uploads file'] + \
                found['lock files']
        return found[what]

    def check(self, form, user, what, label, start, length):
        d = self.fresh()
        # Where a stranger can look, as a root base in a shared place is.
        os.chmod(self.base, 0o711)
        os.chmod(d, 0o755)
        os.makedirs(os.path.join(d, 'ws', 'ann', 'web'))
        state = base_state(os.path.join(d, 'ws'))
        state['files']['//depot/old.bin'] = [rev(OLD, ftype='binary')]
        served = Served(self, d, state, form, user)
        # A first session makes every file the server keeps.
        first = served.login()
        first.storbinary('STOR first.txt', io.BytesIO(b'first\n'))
        first.quit()
        if not served.sessions_ended():
            self.fail('the first session did not end')
        paths = [p for p in self.paths(served, what) if os.path.exists(p)]
        stranger = Stranger(self, OTHER_UID if user else 65534, start, length, paths)
        if what in ('root', 'root base', 'all', 'loosened'):
            self.assertTrue(stranger.held, 'the stranger could open none of %s' % paths)
        faults, told = [], {}
        try:
            f = served.login(other=True)
        except (ftplib.Error, OSError, EOFError) as x:
            f = None
            reply = refusal(x)
            if reply.startswith('---') or not names_a_cause(reply, paths):
                faults.append('login: ' + reply)
        if f is not None:
            steps = [('STOR new.bin', lambda: f.storbinary('STOR new.bin',
                                                           io.BytesIO(content('new.bin')))),
                     ('STOR old.bin', lambda: f.storbinary('STOR old.bin',
                                                           io.BytesIO(content('old.bin')))),
                     ('DELE', lambda: f.delete('readme.txt')),
                     ('rename file', lambda: f.rename('web/about.html', 'web/moved.html')),
                     ('rename directory', lambda: f.rename('docs', 'moved-docs'))]
            for step, call in steps:
                reply = said(call)
                told[step] = reply
                if reply.startswith('---'):
                    faults.append('%s: no answer (%s)' % (step, reply))
                    break
                # Busy is the kernel's word where the stranger can lock
                # what the server's uploads lock.
                if not reply.startswith(('2', '1')) and (
                        (BUSY in reply and what != 'loosened') or
                        not (names_a_cause(reply, paths) or BUSY in reply)):
                    faults.append('%s: %s' % (step, reply))
            said(f.quit)
        stranger.release()
        if what == 'loosened':
            shutil.rmtree(state_dir(served.root))
        try:
            last = served.login()
            reply = said(lambda: last.storbinary('STOR last.txt', io.BytesIO(b'last\n')))
            said(last.quit)
        except (ftplib.Error, OSError, EOFError) as x:
            reply = 'login: ' + refusal(x)
        if not reply.startswith('226'):
            faults.append('after the stranger: STOR last.txt: ' + reply)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        if told.get('STOR new.bin', '').startswith('226') and not landed(state, 'new.bin', 1):
            faults.append('lost new.bin')
        if told.get('STOR old.bin', '').startswith('226') and not landed(state, 'old.bin', 2):
            faults.append('lost old.bin')
        if told.get('DELE', '').startswith('250') and \
                (head(state, '//depot/readme.txt') or ('',))[0] != 'delete':
            faults.append('lost the DELE')
        if told.get('rename file', '').startswith('250') and \
                head(state, '//depot/web/moved.html') is None:
            faults.append('lost the file rename')
        if told.get('rename directory', '').startswith('250') and \
                head(state, '//depot/moved-docs/guide.txt') is None:
            faults.append('lost the directory rename')
        if head(state, '//depot/last.txt') != ('add', 'last\n', 1):
            faults.append('lost last.txt')
        if opened(state):
            faults.append('left opened: %r' % [o['depotFile'] for o in opened(state)])
        self.assertEqual([], faults, 'the stranger held %s:\n%s' % (stranger.held,
                                                                      '\n'.join(faults)))


class AbortedOrFailedUpload(LivenessCase):
    """ann's session A ends an upload of web/x.bin without its data kept,
    and stays logged in; a session of another process then deletes and
    renames names that upload has nothing to do with."""

    # (how: the faults the depot is given, or how the client ends it)
    HOWS = {
        'ABOR': [],
        'data connection reset': [],
        'add refused': [{'command': 'add', 'file': '@ROOT@/web/x.bin',
                         'error': 'add refused'}],
        'edit refused': [{'command': 'edit', 'file': '//depot/web/x.bin',
                          'error': 'edit refused'}],
        # Its two reverts, before its second open and its undo; the
        # depot is back for later ones.
        'undo refused': [{'command': 'revert', 'file': '//depot/web/x.bin',
                          'error': 'revert refused', 'times': 2}],
        # Every revert of it, later ones too.
        'undo refused for good': [{'command': 'revert', 'file': '//depot/web/x.bin',
                                   'error': 'revert refused'}],
    }

    def test_leaves_nothing_that_makes_unrelated_names_busy(self):
        self.each(self.check, [(form, user, how)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for how in self.HOWS])

    def check(self, form, user, how):
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        # A new file's faults name it as the server does, by its local path.
        state['faults'] = json.loads(json.dumps(self.HOWS[how]).replace(
            '@ROOT@', os.path.join(d, 'ws', 'ann')))
        if how == 'edit refused':
            state['files']['//depot/web/x.bin'] = [rev(OLD, ftype='binary')]
        served = Served(self, d, state, form, user)
        a = served.login()
        upload = Upload(a, 'web/x.bin')
        if how not in ('ABOR', 'data connection reset') and upload.refused:
            ended = upload.refused
        elif how == 'ABOR':
            upload.send(BLOCKS // 2)
            ended = said(a.abort)
            upload.conn.close()
            # The 426 of the transfer, or the 226 of the ABOR, whichever
            # is left.
            said(lambda: a.sendcmd('NOOP'))
        elif how == 'data connection reset':
            upload.send(BLOCKS // 2)
            upload.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\1\0\0\0\0\0\0\0')
            upload.conn.close()
            ended = said(a.voidresp)
        else:
            ended = upload.finish()
        self.assertFalse(ended.startswith(('226', '---')), ended)
        # A's session goes on.
        self.assertTrue(said(lambda: a.sendcmd('NOOP')).startswith('200'))
        b = served.login(other=True)
        def made(depot_file):
            return lambda state: head(state, depot_file) is not None

        # (step, the call, whether the depot shows it done)
        steps = [('DELE web/index.html', lambda: b.delete('web/index.html'),
                  lambda state: head(state, '//depot/web/index.html')[0] == 'delete'),
                 ('rename web/about.html', lambda: b.rename('web/about.html', 'web/moved.html'),
                  made('//depot/web/moved.html')),
                 ('rename docs', lambda: b.rename('docs', 'moved-docs'),
                  made('//depot/moved-docs/guide.txt'))]
        if not how.startswith('undo refused'):
            # Nothing is left of the upload below web.
            steps.append(('rename web', lambda: b.rename('web', 'site'),
                          made('//depot/site/css/site.css')))
        faults, told = [], []
        for step, call, done in steps:
            reply = said(call)
            told.append((step, reply, done))
            if not reply.startswith('250'):
                faults.append('%s: %s' % (step, reply))
        said(b.quit)
        said(a.quit)
        state, stuck = served.stop()
        faults += ['did not stop: ' + s for s in stuck]
        for step, reply, done in told:
            if done(state) != reply.startswith('250'):
                faults.append('%s: told %s, the depot shows it %s' % (
                    step, reply[:3], 'done' if done(state) else 'not done'))
        # What the depot cannot revert stays opened; nothing else.
        left = [o['depotFile'] for o in opened(state)
                if not (how == 'undo refused for good' and o['depotFile'] == '//depot/web/x.bin')]
        if left:
            faults.append('left opened: %s' % ' '.join(sorted(left)))
        self.assertEqual([], faults, 'the upload ended: ' + ended)


class RenameOverADeadUpload(LivenessCase):
    """S logs in; another process is killed while it receives the new
    file web/x.bin; S then renames web."""

    REPEATS = 4

    def test_is_whole_with_the_upload_undone_or_refused_before_anything_moved(self):
        self.each(self.check, [(form, user, k)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for k in range(self.REPEATS)])

    def check(self, form, user, _):
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), form, user)
        s = served.login()
        p = served.login(other=True)
        upload = Upload(p, 'web/x.bin')
        self.assertIsNone(upload.refused)
        upload.send(random.randrange(0, BLOCKS))
        pid = served.server_of(p, other=True)
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        p.close()
        if form == 'two servers':
            served.servers[1].wait(timeout=BOUND)
        else:
            self.assertTrue(served.ended(pid), 'the killed process lives on')
        rnfr = said(lambda: s.sendcmd('RNFR web'))
        rnto = said(lambda: s.sendcmd('RNTO site')) if rnfr.startswith('350') else rnfr
        said(s.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        moved = sorted(p for p in state['files'] if p.startswith('//depot/site/'))
        kept = [p for p in ('//depot/web/index.html', '//depot/web/about.html',
                            '//depot/web/css/site.css')
                if (head(state, p) or ('delete',))[0] != 'delete']
        if rnto.startswith('250'):
            self.assertEqual(['//depot/site/about.html', '//depot/site/css/site.css',
                              '//depot/site/index.html'], moved, rnto)
            self.assertEqual([], kept, rnto)
        else:
            self.assertEqual([], moved, rnto)
            self.assertEqual(3, len(kept), rnto)
        for name in ('//depot/web/x.bin', '//depot/site/x.bin'):
            self.assertIsNone(head(state, name), rnto)
        self.assertEqual([], opened(state), rnto)


if __name__ == '__main__':
    unittest.main()
