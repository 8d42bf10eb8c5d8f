"""The FTP wire (replies, control and data connections, listing entries)
driven by unmodified FTP clients: Python's ftplib, curl and lftp, plus raw
sockets where a byte-exact view of the wire is needed. The server is vqftpd
with files kept in the workspace (-O keepfiles), serving the depot
simulator's files; an uploaded file is read back from the workspace."""

import base64
import hashlib
import io
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from ftp_session_env import WS_OPTIONS, FtpEnv, ftp_login

TIMEOUT = 30
# Every byte value, and line ends of every kind, so that any conversion shows.
BINARY = bytes(range(256)) * 64 + b"\r\n\n\r\0" * 1000


class ServerCase(unittest.TestCase):
    """The depot's files are given with put() before the first use of the
    server, which then starts."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="ftpwire-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.local = os.path.join(self.dir, "local")
        os.mkdir(self.local)
        self.root = os.path.join(self.dir, "ws", "ann")
        self.state = {
            "users": {"ann": {"fullName": "Ann Example", "password": "ann-pass"}},
            "clients": {"ftp-ann": {"owner": "ann", "root": self.root, "options": WS_OPTIONS,
                                    "view": ["//depot/... //ftp-ann/..."], "have": {}}},
            "files": {},
        }
        self.env = None

    def tearDown(self):
        if self.env:
            self.env.stop()

    def put(self, name, data, mtime=1700000000, text=False):
        """A depot file at revision 1 (binary unless text)."""
        assert self.env is None, "put() before the server starts"
        self.state["files"]["//depot/" + name] = [{
            "action": "add", "type": "text" if text else "binary",
            "base64": base64.b64encode(data).decode("ascii"), "time": mtime, "change": 1}]

    def put_synced(self, name, size):
        """A depot file already in the workspace (on its have list at head),
        its local copy a sparse file of the given size."""
        self.put(name, b"")
        self.state["clients"]["ftp-ann"]["have"]["//depot/" + name] = 1
        os.makedirs(self.root, exist_ok=True)
        with open(os.path.join(self.root, name), "wb") as f:
            f.truncate(size)

    @property
    def port(self):
        if self.env is None:
            self.env = FtpEnv(self.dir, self.state, server_args=("-O", "keepfiles"))
        return self.env.port

    @property
    def url(self):
        return "ftp://127.0.0.1:%d/" % self.port

    def read(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def ftp(self):
        return ftp_login(self, self.port)


class Raw:
    """A control connection spoken by hand."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def close(self):
        self.file.close()
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """One whole reply, multi-line or not, as a list of lines without CRLF."""
        lines = [self.line()]
        if len(lines[0]) > 3 and lines[0][3:4] == b"-":
            code = lines[0][:3] + b" "
            while not lines[-1].startswith(code):
                lines.append(self.line())
        return lines

    def line(self):
        data = self.file.readline()
        if not data.endswith(b"\r\n"):
            raise EOFError("connection closed: %r" % data)
        return data[:-2]

    def cmd(self, text):
        self.send(text + b"\r\n")
        return self.reply()

    def login(self):
        self.cmd(b"USER ann")
        self.cmd(b"PASS ann-pass")

    def pasv(self):
        line = self.cmd(b"PASV")[0]
        numbers = line[line.index(b"(") + 1:line.index(b")")].split(b",")
        return int(numbers[4]) * 256 + int(numbers[5])


def drain(sock):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


