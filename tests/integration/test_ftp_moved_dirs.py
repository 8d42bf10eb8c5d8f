"""Directories moved under a running session, against the real vqftpd (one
server, and vqftpd -i under systemd-socket-activate --inetd; the tests'
user and, run as root, nobody) and the depot simulator: an operator moves
ann's workspace root aside (and makes a new one at its name, or not)
between two of her STORs, or moves the upload's own directory, or the
root, aside while its data runs. An upload told 226 is in the depot with
the bytes sent, and nothing of it lands in the directory moved aside.

The moment is an event, not a time: the root is moved once the first
upload's 226 has come (the session holds its root's descriptor from
then), and the upload's directory once the STOR's 150 has come (its file
is open in that directory) with part of the data sent."""

import ftplib
import io
import os
import pwd
import tempfile
import unittest

from ftp_session_env import (FtpEnv, base_state, child_pids, end_group, start_socket_activated,
                             wait_for)
from test_ftp_upload_liveness import BOUND, Upload, content, forms, landed, said, users


class MovedCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpmoved-')
        self.addCleanup(tmp.cleanup)
        self.base = tmp.name

    def each(self, run, cells):
        for cell in cells:
            with self.subTest(cell=cell):
                run(*cell)

    def serve(self, form, user, env=None):
        """The simulator and ann's server of the form in a directory of its
        own: answers (the FtpEnv, the port to reach). self.ended() waits
        until the sessions' processes have ended, in the inetd form."""
        self.activator = None
        d = tempfile.mkdtemp(dir=self.base)
        state = base_state(os.path.join(d, 'ws'))
        state['files']['//depot/web/css/site.css'] = [
            {'action': 'add', 'type': 'binary', 'content': 'p {}\n', 'time': 1700000000,
             'change': 1}]
        env_ = FtpEnv(d, state, user=user, env=env, case=self)
        port = env_.port
        if form == 'inetd':
            activator, port = start_socket_activated(
                env_.env, env_.sim_port, d, os.path.join(d, 'inetd.log'), user=user,
                program=env_.program)
            self.addCleanup(end_group, activator)
            self.activator = activator
        return env_, port

    def ended(self):
        """After the clients' QUIT: the sessions' end-of-session work is
        done (the standalone server does it before it stops)."""
        if self.activator is not None:
            wait_for(lambda: not child_pids(self.activator.pid), "the sessions' end", BOUND)

    def login(self, port):
        f = ftplib.FTP()
        self.addCleanup(f.close)
        f.connect('127.0.0.1', port, timeout=BOUND)
        f.login('ann', 'ann-pass')
        f.voidcmd('TYPE I')
        return f

    def made(self, path, user):
        """A directory made at path by the operator, for the server's user."""
        os.mkdir(path)
        if user is not None:
            entry = pwd.getpwnam(user)
            os.chown(path, entry.pw_uid, entry.pw_gid)


def holding(top, data):
    """The files below top whose bytes are data."""
    out = []
    for here, _, names in os.walk(top):
        for n in names:
            path = os.path.join(here, n)
            with open(path, 'rb') as f:
                if f.read() == data:
                    out.append(os.path.relpath(path, top))
    return sorted(out)


class RootMovedBetweenUploads(MovedCase):
    """ann stores first.bin (submitted at once) and is told 226; the
    operator moves her root aside, with or without a new one at its name;
    her next STOR, of a new file or of one the depot has, is in the depot
    when it is told 226."""

    def test_a_later_upload_told_226_is_in_the_depot(self):
        self.each(self.check, [(form, user, again, name)
                               for form in forms('one server', 'inetd')
                               for user in users(form == 'inetd')
                               for again in (True, False)
                               for name, revisions in (('later.bin', 1), ('readme.txt', 2))])

    def check(self, form, user, again, name):
        env, port = self.serve(form, user, {'VQFTPOPTIONS': 'submitatonce'})
        root = os.path.join(env.tmp, 'ws', 'ann')
        aside = root + '.aside'
        f = self.login(port)
        first = said(lambda: f.storbinary('STOR first.bin', io.BytesIO(content('first.bin'))))
        os.rename(root, aside)
        if again:
            self.made(root, user)
        later = said(lambda: f.storbinary('STOR ' + name, io.BytesIO(content(name))))
        said(f.quit)
        self.ended()
        depot = env.stop()
        self.assertTrue(first.startswith('226'), first)
        self.assertTrue(later.startswith('226'), later)
        revisions = 2 if name == 'readme.txt' else 1
        self.assertTrue(landed(depot, name, revisions), (later, depot['files'].get(
            '//depot/' + name), depot.get('opened')))
        self.assertEqual([], holding(aside, content(name)))


class DirectoryMovedMidUpload(MovedCase):
    """While ann's STOR of web/css/<name> receives its data, the operator
    moves web/css (or the whole root) aside, with or without a new one at
    its name; the upload told 226 is in the depot after the session's
    submit, and not in the directory moved aside (the root moved takes the
    workspace's state with it: that upload is refused 426)."""

    def test_an_upload_told_226_is_in_the_depot(self):
        self.each(self.check, [(form, user, moved, again, name)
                               for form in forms('one server', 'inetd')
                               for user in users(form == 'inetd')
                               for moved in ('web/css', '.')
                               for again in (True, False)
                               for name in ('new.css', 'site.css')])

    def check(self, form, user, moved, again, name):
        env, port = self.serve(form, user)
        root = os.path.join(env.tmp, 'ws', 'ann')
        where = os.path.normpath(os.path.join(root, moved))
        aside = where + '.aside'
        f = self.login(port)
        target = 'web/css/' + name
        upload = Upload(f, target)
        self.assertIsNone(upload.refused, upload.refused)
        upload.send(4)
        os.rename(where, aside)
        if again:
            self.made(where, user)
        told = upload.finish()
        said(f.quit)
        self.ended()
        depot = env.stop()
        self.assertEqual([], holding(aside, content(target)))
        if moved == '.':
            # The workspace's state went with the root, and the locks that
            # held the upload with it: another session may have taken the
            # file at the new root, so the upload is refused, and nothing of
            # it reaches the depot.
            self.assertTrue(told.startswith('426') and 'lock file' in told, told)
            self.assertFalse(landed(depot, target, 1 if name == 'new.css' else 2), depot)
            self.assertEqual({}, depot.get('opened') or {}, depot.get('opened'))
            return
        self.assertTrue(told.startswith('226'), told)
        revisions = 2 if name == 'site.css' else 1
        self.assertTrue(landed(depot, target, revisions), (told, depot['files'].get(
            '//depot/' + target), depot.get('opened')))


if __name__ == '__main__':
    unittest.main()
