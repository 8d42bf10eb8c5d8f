"""Hostile command lines from a raw socket against the real vqftpd and the
depot simulator: a line holding a zero byte is refused whole and runs
nothing, a user name holding a control byte never reaches the depot, the
reply or the log, and an empty line gets its one reply. The simulator's
dump and command log are read after the session has ended."""

import os
import re
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, head
from test_ftp_wire import Raw

REFUSED_ZERO = b"501 Command lines may not hold a zero byte."


class HostileLines(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="ftplines-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        # Login and disconnect reports in the log too (ftp=2).
        self.env = FtpEnv(self.dir, base_state(os.path.join(self.dir, "ws")),
                          server_args=("-v", "ftp=2"))
        self.addCleanup(self.env.stop)

    def raw(self):
        r = Raw(self.env.port)
        self.addCleanup(r.close)
        return r

    def test_a_line_holding_a_zero_byte_is_refused_whole(self):
        r = self.raw()
        r.login()
        # The second STOR fills the server's whole read, so that its CR LF
        # comes in a read of its own.
        padded = b"STOR docs/guide.txt\0"
        padded += b"x" * (256 - len(padded))
        for line, verb in ((b"DELE readme.txt\0.bak", b"DELE"),
                           (b"STOR docs/guide.txt\0", b"STOR"),
                           (padded, b"STOR"),
                           (b"NOOP\0", b"NOOP"),
                           (b"\0PWD", b"")):
            # The next line, sent right behind it, is read as its own.
            r.send(line + b"\r\n")
            r.send(b"PWD\r\n")
            self.assertEqual(
                r.reply(),
                [b"501-Syntax error in arguments to " + verb + b" command.", REFUSED_ZERO], line)
            self.assertEqual(r.reply(), [b'257 "/" is current directory'], line)
        # Both lines of one chunk are answered, each on its own.
        r.send(b"NOOP\0\r\nPWD\r\n")
        r.send(b"NOOP\r\n")
        self.assertEqual(r.reply(), [b"501-Syntax error in arguments to NOOP command.",
                                     REFUSED_ZERO])
        self.assertEqual(r.reply(), [b'257 "/" is current directory'])
        self.assertEqual(r.reply(), [b"200 NOOP command OK."])
        self.assertEqual(r.cmd(b"QUIT"), [b"221 Goodbye, may Vorquill be with you."])
        state = self.env.stop()
        self.assertEqual(head(state, "//depot/readme.txt"), ("add", "hello\n", 1))
        self.assertEqual(head(state, "//depot/docs/guide.txt"), ("add", "guide\n", 1))
        self.assertEqual(state.get("opened", []), [])
        self.assertNotIn("delete", [c["command"] for c in self.env.commands()])

    def test_a_user_name_holding_a_control_byte_is_refused(self):
        r = self.raw()
        names = (b"ann\nvqftpd info: forged", b"ann\n230 forged", b"ann\rb",
                 b"ann\tb", b"ann\x1b[2J", b"ann\x7f")
        for name in names:
            self.assertEqual(r.cmd(b"USER " + name),
                             [b"501-Syntax error in arguments to USER command.",
                              b"501 User names may not hold a control character."], name)
            # No user was named: PASS has nothing to log in.
            reply = r.cmd(b"PASS ann-pass")
            self.assertEqual(reply[0], b"530-Not logged in.", name)
            for line in reply:
                self.assertNotIn(b"forged", line)
        self.assertEqual(r.cmd(b"QUIT"), [b"221 Goodbye, may Vorquill be with you."])
        self.env.stop()
        self.assertEqual(self.env.commands(), [])
        for line in self.env.server_text().splitlines():
            self.assertFalse(re.match(r"\s*(vqftpd info:|230 )", line) and "forged" in line,
                             line)
            self.assertNotRegex(line, "[\x00-\x08\x0b-\x1f\x7f]")

    def test_an_empty_line_gets_one_reply(self):
        r = self.raw()
        empty = [b"500 Syntax error. Command  not recognised."]
        r.send(b"\r\nNOOP\r\n")
        self.assertEqual(r.reply(), empty)
        self.assertEqual(r.reply(), [b"200 NOOP command OK."])
        r.login()
        r.send(b"\r\n\r\nPWD\r\n")
        self.assertEqual([r.reply(), r.reply(), r.reply()],
                         [empty, empty, [b'257 "/" is current directory']])

if __name__ == "__main__":
    unittest.main()