class FtplibTransfers(ServerCase):
    def test_binary_round_trip_in_passive_and_active_mode(self):
        f = self.ftp()
        for passive in (True, False):
            f.set_pasv(passive)
            name = "bin-%d" % passive
            self.assertTrue(f.storbinary("STOR " + name, io.BytesIO(BINARY)).startswith("226"))
            self.assertEqual(self.read(name), BINARY)
            out = io.BytesIO()
            self.assertTrue(f.retrbinary("RETR " + name, out.write).startswith("226"))
            self.assertEqual(out.getvalue(), BINARY)
            self.assertEqual(f.size(name), len(BINARY))

    def test_ascii_lines_travel_with_crlf_and_are_stored_with_lf(self):
        f = self.ftp()
        for passive in (True, False):
            f.set_pasv(passive)
            self.assertTrue(f.storlines("STOR text", io.BytesIO(b"one\ntwo\r\nthree\n")).startswith("226"))
            self.assertEqual(self.read("text"), b"one\ntwo\nthree\n")
            lines = []
            f.retrlines("RETR text", lines.append)
            self.assertEqual(lines, ["one", "two", "three"])
        # The wire itself, in ASCII type.
        f.voidcmd("TYPE A")
        with f.transfercmd("RETR text") as conn:
            wire = drain(conn)
        f.voidresp()
        self.assertEqual(wire, b"one\r\ntwo\r\nthree\r\n")

    def test_listing_size_and_mdtm(self):
        march5 = 1457161689  # 2016-03-05 07:08:09 UTC
        self.put("index.html", b"x" * 2048, mtime=march5)
        self.put("empty", b"")
        self.put("web/page.html", b"page")
        f = self.ftp()
        lines = []
        f.retrlines("LIST", lines.append)
        lines.sort()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[0], "-rw-rw-rw-    1 ann      ann             1 Nov 14  2023 empty")
        self.assertRegex(lines[1], r"^-rw-rw-rw-    1 ann      ann          2048 Mar  [45]  2016 index.html$")
        self.assertRegex(lines[2], r"^drwxrwxrwx    1 ann      ann             1 .* web$")
        self.assertEqual(sorted(f.nlst()), ["empty", "index.html", "web"])
        self.assertEqual(f.sendcmd("SIZE empty"), "213 0")
        self.assertEqual(f.sendcmd("MDTM index.html"), "213 20160305070809")
        self.assertEqual(f.pwd(), "/")


