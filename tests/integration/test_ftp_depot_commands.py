"""The depot commands each FTP operation runs, read from the simulator's
command log: an operation asks the depot only what its reply or its change
needs (login reads the workspace form once, RETR asks about the file once,
SIZE and MDTM of a file ask nothing about directories, an upload asks about
its file once, the second open of a new upload asks nothing before it, a
session's end syncs every submitted file away in one command, and a session
that opened nothing ends without reverting or listing opened files). The
replies and the depot's state afterwards are checked alongside. A name the
changelist form would trim (one ending in a blank) is refused before any
depot command, and a file a submit leaves out is logged."""

import ftplib
import io
import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, head, opened

TIMEOUT = 30


class DepotCommands(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpcommands-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.state = base_state(os.path.join(tmp.name, 'ws'))
        self.env = None
        self.seen = 0

    def start(self):
        self.env = FtpEnv(self.dir, self.state)
        self.addCleanup(self.env.stop)

    def since(self):
        """The names of the depot commands run since the last call."""
        names = [c['command'] for c in self.env.commands()]
        out, self.seen = names[self.seen:], len(names)
        return out

    def login(self):
        if self.env is None:
            self.start()
        f = ftplib.FTP()
        f.connect('127.0.0.1', self.env.port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        self.since()
        f.login('ann', 'ann-pass')
        return f

    def test_each_operation_runs_only_the_commands_its_reply_needs(self):
        f = self.login()
        with self.subTest('login'):
            self.assertEqual(self.since(), ['discover', 'info', 'client', 'login', 'opened'])

        def listing():
            lines = []
            f.retrlines('LIST', lines.append)
            return len(lines)

        def download(name):
            data = []
            f.retrbinary('RETR ' + name, data.append)
            return b''.join(data)

        cases = [
            (listing, 3, ['dirs', 'fstat']),
            (lambda: download('readme.txt'), b'hello\n', ['fstat', 'sync', 'sync']),
            (lambda: f.sendcmd('SIZE readme.txt'), '213 6', ['fstat']),
            (lambda: f.sendcmd('MDTM readme.txt')[:4], '213 ', ['fstat']),
            # Not a file: then whether it is a directory decides the reply.
            (lambda: f.sendcmd('SIZE web'), ftplib.error_perm, ['fstat', 'dirs']),
            (lambda: f.sendcmd('MDTM nosuch.txt'), ftplib.error_perm, ['fstat', 'dirs']),
        ]
        for run, reply, commands in cases:
            with self.subTest(commands=commands):
                if reply is ftplib.error_perm:
                    with self.assertRaises(ftplib.error_perm) as caught:
                        run()
                    self.assertTrue(str(caught.exception).startswith('550'))
                else:
                    self.assertEqual(run(), reply)
                self.assertEqual(self.since(), commands)
        self.assertEqual(f.quit()[:3], '221')
        self.env.stop_server()
        with self.subTest('quit'):
            # Nothing was opened: the session's end asks nothing.
            self.assertEqual(self.since(), [])

    def test_uploads_ask_about_their_file_once_and_quit_syncs_them_away_at_once(self):
        f = self.login()
        self.since()
        # What each STOR runs: whether the name is a directory, the file's
        # record (once: the open takes the answer the link walk had), the
        # open and lock; a new file is opened again once its content is
        # there, so that the depot types it by what came.
        new_file = ['dirs', 'fstat', 'add', 'lock', 'revert', 'add', 'lock']
        existing_file = ['dirs', 'fstat', 'sync', 'edit', 'lock']
        cases = [
            ('new.bin', b'\0\1binary\n', new_file),
            ('other.txt', b'text\n', new_file),
            ('readme.txt', b'changed\n', existing_file),
        ]
        for name, data, commands in cases:
            with self.subTest(name=name):
                reply = f.storbinary('STOR ' + name, io.BytesIO(data))
                self.assertEqual(reply, '226 Transfer complete.')
                self.assertEqual(self.since(), commands)
        f.quit()
        self.env.stop_server()
        # One changelist, then one sync for all three files.
        self.assertEqual(self.since(), ['revert', 'opened', 'change', 'submit', 'sync'])
        syncs = [c for c in self.env.commands() if c['command'] == 'sync']
        self.assertEqual(len(syncs[-1].get('args', [])), 3, syncs[-1])
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/new.bin'), ('add', '\0\1binary\n', 1))
        self.assertEqual(state['files']['//depot/new.bin'][-1]['type'], 'binary')
        self.assertEqual(head(state, '//depot/other.txt'), ('add', 'text\n', 1))
        self.assertEqual(head(state, '//depot/readme.txt'), ('edit', 'changed\n', 2))
        self.assertEqual(opened(state), [])
        # Released: the workspace keeps none of them.
        root = os.path.join(self.dir, 'ws', 'ann')
        for name, _, _ in cases:
            self.assertFalse(os.path.exists(os.path.join(root, name)), name)

    def test_a_directory_made_in_the_session_is_not_asked_about_again(self):
        f = self.login()
        self.assertTrue(f.sendcmd('MKD site').startswith('257'))
        self.since()
        # Only whether the new file's name is a directory is asked, not
        # whether its parent is one.
        for name in ('site/a.txt', 'site/b.txt'):
            with self.subTest(name=name):
                reply = f.storbinary('STOR ' + name, io.BytesIO(name.encode()))
                self.assertEqual(reply, '226 Transfer complete.')
                self.assertEqual(self.since(), ['dirs', 'fstat', 'add', 'lock', 'revert',
                                                'add', 'lock'])
        self.assertTrue(f.sendcmd('CWD site').startswith('250'))
        self.assertEqual(self.since(), [])
        f.quit()
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/site/a.txt'), ('add', 'site/a.txt', 1))
        self.assertEqual(head(state, '//depot/site/b.txt'), ('add', 'site/b.txt', 1))

    def test_a_name_ending_in_a_blank_is_refused_before_the_depot_is_asked(self):
        f = self.login()
        self.since()
        for name in ('trailing ', 'web/index.html '):
            with self.subTest(name=name):
                with self.assertRaises(ftplib.error_perm) as caught:
                    f.storbinary('STOR ' + name, io.BytesIO(b'lost?\n'))
                text = str(caught.exception)
                self.assertTrue(text.startswith('553'), text)
                self.assertIn('ending in a blank', text)
                self.assertEqual(self.since(), [])
        # Nor may a rename give a file such a name.
        self.assertTrue(f.sendcmd('RNFR readme.txt').startswith('350'))
        self.since()
        with self.assertRaises(ftplib.error_perm) as caught:
            f.sendcmd('RNTO readme.txt ')
        text = str(caught.exception)
        self.assertTrue(text.startswith('553'), text)
        self.assertIn('ending in a blank', text)
        self.assertEqual(self.since(), [])
        # A blank inside a name is no blank at its end.
        reply = f.storbinary('STOR two words.txt', io.BytesIO(b'kept\n'))
        self.assertEqual(reply, '226 Transfer complete.')
        f.quit()
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/two words.txt'), ('add', 'kept\n', 1))
        self.assertEqual(sorted(state['files']), sorted(
            list(base_state('/')['files']) + ['//depot/two words.txt']))
        self.assertEqual(opened(state), [])


    def test_a_file_left_opened_by_an_earlier_session_is_still_submitted(self):
        root = os.path.join(self.dir, 'ws', 'ann')
        os.makedirs(root)
        with open(os.path.join(root, 'readme.txt'), 'w') as f:
            f.write('changed\n')
        self.state['clients']['ftp-ann']['have'] = {'//depot/readme.txt': 1}
        self.state['opened'] = [{'depotFile': '//depot/readme.txt', 'client': 'ftp-ann',
                                 'user': 'ann', 'action': 'edit', 'rev': 1}]
        f = self.login()
        f.quit()
        self.env.stop_server()
        self.assertEqual(self.since()[-5:], ['revert', 'opened', 'change', 'submit', 'sync'])
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/readme.txt'), ('edit', 'changed\n', 2))
        self.assertEqual(opened(state), [])

    def test_a_file_the_submit_leaves_out_is_logged_with_user_workspace_and_file(self):
        # Opened by another depot client under a name the changelist form
        # trims: the session's submit takes the other files without it.
        root = os.path.join(self.dir, 'ws', 'ann')
        os.makedirs(root)
        with open(os.path.join(root, 'notes '), 'w') as f:
            f.write('blank\n')
        self.state['opened'] = [{'depotFile': '//depot/notes ', 'client': 'ftp-ann',
                                 'user': 'ann', 'action': 'add', 'rev': 0}]
        f = self.login()
        self.assertEqual(f.storbinary('STOR kept.txt', io.BytesIO(b'kept\n')),
                         '226 Transfer complete.')
        f.quit()
        self.env.stop_server()
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/kept.txt'), ('add', 'kept\n', 1))
        self.assertEqual([o['depotFile'] for o in opened(state)], ['//depot/notes '])
        text = self.env.server_text().splitlines()
        lines = [l for l in text if 'left out' in l]
        self.assertEqual(len(lines), 1, self.env.server_text())
        self.assertIn('User ann, workspace ftp-ann: file %s was left out'
                      % os.path.join(root, 'notes '), lines[0])
        # At error severity: the heading above the line says so.
        self.assertEqual(text[text.index(lines[0]) - 1], 'vqftpd error:')


if __name__ == '__main__':
    unittest.main()
