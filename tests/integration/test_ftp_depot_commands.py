"""The depot commands each FTP operation runs, read from the simulator's
command log: an operation asks the depot only what its reply or its change
needs (login reads the workspace form once, RETR asks about the file once,
SIZE and MDTM of a file ask nothing about directories, the second open of a
new upload asks nothing before it, and a session that opened nothing ends
without reverting or listing opened files). The replies and the depot's
state afterwards are checked alongside."""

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

    def test_a_new_upload_is_opened_again_without_asking_and_submitted_at_quit(self):
        f = self.login()
        self.since()
        reply = f.storbinary('STOR new.bin', io.BytesIO(b'\0\1binary\n'))
        self.assertEqual(reply, '226 Transfer complete.')
        self.assertEqual(self.since(), ['dirs', 'fstat', 'fstat', 'add', 'lock',
                                        'revert', 'add', 'lock'])
        f.quit()
        self.env.stop_server()
        self.assertEqual(self.since(), ['revert', 'opened', 'change', 'submit', 'sync'])
        state = self.env.stop()
        self.assertEqual(head(state, '//depot/new.bin'), ('add', '\0\1binary\n', 1))
        self.assertEqual(state['files']['//depot/new.bin'][-1]['type'], 'binary')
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


if __name__ == '__main__':
    unittest.main()
