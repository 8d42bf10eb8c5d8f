"""One workspace served by more than one process: two vqftpd on one root
base and one simulator, ann logged in to each, and the inetd form (one
process per connection, under systemd-socket-activate --inetd) with eight
curl uploads at a time. The session end of one process leaves alone an
upload that the other is still receiving, and a session that finds the
workspace held by another (in its own process or the other one) for longer
than a login waits is answered 450 "busy" (a login 421) instead of waiting
in silence."""

import concurrent.futures
import ftplib
import io
import os
import select
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, base_state, child_pids, ftp_login, head, opened, rev,
                             start_socket_activated, wait_for)

EDIT = b'edited while the other process came and went\n' * 2000


class SharedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self, state):
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        second, port, _, _ = env.start_server('second')
        self.addCleanup(lambda: second.poll() is None and (second.terminate(), second.wait()))
        return env, second, port

    def start_inetd(self, env):
        activator, port = start_socket_activated(env.env, env.sim_port, self.dir,
                                                 os.path.join(self.dir, 'inetd.log'), backlog=64,
                                                 case=self)
        return activator, port


class SessionEndOfAnotherProcess(SharedCase):
    def test_leaves_an_upload_in_progress_alone(self):
        for target, existing in (('readme.txt', True), ('web/fresh.bin', False)):
            with self.subTest(target=target):
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.check_upload_kept(target, existing)

    def check_upload_kept(self, target, existing):
        env, second, second_port = self.start(base_state(os.path.join(self.dir, 'ws')))
        receiving = ftp_login(self, env.port)
        receiving.voidcmd('TYPE I')
        data = receiving.transfercmd('STOR ' + target)
        data.sendall(EDIT[:len(EDIT) // 2])

        # Meanwhile the other process's session stores a file and ends; its
        # process stops in order, so its session end is done when it exits.
        other = ftp_login(self, second_port)
        other.storbinary('STOR other.bin', io.BytesIO(b'other\n'))
        other.quit()
        second.terminate()
        self.assertEqual(0, second.wait(timeout=TIMEOUT))

        data.sendall(EDIT[len(EDIT) // 2:])
        data.close()
        self.assertTrue(receiving.voidresp().startswith('226'))
        receiving.quit()
        state = env.stop()
        rev = head(state, '//depot/' + target)
        self.assertIsNotNone(rev)
        self.assertEqual(EDIT.decode(), rev[1])
        self.assertEqual(2 if existing else 1, rev[2])
        self.assertEqual(('add', 'other\n', 1), head(state, '//depot/other.bin'))
        self.assertEqual([], opened(state))


class WorkspaceHeldByAnother(SharedCase):
    def test_a_verb_is_answered_busy_then_served_once_it_is_free(self):
        # The holder's depot call waits in the simulator until released.
        state = base_state(os.path.join(self.dir, 'ws'))
        state['faults'] = [{'command': 'delete', 'hold': True}]
        env, _, second_port = self.start(state)
        holder = ftp_login(self, env.port)
        asking = {where: ftp_login(self, port)
                  for where, port in (('same process', env.port),
                                      ('other process', second_port))}
        holder.putcmd('DELE web/about.html')
        self.assertEqual('delete', env.wait_held())
        for where, f in asking.items():
            for verb, run in (('NLST', lambda f: f.nlst('web')),
                              ('STOR', lambda f: f.storbinary('STOR web/n.txt',
                                                              io.BytesIO(b'n\n')))):
                with self.subTest(where=where, verb=verb):
                    with self.assertRaises(ftplib.error_temp) as caught:
                        run(f)
                    reply = str(caught.exception)
                    self.assertTrue(reply.startswith('450'), reply)
                    self.assertIn('busy', reply)
            # A verb of the connection alone is answered all the same.
            self.assertTrue(f.sendcmd('PWD').startswith('257'))
        env.release()
        self.assertTrue(holder.getresp().startswith('250'))
        again = asking['other process']
        again.storbinary('STOR web/n.txt', io.BytesIO(b'n\n'))
        self.assertIn('n.txt', again.nlst('web'))
        for f in list(asking.values()) + [holder]:
            f.quit()
        state = env.stop()
        self.assertEqual(('add', 'n\n', 1), head(state, '//depot/web/n.txt'))
        self.assertEqual('delete', head(state, '//depot/web/about.html')[0])
        self.assertEqual([], opened(state))


class LoginWhileAnotherSubmits(SharedCase):
    """A login that finds the workspace held by another session's submit
    is answered 421 "busy" (and closed) while the submit still runs, in
    every form: the same server, another server on the same root base, and
    the inetd form (each connection a process of its own)."""

    def test_a_login_is_answered_busy_while_the_submit_is_held(self):
        for form in ('one server', 'two servers', 'inetd'):
            if form == 'inetd' and not shutil.which('systemd-socket-activate'):
                continue
            with self.subTest(form=form):
                self.dir = tempfile.mkdtemp(dir=self.dir)
                self.check_busy_login(form)

    def check_busy_login(self, form):
        state = base_state(os.path.join(self.dir, 'ws'))
        state['faults'] = [{'command': 'submit', 'hold': True}]
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        holder_port = asking_port = env.port
        activator = None
        if form == 'two servers':
            second, asking_port, _, _ = env.start_server('second')
            self.addCleanup(lambda: second.poll() is None and (second.terminate(),
                                                                second.wait()))
        elif form == 'inetd':
            activator, holder_port = self.start_inetd(env)
            asking_port = holder_port
        holder = ftp_login(self, holder_port)
        holder.storbinary('STOR held.txt', io.BytesIO(b'held\n'))
        holder.putcmd('QUIT')
        self.assertEqual('submit', env.wait_held())

        asking = ftplib.FTP()
        asking.connect('127.0.0.1', asking_port, timeout=TIMEOUT)
        self.addCleanup(asking.close)
        self.assertTrue(asking.sendcmd('USER ann').startswith('331'))
        asking.putcmd('PASS ann-pass')
        # The reply comes while the submit is held; a login that waits for
        # the submit is answered only once it is released.
        answered = select.select([asking.sock], [], [], TIMEOUT)[0]
        env.release()
        reply = asking.getmultiline()
        self.assertTrue(answered, 'no reply while the submit was held; then: ' + reply)
        self.assertTrue(reply.startswith('421'), reply)
        self.assertIn('busy', reply)
        # A 421 closes the connection.
        with self.assertRaises(EOFError):
            asking.getline()
        asking.close()

        # Once the submit is done, a new connection logs in.
        self.assertTrue(holder.getresp().startswith('221'))
        holder.close()
        if activator is not None:
            wait_for(lambda: not child_pids(activator.pid), 'the processes of both to end')
        asking = ftp_login(self, asking_port)
        asking.quit()
        if activator is not None:
            wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
        state = env.stop()
        self.assertEqual(('add', 'held\n', 1), head(state, '//depot/held.txt'))
        self.assertEqual([], opened(state))


@unittest.skipUnless(shutil.which('systemd-socket-activate') and shutil.which('curl'),
                     'needs systemd-socket-activate and curl')
class InetdForm(SharedCase):
    FILES = 80

    def test_eight_curl_uploads_at_a_time_each_become_a_revision(self):
        # Half of them edits of depot files, half new files.
        state = base_state(os.path.join(self.dir, 'ws'))
        edits = ['bulk/e%02d.bin' % i for i in range(self.FILES // 2)]
        for name in edits:
            state['files']['//depot/' + name] = [rev('old %s\n' % name)]
        names = edits + ['bulk/n%02d.bin' % i for i in range(self.FILES // 2)]
        env = FtpEnv(self.dir, state)
        self.addCleanup(env.stop)
        activator, port = self.start_inetd(env)
        sent = {}
        for i, name in enumerate(names):
            local = os.path.join(self.dir, 'local-%d' % i)
            sent[name] = ('%s sent through inetd\n' % name).encode() * (50 + i)
            with open(local, 'wb') as f:
                f.write(sent[name])

        def upload(i):
            url = 'ftp://ann:ann-pass@127.0.0.1:%d/%s' % (port, names[i])
            return subprocess.run(['curl', '-sS', '--max-time', str(TIMEOUT), '-T',
                                   os.path.join(self.dir, 'local-%d' % i), url],
                                  capture_output=True)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(upload, range(len(names))))
        failed = [names[i] for i, r in enumerate(results) if r.returncode]
        # Every connection's process has ended: its session end is done.
        wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
        state = env.stop()
        # Told 226 (curl exited 0) and no revision with the bytes sent.
        lost = [name for i, name in enumerate(names) if not results[i].returncode and
                (head(state, '//depot/' + name) or (None, None))[1] != sent[name].decode()]
        self.assertEqual(([], []), (failed, lost), '%d curls failed, %d told 226 lost, of %d'
                         % (len(failed), len(lost), len(names)))
        self.assertEqual([], opened(state))


if __name__ == '__main__':
    unittest.main()