class RawWire(ServerCase):
    def raw(self):
        r = Raw(self.port)
        self.addCleanup(r.close)
        self.assertEqual(r.greeting, [b"220 Vorquill vqftpd FTP Server ready"])
        return r

    def test_record_structure_byte_for_byte(self):
        self.put("two", b"a\nb\n", text=True)
        r = self.raw()
        r.login()
        self.assertEqual(r.cmd(b"STRU R"), [b"200 STRU command OK."])
        self.assertEqual(r.cmd(b"TYPE A"), [b"200 ASCII command OK."])
        port = r.pasv()
        r.send(b"RETR two\r\n")
        self.assertEqual(r.reply(), [b"150 Opening ASCII mode data connection."])
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as data:
            self.assertEqual(drain(data), b"a\xff\x01b\xff\x01\xff\x02")
        self.assertEqual(r.reply(), [b"226 Transfer complete."])

        port = r.pasv()
        r.send(b"STOR up\r\n")
        self.assertEqual(r.reply()[0][:3], b"150")
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as data:
            data.sendall(b"a\xff\x01b\xff\x02")
        self.assertEqual(r.reply(), [b"226 Transfer complete."])
        self.assertEqual(self.read("up"), b"a\nb\n")

    def test_line_length_limit(self):
        r = self.raw()
        line = b"NOOP " + b"x" * 507
        self.assertEqual(len(line), 512)
        self.assertEqual(r.cmd(line), [b"200 NOOP command OK."])
        self.assertEqual(r.cmd(b"NOOP " + b"x" * 1000),
                         [b"421-FTP Service not available. Disconnecting.",
                          b"421 Command exceeded maximum length"])
        # The server closes the connection (with unread input: a reset).
        try:
            self.assertEqual(r.file.read(), b"")
        except ConnectionResetError:
            pass

    def test_line_breaks_and_zero_bytes_in_arguments(self):
        r = self.raw()
        r.login()
        # A line break inside a line never ends a reply line early: it is
        # refused in a path and shown escaped in a reply.
        for line, reply in (
                (b"CWD a\rb", [b"550-CWD command failed: No such file or directory.",
                               b"550 Path names may not hold a backslash, a zero byte or a control character."]),
                (b"TYPE a\n230 b", [b"504 TYPE command not implemented for a\\n230 b parameter."]),
                (b"NOOP\n", [b"500 Syntax error. Command NOOP\\n not recognised."])):
            self.assertEqual(r.cmd(line), reply, line)
        # A line with a zero byte is refused whole; the client's close then
        # reads as QUIT.
        r.send(b"NOOP\0junk\r\n")
        r.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(r.reply(), [b"501-Syntax error in arguments to NOOP command.",
                                     b"501 Command lines may not hold a zero byte."])
        self.assertEqual(r.reply(), [b"221 Goodbye, may Vorquill be with you."])

    def test_port_refuses_bounces_and_privileged_ports(self):
        self.put("a", b"data")
        r = self.raw()
        r.login()
        # The first line names what was refused; the second says why.
        for arg, first, reason in (
                (b"10,1,2,3,195,80", b"504-PORT command not implemented for 10.1.2.3 parameter.",
                 b"Won't connect to third party host."),
                (b"127,0,0,2,195,80", b"504-PORT command not implemented for 127.0.0.2 parameter.",
                 b"Won't connect to third party host."),
                (b"383,0,0,1,195,80", b"501-Syntax error in arguments to PORT command.",
                 b"Port address malformed"),
                (b"127,0,0,1,0,21", b"504-PORT command not implemented for 21 parameter.",
                 b"Transfer to privileged port not permitted"),
                (b"127,0,0,1,195", b"501-Syntax error in arguments to PORT command.",
                 b"Port address malformed")):
            self.assertEqual(r.cmd(b"PORT " + arg), [first, first[:3] + b" " + reason], arg)
        self.assertEqual(r.cmd(b"RETR a"),
                         [b"150 Opening ASCII mode data connection.",
                          ][:1])
        self.assertEqual(r.reply(), [b"425-Failed to open data connection.",
                                     b"425 Send PORT/PASV command before attempting transfer."])

    def test_passive_accepts_only_the_control_peer(self):
        self.put("a", b"payload\n")
        r = self.raw()
        r.login()
        r.cmd(b"TYPE I")
        port = r.pasv()
        r.send(b"RETR a\r\n")
        self.assertEqual(r.reply()[0][:3], b"150")
        stranger = socket.socket()
        self.addCleanup(stranger.close)
        stranger.settimeout(TIMEOUT)
        stranger.bind(("127.0.0.2", 0))
        stranger.connect(("127.0.0.1", port))
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as data:
            self.assertEqual(drain(stranger), b"")
            self.assertEqual(drain(data), b"payload\n")
        self.assertEqual(r.reply(), [b"226 Transfer complete."])

    def test_second_pasv_replaces_the_first_listener(self):
        r = self.raw()
        r.login()
        first = r.pasv()
        second = r.pasv()
        self.assertNotEqual(first, second)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", first), timeout=TIMEOUT).close()


