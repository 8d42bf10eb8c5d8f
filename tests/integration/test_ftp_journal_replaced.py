"""The uploads file of a workspace truncated, removed or replaced while a
session receives a file, as an operator's clean-up or restore does it: the
receiving process does not end by a signal, a standalone server's other
sessions go on, the session end of another process (the inetd form: a
process for each connection) undoes nothing of the upload, which is then
submitted as told, and a rename of the directory it goes to is refused
while it runs."""

import contextlib
import ftplib
import io
import os
import shutil
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, base_state, child_pids, head, opened, rev,
                             start_socket_activated, uploads_file, wait_for)

DATA = b'received while the uploads file was changed under it\n' * 4000
# Each change of the file, each kind of upload, so many times (the
# figures before the mend were whole: every run lost the upload).
REPEATS = 3
CHANGES = ('rm', 'mv over', 'truncate', 'cp small', 'cp same size')


def change_file(how, journal, backup):
    """Changes the uploads file as an operator's command does."""
    if how == 'rm':
        os.remove(journal)
    elif how == 'mv over':
        os.replace(backup, journal)
    elif how == 'truncate':
        os.truncate(journal, 0)
    elif how == 'cp small':
        with open(journal, 'wb') as f:
            f.write(b'x\n')
    elif how == 'cp same size':
        # An older copy, as large as the file is now, written in place.
        size = os.path.getsize(journal)
        with open(backup, 'rb') as f:
            older = f.read()[:size].ljust(size, b'\0')
        with open(journal, 'wb') as f:
            f.write(older)
    else:
        raise ValueError(how)


class ReplacedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.base = tmp.name

    def fresh(self):
        """A directory of its own for one run: depot, workspaces, logs."""
        d = tempfile.mkdtemp(dir=self.base)
        ws = os.path.join(d, 'ws')
        # The root base is d (FtpEnv's); the state lies beside the root.
        return d, ws, uploads_file(os.path.join(ws, 'ann'))

    @staticmethod
    def state(ws):
        state = base_state(ws)
        state['files']['//depot/big.bin'] = [rev('old\n', ftype='binary')]
        return state

    @staticmethod
    def login(run, port, user='ann'):
        """ftp_login, closed when run (an ExitStack) ends."""
        f = ftplib.FTP()
        run.callback(f.close)
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        f.login(user, user + '-pass')
        return f

    @staticmethod
    def inetd(run, env, d):
        """The inetd form; its activator (with .port) ends when run ends."""
        activator, port = start_socket_activated(env.env, env.sim_port, d,
                                                 os.path.join(d, 'inetd.log'))
        run.callback(lambda: activator.poll() is None and (activator.kill(), activator.wait()))
        activator.port = port
        return activator

    def begin(self, port, target, run):
        """A session of ann that has begun receiving target: its record
        is in the file."""
        f = self.login(run, port)
        f.voidcmd('TYPE I')
        data = f.transfercmd('STOR ' + target)
        run.callback(data.close)
        data.sendall(DATA[:len(DATA) // 2])
        return f, data

    @staticmethod
    def end(f, data):
        """The rest of the data; the reply to the upload."""
        data.sendall(DATA[len(DATA) // 2:])
        data.close()
        try:
            reply = f.getresp()
            f.quit()
        except (ftplib.Error, EOFError, OSError) as x:
            # The process gone (a signal), or a failure reply.
            f.close()
            return '%s: %s' % (type(x).__name__, x)
        return reply


@unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
class AnotherProcessesSessionEnd(ReplacedCase):
    def test_undoes_nothing_of_an_upload_whatever_became_of_the_file(self):
        lost = []
        runs = 0
        for how in CHANGES:
            for target, existing in (('big.bin', True), ('fresh.bin', False)):
                for _ in range(REPEATS):
                    runs += 1
                    try:
                        outcome = self.run_once(how, target, existing)
                    except (AssertionError, ftplib.Error, EOFError, OSError) as x:
                        outcome = '%s: %s' % (type(x).__name__, x)
                    if outcome:
                        lost.append('%s, %s: %s' % (how, target, outcome))
        self.assertFalse(lost, '%d of %d uploads lost:\n%s' % (len(lost), runs, '\n'.join(lost)))

    def run_once(self, how, target, existing):
        # Whatever the outcome, the run ends its servers and connections
        # before the next begins.
        with contextlib.ExitStack() as run:
            return self.run_in(run, how, target, existing)

    def run_in(self, run, how, target, existing):
        d, ws, journal = self.fresh()
        env = FtpEnv(d, self.state(ws))
        run.callback(env.stop)
        activator = self.inetd(run, env, d)
        port = activator.port
        # An earlier session leaves the file as uploads do; a copy of it
        # then (its mode kept: one open to others is refused whatever it
        # holds) is the older file that a restore brings back.
        first = self.login(run, port)
        first.storbinary('STOR first.txt', io.BytesIO(b'first\n'))
        first.quit()
        wait_for(lambda: not child_pids(activator.pid), 'the first session\'s end')
        backup = os.path.join(d, 'uploads.older')
        shutil.copy(journal, backup)

        receiving, data = self.begin(port, target, run)
        change_file(how, journal, backup)
        # Another process's session stores a file and ends meanwhile.
        other = self.login(run, port)
        other.storbinary('STOR other.bin', io.BytesIO(b'other\n'))
        other.quit()
        wait_for(lambda: len(child_pids(activator.pid)) == 1, 'the other session\'s end')
        reply = self.end(receiving, data)
        wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
        activator.kill()
        activator.wait()
        state = env.stop()
        if not reply.startswith('226'):
            return reply
        got = head(state, '//depot/' + target)
        if got is None or got[1] != DATA.decode() or got[2] != (2 if existing else 1):
            return 'told 226, depot holds %r' % (got[:1] + got[2:] if got else None,)
        if head(state, '//depot/other.bin') != ('add', 'other\n', 1):
            return 'the other session\'s file: %r' % (head(state, '//depot/other.bin'),)
        if opened(state):
            return 'left opened: %r' % [o['depotFile'] for o in opened(state)]
        return None


class TruncatedWhileReceiving(ReplacedCase):
    """Nothing writes the file again before the upload's data is in place."""

    @unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
    def test_the_inetd_form_answers_and_keeps_the_upload(self):
        for target in ('big.bin', 'fresh.bin') * REPEATS:
            with self.subTest(target=target), contextlib.ExitStack() as run:
                d, ws, journal = self.fresh()
                env = FtpEnv(d, self.state(ws))
                run.callback(env.stop)
                activator = self.inetd(run, env, d)
                receiving, data = self.begin(activator.port, target, run)
                os.truncate(journal, 0)
                reply = self.end(receiving, data)
                self.assertTrue(reply.startswith('226'), reply)
                wait_for(lambda: not child_pids(activator.pid), 'the session\'s end')
                state = env.stop()
                self.assertEqual(DATA.decode(), head(state, '//depot/' + target)[1])
                self.assertEqual([], opened(state))

    def test_one_server_answers_and_every_session_goes_on(self):
        for _ in range(REPEATS):
            with self.subTest(), contextlib.ExitStack() as run:
                self.check_one_server(run)

    def check_one_server(self, run):
        d, ws, journal = self.fresh()
        env = FtpEnv(d, self.state(ws))
        run.callback(env.stop)
        bystander = self.login(run, env.port, 'bob')
        receiving, data = self.begin(env.port, 'big.bin', run)
        os.truncate(journal, 0)
        reply = self.end(receiving, data)
        self.assertTrue(reply.startswith('226'), reply)
        # Another user's session, and a new connection, are served.
        bystander.storbinary('STOR bob.txt', io.BytesIO(b'bob\n'))
        bystander.quit()
        later = self.login(run, env.port)
        later.storbinary('STOR later.txt', io.BytesIO(b'later\n'))
        later.quit()
        self.assertEqual(0, env.stop_server())
        state = env.stop()
        self.assertEqual(DATA.decode(), head(state, '//depot/big.bin')[1])
        self.assertEqual(('add', 'bob\n', 1), head(state, '//depot/bob.txt'))
        self.assertEqual(('add', 'later\n', 1), head(state, '//depot/later.txt'))


if __name__ == '__main__':
    unittest.main()


@unittest.skipUnless(shutil.which('systemd-socket-activate'), 'needs systemd-socket-activate')
class DirectoryRenameOfAnotherProcess(ReplacedCase):
    def test_is_refused_while_an_upload_below_runs_whatever_became_of_the_file(self):
        # A workspace's first upload, which comes before its root, and one
        # of a workspace whose root an earlier session made.
        for earlier in (False, True):
            with self.subTest(earlier_session=earlier):
                self.check_refused(earlier)

    def check_refused(self, earlier):
        with contextlib.ExitStack() as run:
            d, ws, journal = self.fresh()
            env = FtpEnv(d, self.state(ws))
            run.callback(env.stop)
            activator = self.inetd(run, env, d)
            if earlier:
                first = self.login(run, activator.port)
                first.storbinary('STOR first.txt', io.BytesIO(b'first\n'))
                first.quit()
                wait_for(lambda: not child_pids(activator.pid), 'the first session\'s end')
            receiving, data = self.begin(activator.port, 'web/fresh.bin', run)
            os.remove(journal)
            other = self.login(run, activator.port)
            with self.assertRaisesRegex(ftplib.error_temp, '^450'):
                other.rename('web', 'moved')
            other.quit()
            self.assertTrue(self.end(receiving, data).startswith('226'))
            wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
            state = env.stop()
        self.assertEqual(('add', DATA.decode(), 1), head(state, '//depot/web/fresh.bin'))
        self.assertEqual(('add', '<p>index</p>\n', 1), head(state, '//depot/web/index.html'))
        self.assertIsNone(head(state, '//depot/moved/index.html'))
        self.assertEqual([], opened(state))
