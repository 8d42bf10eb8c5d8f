"""Renames and downloads whose replies tell what happened, across processes:
the real vqftpd against the depot simulator, spoken to with Python's ftplib.
Several sessions of one user store, rename and download the same files at
once; renames into a link that leads out of the root and into the renamed
directory's own subtree are refused before the depot is asked to change
anything, and so are renames below a link to a file and renames of a directory
that holds a name the depot would read as a revision or that an upload could
not take; a renamed symbolic
link declares the size it sends. Each case reads the simulator's dump and
command log afterwards."""

import ftplib
import io
import os
import tempfile
import threading
import unittest

from ftp_session_env import (FtpEnv, TIMEOUT, answer, base_state, ftp_login, head, opened, rev)

# The depot commands that change a workspace's files or the depot.
CHANGING = ('integ', 'integrate', 'delete', 'add', 'edit', 'revert',
            'submit', 'sync', 'resolve', 'reopen', 'lock')


class Base(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftprename-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.state = base_state(os.path.join(self.dir, 'ws'))
        self.outside = os.path.join(self.dir, 'outside')
        os.makedirs(self.outside)
        self.env = None

    def tearDown(self):
        if self.env:
            self.env.stop()

    def start(self):
        self.env = FtpEnv(os.path.join(self.dir, 'server'), self.state,
                          env={'VQFTPROOTBASE': self.dir})
        return self.env

    def stop(self):
        state = self.env.stop()
        self.env = None
        return state

    def connect(self):
        return ftp_login(self, self.env.port)

    def root(self):
        return os.path.join(self.dir, 'ws', 'ann')

    def changing_commands_since(self, count):
        return [c['command'] for c in self.env.commands()[count:]
                if c['command'] in CHANGING]

    def assert_refused_unchanged(self, f, source, target):
        """RNFR source, RNTO target: 553, with no depot command that changes
        anything; answers the reply's text."""
        self.assertTrue(f.sendcmd('RNFR ' + source).startswith('350'))
        before = len(self.env.commands())
        code, text = answer(lambda: f.sendcmd('RNTO ' + target))
        self.assertEqual(code, '553', text)
        self.assertEqual(self.changing_commands_since(before), [])
        return text


def link_rev(target):
    """The one revision of a symbolic link to target."""
    return [{'action': 'add', 'type': 'symlink', 'content': target + '\n',
             'time': 1700000000, 'change': 1}]


class SessionsOfOneUser(Base):

    def test_four_sessions_storing_and_renaming_the_same_files(self):
        # Each session stores r<k>.txt (bytes of its own) and renames it to
        # m<k>.txt, round by round, the four sessions on the same names.
        rounds, sessions = 12, 4
        self.start()
        sides = [self.connect() for _ in range(sessions)]
        replies = []
        lock = threading.Lock()
        start = threading.Barrier(sessions)

        def run(i, f):
            start.wait(timeout=TIMEOUT)
            for k in range(rounds):
                data = b's%d-r%d\n' % (i, k)
                stor = answer(lambda: f.storbinary(
                    'STOR r%d.txt' % k, io.BytesIO(data)))
                rnfr = answer(lambda: f.sendcmd('RNFR r%d.txt' % k))
                rnto = answer(lambda: f.sendcmd('RNTO m%d.txt' % k)) \
                    if rnfr[0] == '350' else None
                with lock:
                    replies.append((k, data, stor, rnto))
            f.quit()

        threads = [threading.Thread(target=run, args=(i, f))
                   for i, f in enumerate(sides)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        state = self.stop()
        stored = {r.get('content') for revs in state['files'].values()
                  for r in revs}
        # A refused STOR stored nothing: none of its bytes is a revision.
        for k, data, stor, _ in replies:
            if stor[0] != '226':
                self.assertNotIn(data.decode(), stored, stor[1])
        # Every rename told 250 made its target, and no other did.
        for k in range(rounds):
            told = [rnto for kk, _, _, rnto in replies
                    if kk == k and rnto and rnto[0] == '250']
            target = head(state, '//depot/m%d.txt' % k)
            moved = target is not None and target[0] != 'delete'
            self.assertEqual(len(told), 1 if moved else 0,
                             (k, target, [r for kk, _, _, r in replies
                                          if kk == k]))
        self.assertEqual(opened(state), [])

    def test_a_rename_of_what_another_session_is_receiving_moves_nothing(self):
        self.start()
        first, second = self.connect(), self.connect()
        first.voidcmd('TYPE I')
        data = first.transfercmd('STOR web/up.txt')
        data.sendall(b'first part\n')
        # The file itself, and the directory holding it.
        for source, target in (('web/up.txt', 'web/moved.txt'), ('web', 'site')):
            with self.subTest(source=source):
                rnfr = answer(lambda: second.sendcmd('RNFR ' + source))
                if rnfr[0] == '350':
                    code, text = answer(lambda: second.sendcmd('RNTO ' + target))
                    self.assertEqual(code, '450', text)
                    self.assertIn('another session of this workspace is '
                                  'uploading it', text)
                else:
                    self.assertEqual(rnfr[0], '550', rnfr[1])
        data.sendall(b'second part\n')
        data.close()
        first.voidresp()
        first.quit()
        second.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/web/up.txt'),
                         ('add', 'first part\nsecond part\n', 1))
        self.assertEqual(head(state, '//depot/web/index.html'),
                         ('add', '<p>index</p>\n', 1))
        self.assertEqual([p for p in state['files']
                          if p.startswith(('//depot/site/', '//depot/web/moved'))], [])
        self.assertEqual(opened(state), [])

    def test_two_sessions_downloading_the_same_file_at_once_both_get_it(self):
        content = 'x' * 4000 + '\n'
        self.state['files']['//depot/big.txt'] = [rev(content)]
        self.start()
        pair = [self.connect() for _ in range(2)]
        for f in pair:
            f.voidcmd('TYPE I')
        failures = []
        for attempt in range(30):
            together = threading.Barrier(2)
            got = [None, None]

            def fetch(i):
                out = io.BytesIO()
                together.wait(timeout=TIMEOUT)
                try:
                    pair[i].retrbinary('RETR big.txt', out.write)
                    got[i] = out.getvalue()
                except ftplib.Error as refused:
                    got[i] = str(refused)

            threads = [threading.Thread(target=fetch, args=(i,))
                       for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=TIMEOUT)
            failures += [(attempt, g) for g in got if g != content.encode()]
        self.assertEqual(failures, [])


class RenameTargets(Base):

    def test_rnto_into_a_link_out_of_the_root_is_refused_before_the_depot(self):
        os.makedirs(os.path.join(self.root(), 'web'))
        os.symlink(self.outside, os.path.join(self.root(), 'web', 'out'))
        self.start()
        f = self.connect()
        for target in ('web/out/readme.txt', 'web/out/sub/readme.txt'):
            with self.subTest(target=target):
                self.assert_refused_unchanged(f, 'readme.txt', target)
        f.quit()
        state = self.stop()
        self.assertEqual(os.listdir(self.outside), [])
        self.assertEqual(head(state, '//depot/readme.txt'),
                         ('add', 'hello\n', 1))
        self.assertIsNone(head(state, '//depot/web/out/readme.txt'))
        self.assertEqual(opened(state), [])

    def test_a_directory_renamed_into_its_own_subtree_is_refused(self):
        self.start()
        f = self.connect()
        for source, target in (('docs', 'docs/sub/docs'), ('docs', 'docs/x'),
                               ('/web', '/web/css/web')):
            with self.subTest(source=source, target=target):
                self.assert_refused_unchanged(f, source, target)
        # A sibling whose name begins with the directory's is no subtree.
        f.sendcmd('RNFR docs')
        self.assertTrue(f.sendcmd('RNTO docs2').startswith('250'))
        f.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/docs2/guide.txt')[1], 'guide\n')
        self.assertEqual(head(state, '//depot/docs/guide.txt')[0], 'delete')
        self.assertEqual(head(state, '//depot/web/css/site.css'),
                         ('add', 'p {}\n', 1))
        self.assertEqual([p for p in state['files'] if '/sub/' in p
                          or p.startswith('//depot/web/css/web')], [])
        self.assertEqual(opened(state), [])

    def test_a_directory_holding_a_name_the_depot_reads_as_a_revision_moves_nothing(self):
        # Each directory holds plain files beside one whose name has '@' or
        # '#' (also one level down); the plain ones sort before and after it.
        trees = {'d1': 'b@c.txt', 'd2': 'b#c.txt', 'd3': 'sub/b@c.txt'}
        for tree, odd in trees.items():
            for name in ('a.txt', odd, 'z.txt'):
                self.state['files']['//depot/%s/%s' % (tree, name)] = [rev(name + '\n')]
        self.start()
        f = self.connect()
        for tree, odd in trees.items():
            with self.subTest(tree=tree):
                text = self.assert_refused_unchanged(f, tree, 'moved-' + tree)
                self.assertIn(os.path.join(self.root(), tree, odd), text)
                self.assertIn('holds a depot wildcard', text)
        f.quit()
        state = self.stop()
        for tree, odd in trees.items():
            for name in ('a.txt', odd, 'z.txt'):
                self.assertEqual(head(state, '//depot/%s/%s' % (tree, name)),
                                 ('add', name + '\n', 1))
        self.assertEqual([p for p in state['files'] if p.startswith('//depot/moved-')], [])
        self.assertEqual(opened(state), [])

    def test_a_directory_holding_a_name_refused_for_uploads_moves_nothing(self):
        # A name ending in a blank, and a part of more than 255 bytes (the
        # file's own name, or a directory's on the way), each between plain
        # files that sort before and after it.
        trees = {'d1': ('b.txt ', 'ending in a blank'),
                 'd2': ('b' * 256 + '.txt', 'bytes between slashes'),
                 'd3': ('c' * 256 + '/b.txt', 'bytes between slashes')}
        for tree, (odd, _) in trees.items():
            for name in ('a.txt', odd, 'z.txt'):
                self.state['files']['//depot/%s/%s' % (tree, name)] = [rev(name + '\n')]
        self.start()
        f = self.connect()
        for tree, (odd, reason) in trees.items():
            with self.subTest(tree=tree):
                text = self.assert_refused_unchanged(f, tree, 'moved-' + tree)
                self.assertIn(os.path.join(self.root(), 'moved-' + tree, odd), text)
                self.assertIn(reason, text)
        f.quit()
        state = self.stop()
        for tree, (odd, _) in trees.items():
            for name in ('a.txt', odd, 'z.txt'):
                self.assertEqual(head(state, '//depot/%s/%s' % (tree, name)),
                                 ('add', name + '\n', 1))
        self.assertEqual([p for p in state['files'] if p.startswith('//depot/moved-')], [])
        self.assertEqual(opened(state), [])

    def test_rnto_below_a_link_to_a_file_is_refused_before_the_depot(self):
        # docs/latest is a link to the file beside it: no directory.
        self.state['files']['//depot/docs/latest'] = link_rev('guide.txt')
        self.start()
        f = self.connect()
        docs = os.path.join(self.root(), 'docs')
        for synced in (False, True):
            if synced:
                # The link and its target as a sync leaves them.
                os.makedirs(docs, exist_ok=True)
                with open(os.path.join(docs, 'guide.txt'), 'w') as g:
                    g.write('guide\n')
                os.symlink('guide.txt', os.path.join(docs, 'latest'))
            for source, target in (('readme.txt', 'docs/latest/x.txt'),
                                   ('readme.txt', 'docs/latest/sub/x.txt'),
                                   ('web', 'docs/latest/web')):
                with self.subTest(synced=synced, source=source, target=target):
                    self.assert_refused_unchanged(f, source, target)
        f.quit()
        state = self.stop()
        self.assertEqual(head(state, '//depot/readme.txt'), ('add', 'hello\n', 1))
        self.assertEqual(head(state, '//depot/web/index.html'), ('add', '<p>index</p>\n', 1))
        self.assertEqual([p for p in state['files'] if p.startswith('//depot/docs/latest/')],
                         [])
        self.assertEqual(head(state, '//depot/docs/latest')[0], 'add')
        self.assertEqual(opened(state), [])


class RenamedLinks(Base):

    def test_a_renamed_symbolic_link_declares_the_size_it_sends(self):
        self.state['files']['//depot/web/home'] = link_rev('index.html')
        self.start()
        f = self.connect()
        self.assertTrue(f.rename('web/home', 'web/start').startswith('250'))
        f.quit()
        state = self.stop()
        self.assertEqual(state.get('violations', []), [])
        moved = state['files']['//depot/web/start'][-1]
        self.assertEqual((moved['type'], moved['content'].rstrip('\n')),
                         ('symlink', 'index.html'))
        self.assertEqual(head(state, '//depot/web/home')[0], 'delete')
        self.assertEqual(opened(state), [])


if __name__ == '__main__':
    unittest.main()
