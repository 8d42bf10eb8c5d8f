"""A depot failure inside a verb, across processes: the real vqftpd against
the depot simulator with a fault planted on one depot command, spoken to
with Python's ftplib. Each verb answers with its own failure reply, the
verb as typed in it and the depot's reason after it, and the session goes
on."""

import ftplib
import os
import tempfile
import unittest

from ftp_session_env import TIMEOUT, FtpEnv, base_state

REASON = 'planted failure'

# The depot command that fails, the FTP command (a transfer for RETR and
# LIST), and the reply it gets.
CASES = [
    ('fstat', 'SIZE readme.txt', '550-SIZE command failed: Vorquill Error. Reason follows.'),
    ('fstat', 'MDTM readme.txt', '550-MDTM command failed: Vorquill Error. Reason follows.'),
    ('fstat', 'DELE readme.txt', '550-DELE command failed: Vorquill Error. Reason follows.'),
    ('fstat', 'RETR readme.txt', '550-RETR command failed: Vorquill Error. Reason follows.'),
    ('fstat', 'SITE revert readme.txt',
     '550-revert command failed: Vorquill Error. Reason follows.'),
    ('fstat', 'RNFR readme.txt', '450-RNFR command failed. Vorquill error. Reason follows.'),
    ('fstat', 'LIST web',
     '450-LIST command failed. Internal error - contact your system administrator.'),
    ('fstat', 'STAT web',
     '450-STAT command failed. Internal error - contact your system administrator.'),
    ('dirs', 'MKD newdir', '550-MKD command failed: Vorquill Error. Reason follows.'),
    ('dirs', 'RMD web', '550-RMD command failed: Vorquill Error. Reason follows.'),
    ('dirs', 'SIZE nope', '550-SIZE command failed: Vorquill Error. Reason follows.'),
    # The listing's own test whether its name is a directory.
    ('dirs', 'stat web',
     '450-stat command failed. Internal error - contact your system administrator.'),
]


class VerbFailures(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def serve(self, command):
        """A simulator whose every call of command fails, with a vqftpd and
        a logged-in session of ann."""
        state = base_state(os.path.join(self.tmp.name, command, 'ws'))
        state['faults'] = [{'command': command, 'error': REASON}]
        env = FtpEnv(os.path.join(self.tmp.name, command), state,
                     env={'VQFTPROOTBASE': self.tmp.name})
        self.addCleanup(env.stop)
        ftp = ftplib.FTP()
        ftp.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        self.addCleanup(ftp.close)
        ftp.login('ann', 'ann-pass')
        return ftp

    def test_each_verb_answers_a_depot_failure_with_its_reply(self):
        sessions = {}
        for command, line, first in CASES:
            with self.subTest(command=command, line=line):
                if command not in sessions:
                    sessions[command] = self.serve(command)
                ftp = sessions[command]
                with self.assertRaises(ftplib.Error) as failed:
                    if line.split()[0] in ('RETR', 'LIST'):
                        ftp.retrlines(line, lambda _: None)
                    else:
                        ftp.sendcmd(line)
                self.assertEqual(str(failed.exception).split('\n'),
                                 [first, first[:3] + ' ' + REASON])
                self.assertEqual(ftp.voidcmd('NOOP'), '200 NOOP command OK.')


if __name__ == '__main__':
    unittest.main()
