"""Reconcile against the depot simulator: its "callback" command sends
"client-ReconcileEdit" and "client-ReconcileAdd" to the test driver, which
answers from a workspace tree with edited, unchanged, missing, added and
ignored files, as a server-mode client whose workspace is the tree."""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_client_core import DRIVER, Sim  # noqa: E402


class ClientReconcileTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.root = os.path.join(self.dir, 'ws')
        self.env = dict(os.environ)
        for name in ('VQCHARSET', 'VQPORT', 'VQUSER', 'VQCLIENT', 'VQCONFIG',
                     'VQENVIRO', 'VQPASSWD', 'VQCLIENTPATH'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.dir, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.dir, 'reg-machine'),
            'VQTRUST': os.path.join(self.dir, 'trust.txt'),
            'VQTICKETS': os.path.join(self.dir, 'tickets.txt'),
            'VQIGNORE': '.vqignore',
            'TEMP': self.dir,
        })
        files = {'same.txt': 'same\n', 'edited.txt': 'new\n',
                 'docs/new.txt': 'added\n', 'obj/x.o': 'o\n',
                 'notes.tmp': 't\n', '.vqignore': '*.tmp\nobj/\n'}
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        self.sim = Sim(self.dir)

    def tearDown(self):
        self.sim.stop()
        self.tmp.cleanup()

    def callback(self, func, **variables):
        cmd = [DRIVER, '--port', '127.0.0.1:%d' % self.sim.port, '--user',
               'ann', '--server-mode', '--cwd', self.root, 'callback', func,
               'confirm=dm-Answer']
        cmd += ['%s=%s' % kv for kv in variables.items()]
        run = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        lines = run.stdout.decode('ascii').splitlines()
        answer = {}
        for line in lines:
            if line.startswith('info 0 ') and '=' in line:
                name, value = line[len('info 0 '):].split('=', 1)
                answer[name] = value
        return run.returncode, answer, lines

    def test_edit_answers(self):
        md5 = lambda t: hashlib.md5(t.encode()).hexdigest().upper()
        cases = [('same.txt', md5('same\n'), 'same'),
                 ('edited.txt', md5('old\n'), 'exists'),
                 ('gone.txt', md5('x'), 'missing')]
        for rel, digest, status in cases:
            rc, answer, lines = self.callback(
                'client-ReconcileEdit', path=os.path.join(self.root, rel),
                digest=digest)
            self.assertEqual(rc, 0, lines)
            self.assertEqual(answer.get('status'), status, (rel, lines))

    def test_add_lists_new_files_but_ignored_ones(self):
        rc, answer, lines = self.callback(
            'client-ReconcileAdd', dir=self.root, traverse='1',
            mapTable0=self.root + '/...')
        self.assertEqual(rc, 0, lines)
        files = sorted(v for k, v in answer.items() if k.startswith('file'))
        self.assertEqual(files, [os.path.join(self.root, n) for n in
                                 ('.vqignore', 'docs/new.txt', 'edited.txt',
                                  'same.txt')])

    def test_add_outside_the_workspace_lists_nothing(self):
        rc, answer, lines = self.callback(
            'client-ReconcileAdd', dir=self.dir, traverse='1',
            mapTable0=self.dir + '/...')
        self.assertEqual(rc, 1, lines)
        self.assertFalse([k for k in answer if k.startswith('file')], lines)
        self.assertTrue(any('not inside permitted' in l for l in lines), lines)


if __name__ == '__main__':
    unittest.main()
