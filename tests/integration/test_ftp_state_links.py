"""A link in a workspace to a state directory of the server's, against the
real vqftpd and the depot simulator: bob's root lies inside ann's, so bob's
state directory lies below ann's root, and a link there (made by a local
account beside ann's files) leads to it by a name that is no state
directory's. No STOR, DELE, RNFR/RNTO or clean-up of ann's through the link
overwrites, plants, makes or removes anything in it; each is refused as a
path through the name itself is, and bob's uploads go on as before."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, head, opened, rev
from test_ftp_upload_liveness import BOUND, said, users


def snapshot(top):
    """Every entry below top with its bytes (None for a directory)."""
    out = {}
    for here, dirs, names in os.walk(top):
        for n in dirs:
            out[os.path.relpath(os.path.join(here, n), top)] = None
        for n in names:
            with open(os.path.join(here, n), 'rb') as f:
                out[os.path.relpath(os.path.join(here, n), top)] = f.read()
    return out


def rename(f, source, target):
    f.sendcmd('RNFR ' + source)
    return f.sendcmd('RNTO ' + target)


class LinkToAStateDirectory(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpstatelink-')
        self.addCleanup(tmp.cleanup)
        self.base = os.path.realpath(tmp.name)

    def login(self, port, user):
        f = ftplib.FTP()
        self.addCleanup(f.close)
        f.connect('127.0.0.1', port, timeout=BOUND)
        f.login(user, user + '-pass')
        f.voidcmd('TYPE I')
        return f

    def test_no_verb_reaches_it_through_the_link(self):
        steps = [
            ('STOR over', lambda f, n: f.storbinary('STOR st/' + n.locks, io.BytesIO(b'x\n'))),
            ('STOR new', lambda f, n: f.storbinary('STOR st/planted.txt', io.BytesIO(b'x\n'))),
            ('STOR below', lambda f, n: f.storbinary('STOR st/made/x.txt', io.BytesIO(b'x\n'))),
            ('RETR', lambda f, n: f.retrbinary('RETR st/gone.txt', lambda b: None)),
            ('DELE', lambda f, n: f.delete('st/' + n.locks)),
            ('RNFR', lambda f, n: rename(f, 'st/' + n.uploads, 'out.txt')),
            ('RNTO', lambda f, n: rename(f, 'readme.txt', 'st/in.txt')),
        ]
        for user in users():
            for step, call in steps:
                with self.subTest(step=step, user=user):
                    self.check(user, step, call)

    def check(self, user, step, call):
        top = tempfile.mkdtemp(dir=self.base)
        ws = os.path.join(top, 'ws')
        inner = os.path.join(ws, 'ann', 'bob')

        class Names:
            locks, uploads = 'workspace.locks', 'workspace.uploads'
        state = base_state(ws)
        state['clients']['ftp-bob']['root'] = inner
        # Depot files whose local copies would lie through the link.
        for name in (Names.locks, Names.uploads, 'gone.txt'):
            state['files']['//depot/st/' + name] = [rev('depot\n')]
        env = FtpEnv(top, state, user=user, case=self)
        bob = self.login(env.port, 'bob')
        said(lambda: bob.storbinary('STOR bob.txt', io.BytesIO(b'bob\n')))
        said(bob.quit)
        state_dir = os.path.join(inner, '.vqftpd-state')
        os.symlink(os.path.join('bob', '.vqftpd-state'), os.path.join(ws, 'ann', 'st'))
        before = snapshot(state_dir)
        self.assertIn(Names.locks, before)
        ann = self.login(env.port, 'ann')
        told = said(lambda: call(ann, Names))
        said(ann.quit)
        self.assertEqual(before, snapshot(state_dir), told)
        bob = self.login(env.port, 'bob')
        later = said(lambda: bob.storbinary('STOR later.txt', io.BytesIO(b'later\n')))
        said(bob.quit)
        depot = env.stop()
        if step.startswith('STOR') or step == 'RNTO':
            self.assertTrue(told[:1] in ('4', '5'), told)
        if step in ('STOR new', 'STOR over'):
            # As a STOR that names the directory is.
            self.assertTrue(told.startswith('501'), told)
            self.assertIn('passes through .vqftpd-state', told)
        self.assertTrue(later.startswith('226'), later)
        self.assertEqual(('add', 'later\n', 1), head(depot, '//depot/later.txt'))
        self.assertEqual(('add', 'hello\n', 1), head(depot, '//depot/readme.txt'))
        self.assertEqual([], opened(depot))


if __name__ == '__main__':
    unittest.main()
