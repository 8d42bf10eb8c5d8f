"""Every verb that needs a login, sent before one, against the real vqftpd
and the depot simulator: the reply is 530 "Not logged in." whether or not
the verb has its argument, before USER, after it and after a logout by
USER, and nothing is done:
the simulator's command log shows no depot command, the depot's dump no
opened file, and the workspace stays as it was. Then a login still works
and the session serves. A session logged out by USER is as one that never
logged in."""

import os
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, opened
from test_ftp_wire import Raw

NOT_LOGGED_IN = [b"530 Not logged in."]

# The verbs that need a login, each with an argument it would act on.
NEEDS_LOGIN = [
    (b"ABOR", b""),
    (b"CDUP", b""),
    (b"CWD", b"web"),
    (b"DELE", b"readme.txt"),
    (b"LIST", b"web"),
    (b"MDTM", b"readme.txt"),
    (b"MKD", b"newdir"),
    (b"NLST", b"web"),
    (b"OPTS", b"UTF8 ON"),
    (b"PASV", b""),
    (b"PORT", b"127,0,0,1,4,1"),
    (b"PWD", b""),
    (b"RETR", b"readme.txt"),
    (b"RMD", b"docs"),
    (b"RNFR", b"readme.txt"),
    (b"SITE", b"revert readme.txt"),
    (b"SIZE", b"readme.txt"),
    (b"STAT", b"web"),
    (b"STOR", b"up.txt"),
    (b"STRU", b"R"),
    (b"TYPE", b"I"),
    (b"XCDUP", b"web"),
    (b"XCUP", b""),
    (b"XCWD", b"web"),
    (b"XMKD", b"newdir2"),
    (b"XPWD", b""),
    (b"XRMD", b"docs"),
]


class LoginRequired(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="ftplogin-")
        self.addCleanup(tmp.cleanup)
        self.root = os.path.join(tmp.name, "ws", "ann")
        os.makedirs(self.root)
        self.env = FtpEnv(tmp.name, base_state(os.path.join(tmp.name, "ws")))
        self.addCleanup(self.env.stop)

    def raw(self):
        r = Raw(self.env.port)
        self.addCleanup(r.close)
        return r

    def test_each_verb_that_needs_a_login_gets_530_and_does_nothing(self):
        # A session logged in, then logged out by USER: its depot
        # connection has been used, and must not be again.
        out = self.raw()
        out.login()
        self.assertEqual(out.cmd(b"USER ann"), [b"331 Password required for user ann."])
        # What start-up and that login asked of the depot came before.
        before = self.env.commands()
        fresh = self.raw()
        named = self.raw()
        self.assertEqual(named.cmd(b"USER ann"), [b"331 Password required for user ann."])
        for state, r in (("before USER", fresh), ("after USER", named), ("logged out", out)):
            for verb, argument in NEEDS_LOGIN:
                for line in {verb, (verb + b" " + argument).strip(), verb.lower()}:
                    with self.subTest(state=state, line=line):
                        self.assertEqual(r.cmd(line), NOT_LOGGED_IN)
            # The session is still open and not logged in.
            self.assertEqual(r.cmd(b"NOOP"), [b"200 NOOP command OK."])
            self.assertEqual(r.cmd(b"PWD"), NOT_LOGGED_IN)
        self.assertEqual(self.env.commands(), before)
        self.assertFalse(os.path.exists(os.path.join(self.root, "newdir")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "up.txt")))

        # The same connection logs in and is served.
        self.assertEqual(named.cmd(b"PASS ann-pass"), [b"230 User ann logged in."])
        self.assertEqual(named.cmd(b"SIZE readme.txt"), [b"213 6"])
        self.assertEqual(fresh.cmd(b"QUIT"), [b"221 Goodbye, may Vorquill be with you."])
        self.assertEqual(named.cmd(b"QUIT"), [b"221 Goodbye, may Vorquill be with you."])
        self.assertEqual(out.cmd(b"QUIT"), [b"221 Goodbye, may Vorquill be with you."])
        state = self.env.stop()
        self.assertEqual(opened(state), [])
        self.assertNotIn("//depot/up.txt", state["files"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "newdir")))


if __name__ == "__main__":
    unittest.main()
