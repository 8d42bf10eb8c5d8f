"""What the replies of the real vqftpd say, against the depot simulator:
a name that holds '%' is shown as it was sent in a reply that names two
files; every command gets exactly one reply, also where its handler sent
one of its own (150, 350) and then failed; and a failure that no handler
answered gets its reply from the session: 530 when the depot refused the
command for want of a login, 450 with the depot's reason otherwise; and a
refused upload or rename says why before any data comes (a name too long,
a name holding '@' or '#', a file another session is uploading, which a
listing meanwhile leaves out).
Spoken to with Python's ftplib and, where replies are counted, a raw
socket."""

import ftplib
import os
import socket
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, ftp_login
from test_ftp_renames import CHANGING
from test_ftp_wire import Raw


def closed_port():
    """A loopback port held by a socket that does not listen: a connection
    to it is refused at once. Answers (socket, PORT argument)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    return s, b"127,0,0,1,%d,%d" % (port // 256, port % 256)


class ServerCase(unittest.TestCase):

    def serve(self, faults=()):
        tmp = tempfile.TemporaryDirectory(prefix="ftpreplies-")
        self.addCleanup(tmp.cleanup)
        state = base_state(os.path.join(tmp.name, "ws"))
        state["faults"] = list(faults)
        self.root = os.path.join(tmp.name, "ws", "ann")
        self.env = FtpEnv(tmp.name, state)
        self.addCleanup(self.env.stop)

    def ftp(self):
        return ftp_login(self, self.env.port)

    def raw(self):
        r = Raw(self.env.port)
        self.addCleanup(r.close)
        r.login()
        return r


class PercentInNames(ServerCase):

    def test_a_rename_onto_an_existing_file_names_both_files_as_sent(self):
        self.serve()
        f = self.ftp()
        # The two names of each rename: '%' with and without a digit after
        # it, on either side.
        names = [("100%.txt", "a.txt"), ("x%1.txt", "y%2.txt"), ("p%2%1", "q%"),
                 ("plain", "50%2")]
        for source, target in names:
            for name in (source, target):
                f.storbinary("STOR " + name, _Bytes(b"x\n"))
        for source, target in names:
            with self.subTest(source=source, target=target):
                self.assertTrue(f.sendcmd("RNFR " + source).startswith("350"))
                with self.assertRaises(ftplib.error_perm) as refused:
                    f.sendcmd("RNTO " + target)
                self.assertEqual(
                    str(refused.exception),
                    "553 Can't rename %s to %s. Target exists." %
                    (os.path.join(self.root, source), os.path.join(self.root, target)))


class _Bytes:
    """A file object of fixed bytes for ftplib's uploads."""

    def __init__(self, data):
        self.data = data

    def read(self, n=-1):
        data, self.data = self.data, b""
        return data


class OneReplyPerCommand(ServerCase):

    def test_a_handler_that_replied_and_then_failed_gets_no_second_reply(self):
        self.serve([{"command": "fstat", "file": "//depot/docs/guide.txt",
                     "error": "planted failure"}])
        r = self.raw()
        refused, port = closed_port()
        self.addCleanup(refused.close)
        # Each line, then NOOP right behind it: the replies up to the NOOP's
        # are the line's, so a second reply (or none) shows.
        cases = [
            # A data connection that cannot be opened after the 150.
            ([b"PORT " + port, b"RETR readme.txt"],
             [b"200", b"150", b"425"]),
            ([b"PORT " + port, b"LIST"], [b"200", b"150", b"425"]),
            ([b"PORT " + port, b"NLST web"], [b"200", b"150", b"425"]),
            ([b"PORT " + port, b"STOR up.txt"], [b"200", b"150", b"425"]),
            # RNFR's 350, then RNTO's failures: a depot failure, a name that
            # is taken, a target refused by its name.
            ([b"RNFR readme.txt", b"RNTO docs/guide.txt"], [b"350", b"450"]),
            ([b"RNFR readme.txt", b"RNTO web/index.html"], [b"350", b"553"]),
            ([b"RNFR readme.txt", b"RNTO a*b"], [b"350", b"553"]),
            ([b"RNFR readme.txt", b"RNTO"], [b"350", b"501"]),
            ([b"RNFR readme.txt", b"NOOP"], [b"350", b"503"]),
        ]
        for lines, codes in cases:
            with self.subTest(lines=lines):
                r.send(b"".join(line + b"\r\n" for line in lines) + b"NOOP\r\n")
                got = []
                while True:
                    reply = r.reply()
                    if reply == [b"200 NOOP command OK."] and len(got) >= len(codes):
                        break
                    got.append(reply)
                self.assertEqual([reply[0][:3] for reply in got], codes, got)
        self.assertEqual(r.cmd(b"PWD"), [b'257 "/" is current directory'])


