"""The client's local "trust" command end to end: the test driver runs it
through ClientApi against the depot simulator's TLS listener (restarted on
the same port with a new key for the changed-key cases) and against a plain
TCP listener."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_client_core import DRIVER, Sim, unescape  # noqa: E402

UNKNOWN = "text The fingerprint of the server of your VQPORT setting\\n"
QUESTION = 'prompt Are you sure you want to establish trust (yes/no)? '


class ClientTrustTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.trust_file = os.path.join(self.dir, 'trust.txt')
        self.env = dict(os.environ)
        for name in ('VQCHARSET', 'VQPORT', 'VQUSER', 'VQCLIENT', 'VQCONFIG',
                     'VQENVIRO', 'VQPASSWD'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.dir, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.dir, 'reg-machine'),
            'VQTRUST': self.trust_file,
            'VQTICKETS': os.path.join(self.dir, 'tickets.txt'),
            'TEMP': self.dir,
        })
        self.sims = []
        self.keys = {}

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        self.tmp.cleanup()

    def key_pair(self, name):
        key = os.path.join(self.dir, name + '.key')
        cert = os.path.join(self.dir, name + '.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048',
                        '-nodes', '-keyout', key, '-out', cert, '-days', '2',
                        '-subj', '/CN=localhost'], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return ['--cert', cert, '--key', key]

    def start(self, key, port=0):
        sim = Sim(self.dir, *self.key_pair(key),
                  listen='ssl:127.0.0.1:%d' % port)
        self.sims.append(sim)
        return sim

    def restart(self, sim, key):
        sim.stop()
        self.sims.remove(sim)
        return self.start(key, sim.port)

    def trust(self, port, *args, answers=()):
        cmd = [DRIVER, '--port', port, '--user', 'ann']
        for a in answers:
            cmd += ['--answer', a]
        run = subprocess.run(cmd + ['trust'] + list(args), env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        lines = run.stdout.decode('ascii').splitlines()
        return run.returncode, lines

    def entries(self):
        if not os.path.exists(self.trust_file):
            return []
        with open(self.trust_file) as f:
            return [l.rstrip('\n') for l in f if l.strip()]

    def test_plain_tcp_needs_no_trust(self):
        sim = Sim(self.dir)
        self.sims.append(sim)
        port = '127.0.0.1:%d' % sim.port
        for args in ([], ['-y'], ['-l'], ['-d'], ['-i', 'AB:CD']):
            rc, lines = self.trust(port, *args)
            self.assertEqual(rc, 0, lines)
            self.assertIn('message 1 8/702 Only SSL connections require trust',
                          lines)
        self.assertEqual(self.entries(), [])

    def test_unknown_key_refused_accepted_listed_removed(self):
        sim = self.start('a')
        port = 'ssl:127.0.0.1:%d' % sim.port
        conn = "'%s' (127.0.0.1:%d)" % (port, sim.port)

        rc, lines = self.trust(port, '-n')
        self.assertEqual(rc, 1, lines)
        self.assertTrue(any(l.startswith(UNKNOWN) for l in lines), lines)
        self.assertEqual(self.entries(), [])

        # Only exactly "y" or "yes" accepts.
        for answer in ('YES', 'yes ', 'no'):
            rc, lines = self.trust(port, answers=[answer])
            self.assertEqual(rc, 1, (answer, lines))
            self.assertIn(QUESTION, lines)
            self.assertEqual(self.entries(), [])
        rc, lines = self.trust(port, answers=['yes'])
        self.assertEqual(rc, 0, lines)
        self.assertIn('text Added trust for VQPORT %s\\n' % conn, lines)
        [entry] = self.entries()
        self.assertTrue(entry.startswith('127.0.0.1:%d=**++**:' % sim.port))
        fingerprint = entry.split(':', 2)[2]

        rc, lines = self.trust(port)
        self.assertEqual(rc, 0, lines)
        self.assertIn('text Trust already established.\\n', lines)
        self.assertNotIn(QUESTION, lines)

        # A replacement value goes under its own marker; -l -r lists only it.
        rc, lines = self.trust(port, '-r', '-i', 'AA:BB')
        self.assertEqual(rc, 0, lines)
        self.assertIn('text Added trust for VQPORT %s\\n' % conn, lines)
        rc, lines = self.trust(port, '-l', '-r')
        self.assertIn('text 127.0.0.1:%d AA:BB\\n' % sim.port, lines)
        rc, lines = self.trust(port, '--status')
        self.assertIn('text 127.0.0.1:%d %s\\n' % (sim.port, fingerprint),
                      lines)

        rc, lines = self.trust(port, '-d')
        self.assertEqual(rc, 0, lines)
        self.assertIn('text Removed trust for VQPORT %s\\n' % conn, lines)
        self.assertEqual(len(self.entries()), 1)

        rc, lines = self.trust(port, '-y')
        self.assertEqual(rc, 0, lines)
        self.assertTrue(any(l.startswith(UNKNOWN) for l in lines), lines)
        self.assertNotIn(QUESTION, lines)
        self.assertIn('text Added trust for VQPORT %s\\n' % conn, lines)

    def test_changed_key_needs_force(self):
        sim = self.start('a')
        port = 'ssl:127.0.0.1:%d' % sim.port
        rc, lines = self.trust(port, '-y')
        self.assertEqual(rc, 0, lines)
        [first] = self.entries()
        sim = self.restart(sim, 'b')
        refusal = ("text Can't trust mismatched VQPORT key without the '-f' "
                   "force option.\\n")
        for args in ([], ['-y'], ['-i', 'AB:CD']):
            rc, lines = self.trust(port, *args)
            self.assertEqual(rc, 1, (args, lines))
            warned = [l for l in lines if l.startswith('message 3 3/49')]
            self.assertEqual(len(warned), 1, lines)
            self.assertIn(refusal, lines)
            self.assertEqual(self.entries(), [first])
        rc, lines = self.trust(port, '-f', answers=['y'])
        self.assertEqual(rc, 0, lines)
        self.assertIn(QUESTION, lines)
        [second] = self.entries()
        self.assertNotEqual(first, second)
        rc, lines = self.trust(port)
        self.assertIn('text Trust already established.\\n', lines)

    def test_option_errors_and_help(self):
        sim = self.start('a')
        port = 'ssl:127.0.0.1:%d' % sim.port
        # A wrong command line is the command's failure message; only
        # refusals count an error.
        for args in (['-y', '-n'], ['-l', '-i', 'X'], ['-h', '-d']):
            rc, lines = self.trust(port, *args)
            self.assertEqual(rc, 0, lines)
            text = unescape('\n'.join(l for l in lines
                                      if l.startswith('message 4 ')))
            self.assertIn(b'vq [ -p port ] trust [ -y -n -d -l -f -r -i '
                          b'<fingerprint> ]', text)
            self.assertIn(b'Too many options on command!', text)
        rc, lines = self.trust(port, '--yes=1')
        self.assertEqual(rc, 0, lines)
        self.assertTrue(any(l.startswith('message 3 ') and
                            'Unexpected arguments.' in l for l in lines))
        rc, lines = self.trust(port, '-h')
        self.assertEqual(rc, 0, lines)
        self.assertTrue(any(unescape(l).startswith(
            b'message 1 0/0 \n\ttrust -- Establish trust of an SSL '
            b'connection\n') for l in lines), lines)
        self.assertEqual(self.entries(), [])


if __name__ == '__main__':
    unittest.main()
