#!/usr/bin/env python3
"""QUIT before the login, sent on many connections at the moment the real
vqftpd's stop (SIGTERM) comes, against the depot simulator: every
connection hears one final reply and then the end of the stream, never
the 221 of its QUIT and then the stop's 421 as well. The stop reaches a
connection that is running a login command (a QUIT before the login is
one until its dispatch has returned) by a 421 at once, so the two meet
only when the stop comes between the 221 and the end of the QUIT's
dispatch: a narrow window, hence the many rounds.

Prints the count of connections that heard two final replies, of all;
exits 1 when any did. Run by hand, not by the test command:

    tests/stress/quit_at_a_stop.py [--build build/normal] [--rounds 80]
                                   [--connections 60]"""

import argparse
import os
import signal
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(SOURCE, 'build', 'normal'))
    parser.add_argument('--rounds', type=int, default=80)
    parser.add_argument('--connections', type=int, default=60)
    args = parser.parse_args()
    os.environ['VQ_SOURCE_DIR'] = SOURCE
    os.environ['VQ_BINARY_DIR'] = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(SOURCE, 'tests', 'integration'))
    from ftp_session_env import FtpEnv, TIMEOUT, base_state
    from test_ftp_closing_replies import Control

    counts = {'two': 0, 'all': 0}

    class Rounds(unittest.TestCase):
        def test_rounds(self):
            for _ in range(args.rounds):
                with tempfile.TemporaryDirectory(prefix='quitstop-') as d:
                    self.round(d)

        def round(self, d):
            env = FtpEnv(d, base_state(os.path.join(d, 'ws')),
                         env={'VQFTPSTOPWAIT': '2'}, case=self)
            clients = []
            for _ in range(args.connections):
                c = Control(env.port, self)
                c.assertion(c.reply(), '220')
                c.assertion(c.command('USER ann'), '331')
                clients.append(c)
            go = threading.Barrier(len(clients) + 1)

            def quit(c):
                go.wait()
                c.sock.sendall(b'QUIT\r\n')

            threads = [threading.Thread(target=quit, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            go.wait()
            env.server.send_signal(signal.SIGTERM)
            for t in threads:
                t.join()
            for c in clients:
                lines, _ = c.rest()
                counts['all'] += 1
                if len(lines) > 1:
                    counts['two'] += 1
                    print('two final replies: %s' % lines)
                c.sock.close()
            env.server.wait(timeout=TIMEOUT)
            env.close()

    result = unittest.TextTestRunner(verbosity=0).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(Rounds))
    print('connections that heard two final replies: %d of %d' % (counts['two'], counts['all']))
    return 0 if result.wasSuccessful() and counts['two'] == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
