"""Connections that never log in, silent or sending a byte now and then,
against the real vqftpd and the depot simulator: they cannot keep a real
user from logging in. At most half of VQFTPMAXSESSIONS (200 here, its
default) are places for connections not logged in, and a new connection
takes the place of the oldest of them whose login has not started, an
address holding more than VQFTPMAXPREAUTHPERADDR of those places giving
way first; a connection not logged in within VQFTPLOGINTIMEOUT seconds of
its greeting is closed, whatever bytes it sends. The login time-out is made short here (8 seconds for the default
60) and the slow connections send a byte every second (for one every 30
seconds), so that the whole run takes seconds."""

import ftplib
import os
import selectors
import socket
import tempfile
import threading
import time
import unittest

from ftp_session_env import FtpEnv, base_state

TIMEOUT = 30
LOGIN_TIMEOUT = 8
GREETING = b"220 Vorquill vqftpd FTP Server ready\r\n"
CLOSED = b"421-FTP Service not available. Disconnecting.\r\n421 "


def connect(port, address):
    """A control connection from the given loopback address, its greeting read."""
    s = socket.socket()
    s.settimeout(TIMEOUT)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    greeting = b""
    while not greeting.endswith(b"\r\n"):
        data = s.recv(4096)
        if not data:
            break
        greeting += data
    return s, greeting


def read_to_end(socks, deadline):
    """What each socket receives until the server closes it, within a bound."""
    got = {s: b"" for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    open_count = len(socks)
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            try:
                data = key.fileobj.recv(4096)
            except ConnectionResetError:
                data = b""
            if data:
                got[key.fileobj] += data
            else:
                sel.unregister(key.fileobj)
                open_count -= 1
    sel.close()
    return got


class Slow(threading.Thread):
    """Sends one byte of a never-ending command line to each connection
    every second, until stopped or a bound is reached."""

    def __init__(self):
        super().__init__(daemon=True)
        self.socks = []
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def add(self, s):
        with self.lock:
            self.socks.append(s)

    def run(self):
        for _ in range(120):
            if self.stop.wait(1.0):
                return
            with self.lock:
                live = list(self.socks)
            for s in live:
                try:
                    s.send(b"N")
                except (BlockingIOError, OSError):
                    with self.lock:
                        self.socks.remove(s)


class IdleConnections(unittest.TestCase):

    def start(self, env):
        tmp = tempfile.TemporaryDirectory(prefix="ftpidle-")
        self.addCleanup(tmp.cleanup)
        settings = {"VQFTPLOGINTIMEOUT": str(LOGIN_TIMEOUT)}
        settings.update(env)
        self.env = FtpEnv(tmp.name, base_state(os.path.join(tmp.name, "ws")), env=settings)
        self.addCleanup(self.env.stop)
        self.socks = []
        self.addCleanup(lambda: [s.close() for s in self.socks])

    def attack(self, address):
        s, greeting = connect(self.env.port, address)
        self.socks.append(s)
        self.assertEqual(greeting, GREETING, (address, len(self.socks)))
        return s

    def login(self, address="127.0.0.1"):
        f = ftplib.FTP(source_address=(address, 0))
        f.connect("127.0.0.1", self.env.port, timeout=TIMEOUT)
        f.login("ann", "ann-pass")
        self.addCleanup(f.close)
        return f

    def test_silent_and_slow_connections_do_not_stop_a_login(self):
        self.start({})
        slow = Slow()
        slow.start()
        self.addCleanup(slow.join)
        self.addCleanup(slow.stop.set)
        # 200 silent connections, then 200 slow ones, 16 from each of 25
        # addresses: each address's share. None starts a login, so each new
        # one past the 100 places takes the place of the oldest.
        addresses = ["127.0.0.%d" % (2 + i % 25) for i in range(400)]
        silent = [self.attack(a) for a in addresses[:200]]
        slowly = []
        for a in addresses[200:]:
            s = self.attack(a)
            slow.add(s)
            slowly.append(s)
        # The real login takes the place of the oldest one left.
        f = self.login()
        self.assertEqual(f.pwd(), "/")
        f.quit()
        deadline = time.monotonic() + LOGIN_TIMEOUT + TIMEOUT
        ends = read_to_end(silent + slowly, deadline)
        replaced = [s for s in silent + slowly
                    if ends[s].startswith(CLOSED + b"Too many connections not logged in")]
        timed_out = [s for s in silent + slowly
                     if ends[s].startswith(CLOSED + b"Not logged in within %d seconds"
                                           % LOGIN_TIMEOUT)]
        # The 301 oldest gave their places up; the 99 newest, slow ones that
        # kept sending, were closed at the login time-out.
        self.assertEqual(replaced, (silent + slowly)[:301])
        self.assertEqual(timed_out, slowly[101:])

    def test_an_address_over_its_share_gives_way_first_and_sessions_are_not_capped(self):
        # Six places before login, three of them an address's share.
        self.start({"VQFTPMAXSESSIONS": "12", "VQFTPMAXPREAUTHPERADDR": "3"})
        other = self.attack("127.0.0.3")
        first = [self.attack("127.0.0.2") for _ in range(5)]
        # The places are all taken: a login from elsewhere gets through in
        # the place of the oldest of the address over its share, not in that
        # of the older connection of the other address.
        f = self.login("127.0.0.4")
        f.quit()
        ends = read_to_end(first + [other], time.monotonic() + LOGIN_TIMEOUT + TIMEOUT)
        self.assertEqual([ends[s].startswith(CLOSED + b"Too many connections not logged in")
                          for s in first + [other]], [True, False, False, False, False, False])
        # Sessions logged in from one address are not capped.
        sessions = [self.login("127.0.0.2") for _ in range(5)]
        for f in sessions:
            self.assertEqual(f.pwd(), "/")
            f.quit()

    def test_a_logged_in_session_outlives_the_login_time_out(self):
        self.start({"VQFTPLOGINTIMEOUT": "2"})
        f = self.login()
        # Idle past the login time-out: the limit ended with the login.
        time.sleep(3)
        self.assertEqual(f.voidcmd("NOOP")[:3], "200")
        f.quit()


if __name__ == "__main__":
    unittest.main()
