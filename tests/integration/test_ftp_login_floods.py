"""Real users logging in while many connections stand open without logging
in, against the real vqftpd and the depot simulator. When the places for
connections not logged in are short, a connection that has sent no command
line gives way before one that has, and one whose login is under way (USER
sent) gives way only when no other is left; among those alike, the
connections of an address holding more than its share go first, then the
oldest. A burst of users behind one address is served.

The floods come from loopback addresses 127.0.0.x. They are scaled down to
seconds: fewer places (VQFTPMAXSESSIONS) and rates that turn those places
over in a fraction of the pause a user takes between USER and PASS, which
is what full-scale floods do to the default 100 places
(tests/stress/login_flood.py runs those)."""

import collections
import ftplib
import os
import socket
import tempfile
import threading
import time
import unittest

from ftp_session_env import FtpEnv, base_state

TIMEOUT = 30


def user_address(i):
    return "127.0.1.%d" % (1 + i)


def flood_address(i, count):
    return "127.0.0.%d" % (2 + i % count)


class Flood(threading.Thread):
    """Opens connections from `addresses` loopback addresses, `rate` a
    second (0: as fast as it can), each sending `line` (or nothing), until
    stopped or `limit` seconds have passed. The newest `keep` stay open on
    this side; older ones, which the server has closed by then, are closed
    here. `filled` is set once `fill` connections are open."""

    def __init__(self, port, addresses, rate, line, keep, fill, limit):
        super().__init__(daemon=True)
        self.port, self.addresses, self.rate, self.line = port, addresses, rate, line
        self.keep, self.fill, self.limit = keep, fill, limit
        self.stop = threading.Event()
        self.filled = threading.Event()
        self.opened = 0
        self.failure = None

    def run(self):
        socks = collections.deque()
        start = time.monotonic()
        try:
            while not self.stop.is_set() and time.monotonic() - start < self.limit:
                s = socket.socket()
                s.settimeout(TIMEOUT)
                s.bind((flood_address(self.opened, self.addresses), 0))
                s.connect(("127.0.0.1", self.port))
                if self.line:
                    s.sendall(self.line)
                socks.append(s)
                self.opened += 1
                if self.opened >= self.fill:
                    self.filled.set()
                while len(socks) > self.keep:
                    socks.popleft().close()
                if self.rate:
                    pause = start + self.opened / self.rate - time.monotonic()
                    if pause > 0:
                        self.stop.wait(pause)
        except OSError as e:
            self.failure = e
        finally:
            self.filled.set()
            for s in socks:
                s.close()


class LoginFloods(unittest.TestCase):

    def start(self, settings):
        tmp = tempfile.TemporaryDirectory(prefix="ftpflood-")
        self.addCleanup(tmp.cleanup)
        self.env = FtpEnv(tmp.name, base_state(os.path.join(tmp.name, "ws")), env=settings)
        self.addCleanup(self.env.stop)

    def log_in(self, address, pause, together=None):
        """One user's login: its connection and greeting, then (after the
        others' when `together` is a barrier) USER, `pause` seconds, PASS.
        Answers None when it got in, else what went wrong."""
        f = ftplib.FTP(source_address=(address, 0))
        try:
            f.connect("127.0.0.1", self.env.port, timeout=TIMEOUT)
            if together:
                together.wait(TIMEOUT)
            f.sendcmd("USER ann")
            if pause:
                time.sleep(pause)  # a person typing the password
            f.sendcmd("PASS ann-pass")
            if f.pwd() != "/":
                return "PWD"
            f.quit()
            return None
        except (ftplib.Error, OSError, EOFError, threading.BrokenBarrierError) as e:
            return str(e)
        finally:
            f.close()

    def log_in_all(self, addresses, pause, together=False):
        """Logs users in from the addresses at once: what each got."""
        barrier = threading.Barrier(len(addresses)) if together else None
        results = [None] * len(addresses)

        def one(i):
            results[i] = self.log_in(addresses[i], pause, barrier)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(addresses))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT + pause + 10)
        return results

    def test_logins_get_in(self):
        # (what, settings, users (all from one address when same),
        #  pause between USER and PASS, flood: (addresses, rate a second,
        #  line sent) or None, logins that must get in)
        cases = [
            # Connecting together, then logging in at once: with the
            # default places every one of them gets in.
            ("burst from one address", {}, 50, True, 0, None, 50),
            # 20 places before login, turned over every 0.2 s: a user who
            # takes 0.5 s for the password is not the one to give way.
            ("silent flood from many addresses", {"VQFTPMAXSESSIONS": "40"},
             10, False, 0.5, (200, 100, b""), 9),
            # Turned over every 0.7 s; 4 s for the password.
            ("light flood, slow typists", {"VQFTPMAXSESSIONS": "40"},
             10, False, 4, (200, 30, b""), 10),
            # Connections that send a line but never USER give way too.
            ("talking flood from many addresses", {"VQFTPMAXSESSIONS": "40"},
             10, False, 0.5, (200, 100, b"NOOP\r\n"), 10),
            # One address floods as fast as it can: it holds more than its
            # share, so its connections give way, not the users'.
            ("one address as fast as it can", {"VQFTPMAXSESSIONS": "40"},
             10, False, 0.5, (1, 0, b""), 10),
        ]
        for what, settings, users, same, pause, flood, need in cases:
            with self.subTest(what):
                self.start(settings)
                places = int(settings.get("VQFTPMAXSESSIONS", "200")) // 2
                flooder = None
                if flood:
                    addresses, rate, line = flood
                    flooder = Flood(self.env.port, addresses, rate, line,
                                    keep=3 * places, fill=2 * places, limit=60)
                    flooder.start()
                    self.assertTrue(flooder.filled.wait(TIMEOUT))
                addresses = [user_address(0 if same else i) for i in range(users)]
                results = self.log_in_all(addresses, pause, together=same)
                if flooder:
                    flooder.stop.set()
                    flooder.join(TIMEOUT)
                    self.assertIsNone(flooder.failure)
                    # The flood ran all along the logins.
                    self.assertGreater(flooder.opened, 2 * places)
                got_in = sum(r is None for r in results)
                self.assertGreaterEqual(got_in, need, sorted({r for r in results if r}))
                self.env.stop()

    def test_a_logged_in_session_outlives_a_flood(self):
        self.start({"VQFTPMAXSESSIONS": "12"})
        sessions = []
        for i in range(4):
            f = ftplib.FTP(source_address=(user_address(i), 0))
            f.connect("127.0.0.1", self.env.port, timeout=TIMEOUT)
            f.login("ann", "ann-pass")
            self.addCleanup(f.close)
            sessions.append(f)
        # Four sessions and 6 places before login; the flood turns the
        # places over many times, and fills every place left.
        flooder = Flood(self.env.port, 20, 0, b"USER bob\r\n", keep=40, fill=200, limit=60)
        flooder.start()
        self.assertTrue(flooder.filled.wait(TIMEOUT))
        for f in sessions:
            self.assertEqual(f.voidcmd("NOOP")[:3], "200")
        flooder.stop.set()
        flooder.join(TIMEOUT)
        self.assertIsNone(flooder.failure)
        for f in sessions:
            self.assertEqual(f.pwd(), "/")
            f.quit()


if __name__ == "__main__":
    unittest.main()