class Downloads(ServerCase):
    """Binary downloads of plain files leave the file through the system's
    zero-copy send; everything else is read, converted and sent."""

    def test_large_binary_files_arrive_whole(self):
        # Sizes off every block and step boundary, and one empty file.
        files = {"big-%d" % size: os.urandom(size) for size in ((5 << 20) + 12345, (1 << 20) + 1, 8191, 0)}
        for name, data in files.items():
            self.put(name, data)
        for name, data in files.items():
            f = self.ftp()
            for passive in (True, False):
                f.set_pasv(passive)
                digest = hashlib.sha256()
                self.assertTrue(f.retrbinary("RETR " + name, digest.update).startswith("226"))
                self.assertEqual(digest.hexdigest(), hashlib.sha256(data).hexdigest(), (name, passive))
            f.close()

    def test_ascii_download_of_many_blocks_still_converts(self):
        data = b"".join(b"line %d\n" % i for i in range(100000))
        self.put("lines", data, text=True)
        f = self.ftp()
        f.voidcmd("TYPE A")
        with f.transfercmd("RETR lines") as conn:
            wire = drain(conn)
        f.voidresp()
        self.assertEqual(wire, data.replace(b"\n", b"\r\n"))

    def test_client_that_closes_mid_transfer_fails_it_alike_in_both_types(self):
        # More than the socket buffers of both ends hold, so the server is
        # still sending when the client goes.
        self.put_synced("huge", 256 << 20)
        replies = {}
        r = Raw(self.port)
        self.addCleanup(r.close)
        r.login()
        for kind in (b"I", b"A"):
            r.cmd(b"TYPE " + kind)
            port = r.pasv()
            r.send(b"RETR huge\r\n")
            self.assertEqual(r.reply()[0][:3], b"150")
            data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            got = 0
            while got < 65536:
                got += len(data.recv(65536))
            data.close()
            replies[kind] = r.reply()
            self.assertEqual(replies[kind][0][:4], b"426-", replies[kind])
            self.assertEqual(r.cmd(b"NOOP"), [b"200 NOOP command OK."])
        self.assertEqual(replies[b"I"], replies[b"A"])


class CurlClient(ServerCase):
    def curl(self, *args):
        result = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-u", "ann:ann-pass"] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT * 2)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_downloads_in_passive_and_active_mode(self):
        self.put("b.bin", BINARY)
        self.assertEqual(self.curl(self.url + "b.bin"), BINARY)
        self.assertEqual(self.curl("-P", "127.0.0.1", self.url + "b.bin"), BINARY)

    def test_ascii_transfers(self):
        self.put("t.txt", b"hello\nworld\n", text=True)
        # curl turns the CRLF of an ASCII download back into LF.
        self.assertEqual(self.curl("--use-ascii", self.url + "t.txt"), b"hello\nworld\n")
        src = os.path.join(self.local, "up")
        with open(src, "wb") as f:
            f.write(b"up\nload\n")
        # With --crlf curl sends CRLF line ends for certain.
        for flags in (["--use-ascii"], ["--use-ascii", "--crlf"]):
            self.curl(*flags, "-T", src, self.url + "up.txt")
            self.assertEqual(self.read("up.txt"), b"up\nload\n", flags)

    def test_upload_and_listing(self):
        src = os.path.join(self.local, "bin")
        with open(src, "wb") as f:
            f.write(BINARY)
        self.curl("-T", src, self.url + "copy.bin")
        self.assertEqual(self.read("copy.bin"), BINARY)
        listing = self.curl(self.url).decode()
        self.assertRegex(listing, r"-rw-rw-rw-    1 ann      ann      %8d .* copy.bin\r?\n" % len(BINARY))
        self.assertEqual(self.curl("-l", self.url).decode().split(), ["copy.bin"])


class LftpClient(ServerCase):
    def lftp(self, script):
        result = subprocess.run(
            ["lftp", "-c", "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout %d; "
             "open -u ann,ann-pass 127.0.0.1:%d; %s" % (TIMEOUT, self.port, script)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT * 2, cwd=self.local)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_get_put_and_ls_in_both_modes(self):
        self.put("b.bin", BINARY)
        with open(os.path.join(self.local, "up.bin"), "wb") as f:
            f.write(BINARY[::-1])
        for passive in ("on", "off"):
            self.lftp("set ftp:passive-mode %s; get b.bin -o got-%s; put up.bin -o up-%s"
                      % (passive, passive, passive))
            with open(os.path.join(self.local, "got-" + passive), "rb") as f:
                self.assertEqual(f.read(), BINARY)
            self.assertEqual(self.read("up-" + passive), BINARY[::-1])
        listing = self.lftp("cls -1").decode().split()
        self.assertEqual(sorted(listing), ["b.bin", "up-off", "up-on"])


if __name__ == "__main__":
    unittest.main()
