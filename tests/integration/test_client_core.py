"""The client library end to end: the test driver runs one command through
ClientApi against the depot simulator, in other processes, and prints what
its ClientUser received.

Covers plain TCP, TLS (with a reconnect to a server whose key changed),
compression and flow control, a failing command, and a Unicode server with
VQCHARSET set.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get('VQ_SOURCE_DIR',
                        os.path.join(os.path.dirname(__file__), '..', '..'))
BINARY = os.environ.get('VQ_BINARY_DIR', os.path.join(SOURCE, 'build'))
SIM = os.path.join(SOURCE, 'tools', 'vqdsim', 'vqdsim.py')
DRIVER = os.path.join(BINARY, 'tests', 'client', 'driver', 'vqclientdriver')
SAMPLE = os.path.join(SOURCE, 'tools', 'vqdsim', 'sample-depot.json')


def unescape(text):
    """The driver's escapes back to bytes."""
    out = bytearray()
    i = 0
    raw = text.encode('ascii')
    while i < len(raw):
        c = raw[i]
        if c == 0x5c and i + 1 < len(raw):
            n = raw[i + 1]
            if n == 0x5c:
                out.append(0x5c)
                i += 2
                continue
            if n == ord('n'):
                out.append(0x0a)
                i += 2
                continue
            if n == ord('x'):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
        out.append(c)
        i += 1
    return bytes(out)


