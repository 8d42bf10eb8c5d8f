"""Real users logging in while many connections stand open without logging
in, against the real vqftpd and the depot simulator. When the places for
connections not logged in are short, a connection that has sent no command
line gives way before one that has, and one whose login is under way (USER
sent) gives way only when no other is left; among those alike, the
connections of an address holding more than its share go first, then the
oldest. A burst of users behind one address is served.

The floods come from loopback addresses 127.0.0.x. They are scaled down:
fewer places (VQFTPMAXSESSIONS, and an address's share with them), turned
over several times while the users wait between USER and PASS, which is
what full-scale floods do to the default 100 places in the pause a person
takes (tests/stress/login_flood.py runs those). The users' PASS waits for
the flood's count of connections, not for a time, so the outcome is the
server's decision whatever the machine's load."""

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
        self.counted = threading.Condition()
        self.opened = 0
        self.ended = False
        self.failure = None

    def wait_opened(self, count):
        """Waits until the flood has opened count connections; False when
        it ended first."""
        with self.counted:
            return self.counted.wait_for(
                lambda: self.opened >= count or self.ended, TIMEOUT) and \
                self.opened >= count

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
                with self.counted:
                    self.opened += 1
                    self.counted.notify_all()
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
            with self.counted:
                self.ended = True
                self.counted.notify_all()
            for s in socks:
                s.close()


class LoginFloods(unittest.TestCase):

    def start(self, settings):
        tmp = tempfile.TemporaryDirectory(prefix="ftpflood-")
        self.addCleanup(tmp.cleanup)
        self.env = FtpEnv(tmp.name, base_state(os.path.join(tmp.name, "ws")), env=settings)
        self.addCleanup(self.env.stop)

    def log_in(self, address, steps):
        """One user's login: its connection and greeting, USER, PASS; before
        USER and before PASS it waits at steps (a barrier of every user
        and the test, then an event the test sets). Answers None when it
        got in, else what went wrong."""
        f = ftplib.FTP(source_address=(address, 0))
        failure = None
        try:
            for n, step in enumerate((lambda: f.connect("127.0.0.1", self.env.port,
                                                        timeout=TIMEOUT),
                                      lambda: f.sendcmd("USER ann"),
                                      lambda: f.sendcmd("PASS ann-pass"))):
                if n:
                    arrived, go = steps[n - 1]
                    arrived.wait(TIMEOUT)
                    if failure:
                        continue
                    if not go.wait(TIMEOUT):
                        failure = "not let on"
                        continue
                try:
                    if not failure:
                        step()
                except (ftplib.Error, OSError, EOFError) as e:
                    failure = str(e)
            if failure:
                return failure
            if f.pwd() != "/":
                return "PWD"
            f.quit()
            return None
        except (ftplib.Error, OSError, EOFError, threading.BrokenBarrierError) as e:
            return str(e)
        finally:
            f.close()

    def log_in_all(self, addresses, at_greeting=None, at_user=None):
        """Logs users in from the addresses at once: what each got.
        at_greeting() runs once every user has its greeting, before any
        sends USER; at_user() once every user has had its answer to USER,
        before any sends PASS."""
        steps = [(threading.Barrier(len(addresses) + 1), threading.Event()) for _ in range(2)]
        results = [None] * len(addresses)

        def one(i):
            results[i] = self.log_in(addresses[i], steps)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(addresses))]
        for t in threads:
            t.start()
        try:
            for (arrived, go), between in zip(steps, (at_greeting, at_user)):
                arrived.wait(TIMEOUT)
                if between:
                    between()
                go.set()
        finally:
            for _, go in steps:
                go.set()
            for t in threads:
                t.join(2 * TIMEOUT + 10)
        return results

    def test_logins_get_in(self):
        # (what, settings, users (all from one address when same), flood:
        #  (addresses, rate a second, line sent, running from the users'
        #  greeting) or None, logins that must get in). The users connect
        #  and wait for each other, then send USER at once, then PASS. A
        #  flood fills the places and turns each over three times between
        #  USER and PASS, as one does while a person types the password;
        #  one from an address over its share does so between the greeting
        #  and USER too. A connection between its greeting and its USER
        #  gives way to a flood from many addresses when enough newer ones
        #  come in that moment, so such a flood starts once the users have
        #  sent USER.
        cases = [
            # Connecting together, then logging in at once: with the
            # default places every one of them gets in.
            ("burst from one address", {}, 50, True, None, 50),
            # 20 places before login: a user whose login is under way is
            # not the one to give way.
            ("silent flood from many addresses", {"VQFTPMAXSESSIONS": "40"},
             10, False, (200, 100, b"", False), 10),
            ("light flood from many addresses", {"VQFTPMAXSESSIONS": "40"},
             10, False, (200, 30, b"", False), 10),
            # Connections that send a line but never USER give way too.
            ("talking flood from many addresses", {"VQFTPMAXSESSIONS": "40"},
             10, False, (200, 100, b"NOOP\r\n", False), 10),
            # One address floods as fast as it can: it holds more than its
            # share (scaled down with the places, as 16 is of the default
            # 100), so its connections give way, not the users', even
            # before their USER.
            ("one address as fast as it can",
             {"VQFTPMAXSESSIONS": "40", "VQFTPMAXPREAUTHPERADDR": "4"},
             10, False, (1, 0, b"", True), 10),
        ]
        for what, settings, users, same, flood, need in cases:
            with self.subTest(what):
                self.start(settings)
                places = int(settings.get("VQFTPMAXSESSIONS", "200")) // 2
                flooder = None
                turned = []
                at_greeting = at_user = None
                if flood:
                    addresses, rate, line, early = flood
                    flooder = Flood(self.env.port, addresses, rate, line,
                                    keep=3 * places, fill=2 * places, limit=60)

                    def turn_over():
                        if not flooder.is_alive() and not flooder.ended:
                            flooder.start()
                        turned.append(flooder.filled.wait(TIMEOUT) and
                                      flooder.wait_opened(flooder.opened + 3 * places))

                    if early:
                        flooder.start()
                        self.assertTrue(flooder.filled.wait(TIMEOUT))
                        at_greeting = turn_over
                    at_user = turn_over
                addresses = [user_address(0 if same else i) for i in range(users)]
                results = self.log_in_all(addresses, at_greeting, at_user)
                if flooder:
                    flooder.stop.set()
                    flooder.join(TIMEOUT)
                    self.assertIsNone(flooder.failure)
                    # The flood ran while the users waited.
                    self.assertEqual(turned, [True] * (2 if flood[3] else 1))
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