class FailureTable(ServerCase):
    """A depot refusal of a command for want of a login is answered 530,
    whichever verb met it and whatever reply its row gives other failures;
    the session stays logged in and serves the next command."""

    def test_a_login_refusal_gets_530_in_place_of_the_verbs_failure_reply(self):
        self.serve([{"command": "fstat", "refuse": "login", "times": 4}])
        f = self.ftp()
        # Rows whose other failures get 550 with the reason (SIZE, MDTM,
        # DELE) or 450 with it (STAT).
        for line in ("SIZE readme.txt", "MDTM readme.txt", "DELE readme.txt", "STAT readme.txt"):
            with self.subTest(line=line):
                f.putcmd(line)
                self.assertEqual(f.getmultiline(), "530 Not logged in.")
        self.assertEqual(f.voidcmd("NOOP"), "200 NOOP command OK.")
        self.assertEqual(f.sendcmd("SIZE readme.txt"), "213 6")


class RefusalsSayWhy(ServerCase):
    """A refused upload or rename says why, and says it before any data
    comes or the depot is asked to change anything."""

    def changing_since(self, count):
        return [c["command"] for c in self.env.commands()[count:]
                if c["command"] in CHANGING]

    def test_a_name_too_long_for_the_file_system_is_refused_before_the_data(self):
        self.serve()
        f = self.ftp()
        long_name = "n" * 256
        before = len(self.env.commands())
        f.putcmd("TYPE I")
        f.voidresp()
        # Refused in place of the 150: no data connection is asked for.
        with self.assertRaises(ftplib.error_perm) as refused:
            f.storbinary("STOR " + long_name, _Bytes(b"long\n"))
        text = str(refused.exception)
        self.assertTrue(text.startswith("553"), text)
        self.assertIn("255 bytes", text)
        self.assertTrue(f.sendcmd("RNFR readme.txt").startswith("350"))
        with self.assertRaises(ftplib.error_perm) as refused:
            f.sendcmd("RNTO " + long_name)
        self.assertTrue(str(refused.exception).startswith("553"), str(refused.exception))
        self.assertIn("255 bytes", str(refused.exception))
        self.assertEqual(self.changing_since(before), [])
        # The longest name a file may have is stored.
        self.assertEqual(f.storbinary("STOR " + "n" * 255, _Bytes(b"kept\n")),
                         "226 Transfer complete.")
        f.quit()
        state = self.env.stop()
        self.assertEqual(state["files"]["//depot/" + "n" * 255][-1]["content"], "kept\n")
        self.assertNotIn("//depot/" + long_name, state["files"])
        self.assertEqual(state["files"]["//depot/readme.txt"][-1]["action"], "add")

    def test_a_file_another_session_is_uploading_is_refused_as_busy_and_not_listed(self):
        self.serve()
        first, second = self.ftp(), self.ftp()
        first.voidcmd("TYPE I")
        data = first.transfercmd("STOR web/up.txt")
        data.sendall(b"first part\n")
        with self.assertRaises(ftplib.error_temp) as refused:
            second.storbinary("STOR web/up.txt", _Bytes(b"second\n"))
        text = str(refused.exception)
        self.assertTrue(text.startswith("450"), text)
        self.assertNotIn("Internal error", text)
        self.assertIn("another session of this workspace is uploading it; try again", text)
        # Listed as the depot holds it: not yet at all.
        lines = []
        second.retrlines("LIST web", lines.append)
        self.assertEqual([line.split()[-1] for line in lines], ["css", "about.html", "index.html"],
                         lines)
        self.assertEqual(second.nlst("web"), ["css", "about.html", "index.html"])
        data.sendall(b"second part\n")
        data.close()
        self.assertEqual(first.voidresp(), "226 Transfer complete.")
        lines = []
        second.retrlines("LIST web/up.txt", lines.append)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0].split()[4], str(len(b"first part\nsecond part\n")), lines)
        first.quit()
        second.quit()
        state = self.env.stop()
        self.assertEqual(state["files"]["//depot/web/up.txt"][-1]["content"],
                         "first part\nsecond part\n")

    def test_a_name_holding_a_revision_mark_gets_the_reason_mkd_gives(self):
        self.serve()
        f = self.ftp()

        def refusal(call):
            with self.assertRaises(ftplib.error_perm) as refused:
                call()
            return str(refused.exception).split("\n")

        before = len(self.env.commands())
        for name in ("a@b.txt", "web/a#1.txt"):
            with self.subTest(name=name):
                mkd = refusal(lambda: f.sendcmd("MKD " + name))
                stor = refusal(lambda: f.storbinary("STOR " + name, _Bytes(b"x\n")))
                self.assertTrue(f.sendcmd("RNFR readme.txt").startswith("350"))
                rnto = refusal(lambda: f.sendcmd("RNTO " + name))
                self.assertIn("holds a depot wildcard", mkd[-1])
                self.assertEqual((stor[0][:3], stor[-1][4:]), ("501", mkd[-1][4:]), stor)
                self.assertEqual((rnto[0][:3], rnto[-1][4:]), ("553", mkd[-1][4:]), rnto)
                self.assertNotIn("No such file", "\n".join(rnto))
        self.assertEqual(self.changing_since(before), [])


if __name__ == "__main__":
    unittest.main()