class Sim:
    """One simulator process on a loopback port of its own."""

    def __init__(self, tmp, *args, listen='127.0.0.1:0'):
        self.log = os.path.join(tmp, 'sim-%d.log' % id(self))
        self.proc = subprocess.Popen(
            [sys.executable, SIM, '--listen', listen, '--command-log',
             self.log] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(self.proc.stderr.read().decode())
        self.port = int(line)

    def commands(self):
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for line in f:
                entry = json.loads(line)
                if 'command' in entry:
                    out.append(entry['command'])
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


class ClientCoreTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = dict(os.environ)
        for name in ('VQCHARSET', 'VQPORT', 'VQUSER', 'VQCLIENT', 'VQCONFIG',
                     'VQENVIRO', 'VQPASSWD'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(self.dir, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(self.dir, 'reg-machine'),
            'VQTRUST': os.path.join(self.dir, 'trust.txt'),
            'VQTICKETS': os.path.join(self.dir, 'tickets.txt'),
            'TEMP': self.dir,
        })
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        self.tmp.cleanup()

    def sim(self, *args, **kw):
        s = Sim(self.dir, *args, **kw)
        self.sims.append(s)
        return s

    def driver_args(self, port, *args):
        return [DRIVER, '--port', port, '--user', 'ann',
                '--client', 'ftp-template'] + list(args)

    def drive(self, port, *args, env=None):
        run = subprocess.run(self.driver_args(port, *args), env=env or self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=60)
        lines = run.stdout.decode('ascii').splitlines()
        return run.returncode, lines

    def key_pair(self, name):
        key = os.path.join(self.dir, name + '.key')
        cert = os.path.join(self.dir, name + '.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048',
                        '-nodes', '-keyout', key, '-out', cert, '-days', '2',
                        '-subj', '/CN=localhost'], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return ['--cert', cert, '--key', key]

    def check_queries(self, port, *extra):
        rc, lines = self.drive(port, *extra, 'info')
        self.assertEqual(rc, 0, lines)
        self.assertIn('message 1 6/300 User name: ann', lines)
        self.assertIn('message 1 6/300 Client name: ftp-template', lines)
        self.assertEqual(lines[-2:], ['done', 'finish 0 '])

        rc, lines = self.drive(port, *extra, 'fstat', '-C', '//depot/...')
        self.assertEqual(rc, 0, lines)
        records = [l for l in lines if l.startswith('fstat ')]
        self.assertIn('depotFile=//depot/docs/guide.txt', records[2])
        self.assertIn('clientFile=/tmp/ftp-template/docs/guide.txt',
                      records[2])
        self.assertTrue(all('//depot/private/' not in r for r in records))

        rc, lines = self.drive(port, *extra, 'print', '//depot/README.txt')
        self.assertEqual(rc, 0, lines)
        self.assertIn('text Welcome to the sample depot.\\nSee docs/guide.txt'
                      '.\\n', lines)

        rc, lines = self.drive(port, *extra, 'fail', 'missing.txt')
        self.assertEqual(rc, 1, lines)
        self.assertIn('message 3 6/127 missing.txt - no such file(s).', lines)
        self.assertEqual(lines[-1], 'finish 1 ')

    def test_queries_over_tcp(self):
        sim = self.sim('--depot', SAMPLE)
        self.check_queries('127.0.0.1:%d' % sim.port)
        commands = sim.commands()
        self.assertIn('discover', commands)
        self.assertIn('fstat', commands)

    def test_queries_over_tls(self):
        sim = self.sim('--depot', SAMPLE, *self.key_pair('a'),
                       listen='ssl:127.0.0.1:0')
        port = 'ssl:127.0.0.1:%d' % sim.port
        # An unknown key: the command is refused before it is sent.
        rc, lines = self.drive(port, 'info')
        self.assertEqual(rc, 1, lines)
        refused = [l for l in lines if l.startswith('message 3 3/48')]
        self.assertEqual(len(refused), 1, lines)
        self.assertIn("use the 'vq trust' command", refused[0])
        self.assertNotIn('info', sim.commands())
        self.check_queries(port, '--trust-first')

    def test_a_reconnect_checks_a_changed_key_again(self):
        first = self.sim('--depot', SAMPLE, *self.key_pair('a'),
                         listen='ssl:127.0.0.1:0')
        port = first.port
        proc = subprocess.Popen(
            self.driver_args('ssl:127.0.0.1:%d' % port, '--trust-first',
                             '--reconnect', 'echo', 'hello'),
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        lines = []
        while True:
            line = proc.stdout.readline().decode('ascii').rstrip('\n')
            self.assertTrue(line, lines)
            lines.append(line)
            if line == 'waiting':
                break
        self.assertIn('info 0 hello', lines)
        self.assertIn('finish 0 ', lines)
        first.stop()
        self.sims.remove(first)
        second = self.sim('--depot', SAMPLE, *self.key_pair('b'),
                          listen='ssl:127.0.0.1:%d' % port)
        out, _ = proc.communicate(b'go\n', timeout=60)
        after = out.decode('ascii').splitlines()
        changed = [l for l in after if l.startswith('message 3 3/49')]
        self.assertEqual(len(changed), 1, after)
        self.assertIn('IDENTIFICATION HAS CHANGED', changed[0])
        self.assertNotIn('info 0 hello', after)
        self.assertEqual(after[-1], 'finish 1 ')
        self.assertEqual(proc.returncode, 1)
        self.assertNotIn('echo', second.commands())

    def test_queries_under_flow_control(self):
        sim = self.sim('--depot', SAMPLE, '--lowmark', '100', '--himark',
                       '300')
        self.check_queries('127.0.0.1:%d' % sim.port)

    def test_queries_compressed_under_flow_control(self):
        sim = self.sim('--depot', SAMPLE, '--compress', '--lowmark', '200',
                       '--himark', '600')
        self.check_queries('127.0.0.1:%d' % sim.port)

    def test_compression_and_flow_control(self):
        sim = self.sim('--lowmark', '200', '--himark', '600')
        block = bytes(range(251)) * 8
        rc, lines = self.drive('127.0.0.1:%d' % sim.port, '--var',
                               'compress=1', '--var', 'size=%d' % len(block),
                               '--var', 'count=40', 'bulk')
        self.assertEqual(rc, 0, lines[-3:])
        binary = [unescape(l[len('binary '):]) for l in lines
                  if l.startswith('binary ')]
        self.assertEqual(len(binary), 40)
        self.assertTrue(all(b == block for b in binary))

    def test_a_unicode_server_translates_both_ways(self):
        depot = os.path.join(self.dir, 'depot.json')
        with open(SAMPLE, encoding='utf-8') as f:
            state = json.load(f)
        state['files']['//depot/caf\u00e9.txt'] = [{
            'action': 'add', 'type': 'text', 'time': 1700000000, 'change': 1,
            'content': 'cr\u00e8me br\u00fbl\u00e9e\n'}]
        with open(depot, 'w', encoding='utf-8') as f:
            json.dump(state, f)
        sim = self.sim('--depot', depot, '--unicode')
        port = '127.0.0.1:%d' % sim.port
        env = dict(self.env, VQCHARSET='iso8859-1')
        cwd = os.path.join(self.dir, 'd\u00e9j\u00e0')
        cwd_latin1 = cwd.encode('latin-1')

        # The argument and the current directory go out in UTF-8; names and
        # texts come back in Latin-1.
        rc, lines = self.drive(port, b'--cwd', cwd_latin1, 'fstat',
                               b'//depot/caf\xe9.txt', env=env)
        self.assertEqual(rc, 0, lines)
        records = [l for l in lines if l.startswith('fstat ')]
        self.assertEqual(len(records), 1, lines)
        self.assertIn('depotFile=//depot/caf\\xe9.txt', records[0])

        rc, lines = self.drive(port, b'--cwd', cwd_latin1, 'info', env=env)
        shown = [unescape(l) for l in lines if 'Current directory' in l]
        self.assertEqual(shown, [b'message 1 6/300 Current directory: ' +
                                 cwd_latin1], lines)

        rc, lines = self.drive(port, 'print', b'//depot/caf\xe9.txt', env=env)
        text = [unescape(l[len('text '):]) for l in lines
                if l.startswith('text ')]
        self.assertEqual(text, [b'cr\xe8me br\xfbl\xe9e\n'], lines)


if __name__ == '__main__':
    unittest.main()
