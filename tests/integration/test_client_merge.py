"""Merges across processes: the simulator streams a three-way merge to the
test driver ("callback" with several calls), which resolves it through the
client library and answers.

Covers an automatic "safe" merge whose only change (yours) is in the first
block, which must keep your file; a conflict that "safe" declines, leaving
the workspace file alone; and an interactive merge answered on the driver's
prompt.
"""

import os
import subprocess
import tempfile
import unittest

from test_client_core import DRIVER, SAMPLE, Sim


def merge_args(path, blocks, close):
    args = ['callback', 'client-OpenMerge3', 'path=' + path, 'handle=m',
            'baseName=b', 'theirName=t', 'yourName=y']
    for bits, data in blocks:
        args += ['+', 'client-WriteMerge', 'handle=m', 'bits=%d' % bits,
                 'data=' + data]
    args += ['+', 'client-CloseMerge', 'handle=m',
             'mergeConfirm=dm-MergeDone', 'mergeDecline=dm-MergeSkip',
             'confirm=dm-MergeDone', 'decline=dm-MergeSkip'] + close
    return args


class ClientMergeTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.ws = os.path.join(self.dir, 'ws')
        os.mkdir(self.ws)
        self.env = dict(os.environ)
        for name in ('VQCHARSET', 'VQPORT', 'VQUSER', 'VQCLIENT', 'VQCONFIG',
                     'VQENVIRO', 'VQPASSWD', 'VQCLIENTPATH', 'VQINITROOT',
                     'VQEDITOR', 'VQMERGE', 'MERGE', 'EDITOR'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.dir, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.dir, 'reg-machine'),
            'VQTRUST': os.path.join(self.dir, 'trust.txt'),
            'VQTICKETS': os.path.join(self.dir, 'tickets.txt'),
            'TMPDIR': self.dir,
        })
        self.sim = Sim(self.dir, '--depot', SAMPLE)

    def tearDown(self):
        self.sim.stop()
        self.tmp.cleanup()

    def drive(self, *args):
        run = subprocess.run(
            [DRIVER, '--port', str(self.sim.port), '--user', 'ann',
             '--client', 'ftp-template', '--cwd', self.ws] + list(args),
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=60)
        return run.stdout.decode('ascii').splitlines()

    def workspace(self, text):
        path = os.path.join(self.ws, 'f.txt')
        with open(path, 'w') as f:
            f.write(text)
        return path

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_change_in_first_block_keeps_yours(self):
        path = self.workspace('Y\nb\n')
        lines = self.drive(*merge_args(path, [(12, 'Y\n'), (15, 'b\n')],
                                       ['mergeAuto=safe']))
        self.assertIn('info 0 mergeHow=yours', lines)
        self.assertIn('message 1 8/600 Diff chunks: 1 yours + 0 theirs + '
                      '0 both + 0 conflicting', lines)
        self.assertEqual(self.read(path), 'Y\nb\n')
        self.assertEqual(os.listdir(self.ws), ['f.txt'])

    def test_conflict_declined_by_safe(self):
        path = self.workspace('a\nY\n')
        blocks = [(15, 'a\n'), (17, 'B\n'), (26, 'T\n'), (28, 'Y\n')]
        lines = self.drive(*merge_args(path, blocks, ['mergeAuto=safe']))
        self.assertFalse([l for l in lines if l.startswith('info 0 mergeHow')],
                         lines)
        self.assertEqual(self.read(path), 'a\nY\n')
        self.assertEqual(os.listdir(self.ws), ['f.txt'])

    def test_interactive_merge(self):
        path = self.workspace('a\nc\nY\n')
        blocks = [(15, 'a\n'), (10, 'T\n'), (15, 'c\n'), (12, 'Y\n')]
        lines = self.drive('--answer', 'x', '--answer', '',
                           *merge_args(path, blocks, []))
        prompt = ('prompt Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) '
                  'Help(?) [am]: ')
        self.assertEqual(lines.count(prompt), 2, lines)
        self.assertIn('info 0 mergeHow=merged', lines)
        self.assertEqual(self.read(path), 'a\nT\nc\nY\n')


if __name__ == '__main__':
    unittest.main()
