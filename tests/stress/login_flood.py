#!/usr/bin/env python3
"""Login floods at full scale, against the real vqftpd (its default
connection limits) and the depot simulator, run by hand; the integration
test test_ftp_login_floods.py runs the same scenarios scaled down.

  burst     N users from one address connect together, then log in at once
            (N = 50 and 100): how many get in.
  flood     Silent connections from 200 addresses at 320 a second while 10
            users log in with 0.5 s between USER and PASS, and at 30 a
            second with 4 s between: how many get in.
  one       One address opens silent connections as fast as it can while 10
            users from other addresses log in: how many get in, and the
            longest login (connect to the 230 reply).
  slow      200 silent connections, then 200 sending a byte a second, from
            25 addresses, then one login: whether it got in and its time.
  sessions  Four logged-in sessions while 20 addresses open connections
            that send USER as fast as they can: how many still answer NOOP.

Usage: tests/stress/login_flood.py [burst|flood|one|slow|sessions]...
                                   [--build DIR]
The build directory (default build/normal) must hold vqftpd; run it once
with a build of the code before a change and once after, for the figures.
"""

import argparse
import ftplib
import os
import re
import socket
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 30
PLACES = 100  # before login, with the default VQFTPMAXSESSIONS


def log_in(port, address, pause, together=None):
    """(None or what went wrong, seconds from the connect to the 230)."""
    start = time.monotonic()
    f = ftplib.FTP(source_address=(address, 0))
    try:
        f.connect("127.0.0.1", port, timeout=TIMEOUT)
        if together:
            together.wait(TIMEOUT)
            start = time.monotonic()
        f.sendcmd("USER ann")
        if pause:
            time.sleep(pause)
        f.sendcmd("PASS ann-pass")
        took = time.monotonic() - start - pause
        f.quit()
        return None, took
    except (ftplib.Error, OSError, EOFError, threading.BrokenBarrierError) as e:
        return str(e).splitlines()[-1], time.monotonic() - start
    finally:
        f.close()


def log_in_all(port, addresses, pause, together=False):
    barrier = threading.Barrier(len(addresses)) if together else None
    results = [None] * len(addresses)

    def one(i):
        results[i] = log_in(port, addresses[i], pause, barrier)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(addresses))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def say(what, results):
    got = [t for e, t in results if e is None]
    errors = sorted({re.sub(r"127(\.\d+){3}", "<address>", e) for e, _ in results if e})
    line = "  %-52s %d of %d got in" % (what, len(got), len(results))
    if got:
        line += ", longest login %.2f s" % max(got)
    print(line + ("; " + " | ".join(errors) if errors else ""), flush=True)


def environment(build):
    tmp = tempfile.TemporaryDirectory(prefix="loginflood-")
    env = FtpEnv(tmp.name, base_state(os.path.join(tmp.name, "ws")))
    return tmp, env


def flooded(build, what, users, pause, addresses, rate, line=b""):
    tmp, env = environment(build)
    try:
        flood = Flood(env.port, addresses, rate, line, keep=3 * PLACES, fill=2 * PLACES,
                      limit=120)
        flood.start()
        flood.filled.wait(TIMEOUT * 4)
        results = log_in_all(env.port, users, pause)
        flood.stop.set()
        flood.join()
        say("%s (%d opened%s)" % (what, flood.opened,
                                  ", " + str(flood.failure) if flood.failure else ""), results)
    finally:
        env.stop()
        tmp.cleanup()


def burst(build):
    for n in (50, 100):
        tmp, env = environment(build)
        try:
            say("%d at once from one address" % n,
                log_in_all(env.port, [user_address(0)] * n, 0, together=True))
        finally:
            env.stop()
            tmp.cleanup()


def flood(build):
    users = [user_address(i) for i in range(10)]
    flooded(build, "320/s silent from 200 addresses, 0.5 s to PASS", users, 0.5, 200, 320)
    flooded(build, "30/s silent from 200 addresses, 4 s to PASS", users, 4, 200, 30)


def one(build):
    users = [user_address(i) for i in range(10)]
    flooded(build, "one address as fast as it can", users, 0, 1, 0)


def slow(build):
    tmp, env = environment(build)
    socks = []
    stop = threading.Event()
    try:
        addresses = ["127.0.0.%d" % (2 + i % 25) for i in range(400)]
        for a in addresses:
            s = socket.socket()
            s.bind((a, 0))
            s.connect(("127.0.0.1", env.port))
            socks.append(s)
        slowly = socks[200:]

        def drip():
            while not stop.wait(1.0):
                for s in slowly:
                    try:
                        s.send(b"N")
                    except OSError:
                        pass

        t = threading.Thread(target=drip, daemon=True)
        t.start()
        say("200 silent, 200 slow from 25 addresses", [log_in(env.port, user_address(0), 0)])
        stop.set()
        t.join()
    finally:
        for s in socks:
            s.close()
        env.stop()
        tmp.cleanup()


def sessions(build):
    tmp, env = environment(build)
    try:
        logged_in = []
        for i in range(4):
            f = ftplib.FTP(source_address=(user_address(i), 0))
            f.connect("127.0.0.1", env.port, timeout=TIMEOUT)
            f.login("ann", "ann-pass")
            logged_in.append(f)
        flood = Flood(env.port, 20, 0, b"USER bob\r\n", keep=3 * PLACES, fill=20 * PLACES,
                      limit=120)
        flood.start()
        flood.filled.wait(TIMEOUT * 4)
        flood.stop.set()
        flood.join()
        answered = 0
        for f in logged_in:
            try:
                answered += f.voidcmd("NOOP").startswith("200")
            except (ftplib.Error, OSError, EOFError):
                pass
            f.close()
        print("  %-52s %d of 4 answer NOOP (%d opened)" %
              ("logged-in sessions under a USER flood", answered, flood.opened), flush=True)
    finally:
        env.stop()
        tmp.cleanup()


ROWS = {"burst": burst, "flood": flood, "one": one, "slow": slow, "sessions": sessions}


def main():
    parser = argparse.ArgumentParser(description="Login floods at full scale.")
    parser.add_argument("which", nargs="*", help=" ".join(ROWS))
    parser.add_argument("--build", default=os.path.join(TOP, "build", "normal"))
    args = parser.parse_args()
    for name in args.which:
        if name not in ROWS:
            parser.error("no row %s (%s)" % (name, " ".join(ROWS)))
    os.environ["VQ_BINARY_DIR"] = os.path.abspath(args.build)
    os.environ.setdefault("VQ_SOURCE_DIR", TOP)
    sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
    global FtpEnv, base_state, Flood, user_address
    from ftp_session_env import FtpEnv, base_state
    from test_ftp_login_floods import Flood, user_address
    print("vqftpd of %s; load %s" % (args.build, open("/proc/loadavg").read().split()[0]))
    for name in args.which or list(ROWS):
        ROWS[name](args.build)


if __name__ == "__main__":
    main()
