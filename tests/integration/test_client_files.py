"""Logging in and moving workspace files, end to end: the test driver runs
commands through ClientApi against the depot simulator in other processes.

Covers login with a right and a wrong password (server levels 28 and 29,
and the Crypto challenge that follows), a sync of text, binary, Unicode,
executable and symbolic-link files compared byte for byte, a delete through
"#none", and a submit of an edited and an added file, checked in the
simulator's dump. Both as a plain client and as a server-mode client whose
workspace root is its current directory.
"""

import base64
import json
import os
import stat
import subprocess
import tempfile
import unittest

from test_client_core import DRIVER, Sim

TEXT = 'line one\nline two\n\ttabbed\n'
BINARY = bytes(range(256)) * 64 + b'\r\n\x00\r'
UNICODE = 'na\u00efve caf\u00e9 \u65e5\u672c \U0001f600\n'
SCRIPT = '#!/bin/sh\necho hello\n'


class ClientFilesTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.root = os.path.join(self.dir, 'ws')
        self.env = dict(os.environ)
        for name in ('VQCHARSET', 'VQPORT', 'VQUSER', 'VQCLIENT', 'VQCONFIG',
                     'VQENVIRO', 'VQPASSWD', 'VQCLIENTPATH', 'VQINITROOT'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.dir, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.dir, 'reg-machine'),
            'VQTRUST': os.path.join(self.dir, 'trust.txt'),
            'VQTICKETS': os.path.join(self.dir, 'tickets.txt'),
            'TMPDIR': self.dir,
        })
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        for top, dirs, _ in os.walk(self.dir):
            for d in dirs:
                path = os.path.join(top, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        self.tmp.cleanup()

    def depot(self):
        files = {
            '//depot/a.txt': [{'type': 'text', 'content': TEXT,
                               'time': 1700000000, 'change': 1}],
            '//depot/bin/blob.bin': [{
                'type': 'binary', 'time': 1700000100, 'change': 1,
                'base64': base64.b64encode(BINARY).decode('ascii')}],
            '//depot/u/unicode.txt': [{'type': 'utf8', 'content': UNICODE,
                                       'time': 1700000200, 'change': 1}],
            '//depot/tools/run.sh': [{'type': 'xtext', 'content': SCRIPT,
                                      'time': 1700000300, 'change': 1}],
            '//depot/link': [{'type': 'symlink', 'content': 'a.txt\n',
                              'time': 1700000400, 'change': 1}],
        }
        state = {
            'users': {'ann': {'password': 'ann-secret'}},
            'clients': {'ws': {'owner': 'ann', 'root': self.root,
                               'view': ['//depot/... //ws/...']}},
            'files': files,
        }
        path = os.path.join(self.dir, 'depot.json')
        with open(path, 'w', encoding='utf-8') as f:
            json.dump(state, f)
        return path

    def sim(self, *args):
        self.dump = os.path.join(self.dir, 'dump.json')
        s = Sim(self.dir, '--depot', self.depot(), '--dump', self.dump, *args)
        self.sims.append(s)
        self.port = '127.0.0.1:%d' % s.port
        return s

    def drive(self, *args, server_mode=False, user='ann'):
        cmd = [DRIVER, '--port', self.port, '--user', user, '--client', 'ws']
        if server_mode:
            cmd += ['--server-mode', '--cwd', self.root]
        run = subprocess.run(cmd + list(args), env=self.env, cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=60)
        return run.returncode, run.stdout.decode('ascii').splitlines()

    def stopped_dump(self):
        for sim in self.sims:
            sim.stop()
        self.sims = []
        with open(self.dump, encoding='utf-8') as f:
            return json.load(f)

    def check_tree(self):
        def read(name):
            with open(os.path.join(self.root, name), 'rb') as f:
                return f.read()
        self.assertEqual(read('a.txt'), TEXT.encode())
        self.assertEqual(read('bin/blob.bin'), BINARY)
        self.assertEqual(read('u/unicode.txt'), UNICODE.encode('utf-8'))
        self.assertEqual(read('tools/run.sh'), SCRIPT.encode())
        self.assertTrue(os.stat(os.path.join(self.root, 'tools/run.sh'))
                        .st_mode & stat.S_IXUSR)
        self.assertEqual(os.readlink(os.path.join(self.root, 'link')),
                         'a.txt')
        self.assertEqual(int(os.stat(os.path.join(self.root, 'a.txt'))
                             .st_mtime), 1700000000)
        # Synced files are read-only until opened.
        self.assertFalse(os.stat(os.path.join(self.root, 'a.txt'))
                         .st_mode & stat.S_IWUSR)
        names = sorted(os.listdir(self.root))
        self.assertEqual(names, ['a.txt', 'bin', 'link', 'tools', 'u'])

    def login(self, level, server_mode=False):
        self.sim('--level', level, '--crypto', '--check-passwords')
        rc, lines = self.drive('--answer', 'wrong', 'login',
                               server_mode=server_mode)
        self.assertEqual(rc, 1, lines)
        self.assertTrue(any('Password invalid.' in l for l in lines), lines)
        rc, lines = self.drive('fstat', '//depot/a.txt',
                               server_mode=server_mode)
        self.assertEqual(rc, 1, lines)
        rc, lines = self.drive('--answer', 'ann-secret', 'login',
                               server_mode=server_mode)
        self.assertEqual(rc, 0, lines)
        return lines

    def test_login_and_crypto_at_level_28(self):
        self.login('28')
        # The ticket answers the Crypto challenge of the next command.
        rc, lines = self.drive('fstat', '//depot/a.txt')
        self.assertEqual(rc, 0, lines)
        self.assertTrue(any('depotFile=//depot/a.txt' in l for l in lines),
                        lines)
        with open(self.env['VQTICKETS']) as f:
            tickets = f.read()
        self.assertIn(self.port + '=ann:', tickets)
        self.assertEqual(os.stat(self.env['VQTICKETS']).st_mode & 0o077, 0)

    def test_login_and_crypto_at_level_29(self):
        self.login('29')
        rc, lines = self.drive('fstat', '//depot/a.txt')
        self.assertEqual(rc, 0, lines)
        self.assertEqual(self.stopped_dump().get('violations', []), [])

    def test_server_mode_uses_the_callers_password_only(self):
        self.login('29', server_mode=True)
        # No ticket file: each server-mode run proves itself with the
        # password its caller gives.
        self.assertFalse(os.path.exists(self.env['VQTICKETS']))
        rc, lines = self.drive('fstat', '//depot/a.txt', server_mode=True)
        self.assertEqual(rc, 1, lines)
        rc, lines = self.drive('--password', 'ann-secret', 'fstat',
                               '//depot/a.txt', server_mode=True)
        self.assertEqual(rc, 0, lines)

    def sync_delete_submit(self, server_mode):
        self.sim('--level', '57')
        os.makedirs(self.root)
        rc, lines = self.drive('sync', server_mode=server_mode)
        self.assertEqual(rc, 0, lines)
        self.check_tree()

        rc, lines = self.drive('sync', '//depot/bin/blob.bin#none',
                               server_mode=server_mode)
        self.assertEqual(rc, 0, lines)
        self.assertFalse(os.path.lexists(os.path.join(self.root,
                                                      'bin/blob.bin')))

        rc, lines = self.drive('edit', '//depot/a.txt',
                               server_mode=server_mode)
        self.assertEqual(rc, 0, lines)
        edited = os.path.join(self.root, 'a.txt')
        self.assertTrue(os.stat(edited).st_mode & stat.S_IWUSR)
        with open(edited, 'ab') as f:
            f.write(b'line three\n')
        added = os.path.join(self.root, 'new', 'added.bin')
        os.makedirs(os.path.dirname(added))
        with open(added, 'wb') as f:
            f.write(b'\x00\x01added\xff' * 1000)
        rc, lines = self.drive('add', added, server_mode=server_mode)
        self.assertEqual(rc, 0, lines)
        form = ('Change:\tnew\n\nDescription:\n\tan edit and an add\n\n'
                'Files:\n\t//depot/a.txt\n\t//depot/new/added.bin\n')
        rc, lines = self.drive('--input', form, 'submit', '-i',
                               server_mode=server_mode)
        self.assertEqual(rc, 0, lines)

        state = self.stopped_dump()
        self.assertEqual(state.get('violations', []), [])
        revs = state['files']['//depot/a.txt']
        self.assertEqual(len(revs), 2)
        self.assertEqual(revs[1]['content'], TEXT + 'line three\n')
        added_revs = state['files']['//depot/new/added.bin']
        self.assertEqual(len(added_revs), 1)
        self.assertEqual(base64.b64decode(added_revs[0]['base64']),
                         b'\x00\x01added\xff' * 1000)
        self.assertEqual(added_revs[0]['type'], 'binary')

    def test_sync_delete_and_submit(self):
        self.sync_delete_submit(server_mode=False)

    def test_sync_delete_and_submit_in_server_mode(self):
        self.sync_delete_submit(server_mode=True)

    def test_server_mode_writes_nothing_outside_the_root(self):
        self.sim('--level', '57')
        outside = os.path.join(self.dir, 'outside')
        os.makedirs(outside)
        os.makedirs(self.root)
        # A directory of the workspace that leads out of it.
        os.symlink(outside, os.path.join(self.root, 'bin'))
        os.mkfifo(os.path.join(self.root, 'a.txt'))
        rc, lines = self.drive('sync', server_mode=True)
        self.assertEqual(rc, 1, lines)
        self.assertEqual(os.listdir(outside), [])
        self.assertTrue(stat.S_ISFIFO(
            os.lstat(os.path.join(self.root, 'a.txt')).st_mode))
        self.assertTrue(any('is not inside permitted filesystem path' in l
                            for l in lines), lines)
        with open(os.path.join(self.root, 'u/unicode.txt'), 'rb') as f:
            self.assertEqual(f.read(), UNICODE.encode('utf-8'))


if __name__ == '__main__':
    unittest.main()
