"""The depot simulator's own framing, compression and flow control.

The client side here is written out by hand (struct and zlib), so that the
simulator is checked against the wire layout rather than against itself.
"""

import base64
import ctypes
import hashlib
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

SOURCE = os.environ.get('VQ_SOURCE_DIR',
                        os.path.join(os.path.dirname(__file__), '..', '..'))
SIM_DIR = os.path.join(SOURCE, 'tools', 'vqdsim')
sys.path.insert(0, SIM_DIR)

import channel  # noqa: E402
import wire  # noqa: E402


def frame(pairs):
    body = b''.join(n + b'\0' + struct.pack('<I', len(v)) + v + b'\0'
                    for n, v in pairs)
    h = struct.pack('<I', len(body))
    return bytes([h[0] ^ h[1] ^ h[2] ^ h[3]]) + h + body


class HandClient:
    """A client of the simulator: plain or deflated in each direction."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = b''
        self.plain = b''
        self.inflater = None
        self.deflater = None

    def send(self, pairs):
        data = frame(pairs)
        if self.deflater:
            data = self.deflater.compress(data) + \
                self.deflater.flush(zlib.Z_FULL_FLUSH)
        self.sock.sendall(data)

    def _need(self, n):
        while len(self.plain) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError()
            self.plain += self.inflater.decompress(chunk) \
                if self.inflater else chunk

    def receive(self):
        self._need(5)
        length = struct.unpack('<I', self.plain[1:5])[0]
        self._need(5 + length)
        body, self.plain = self.plain[5:5 + length], self.plain[5 + length:]
        pairs, pos = [], 0
        while pos < len(body):
            z = body.index(b'\0', pos)
            n = struct.unpack('<I', body[z + 1:z + 5])[0]
            pairs.append((body[pos:z], body[z + 5:z + 5 + n]))
            pos = z + 6 + n
        return pairs

    def start_inflating(self):
        self.inflater = zlib.decompressobj(-15)
        self.plain = self.inflater.decompress(self.plain)

    def until_release(self):
        """Messages up to "release", answering flow control and compression."""
        got = []
        while True:
            pairs = self.receive()
            d = dict(pairs)
            func = d[b'func']
            if func == b'release':
                return got
            if func == b'flush1':
                self.send([p for p in pairs if p[0] != b'func'] +
                          [(b'func', b'flush2')])
            elif func == b'compress1':
                self.start_inflating()
                self.send([(b'func', b'compress2')])
                self.deflater = zlib.compressobj(-1, zlib.DEFLATED, -15)
            got.append(pairs)


SAMPLE = os.path.join(SIM_DIR, 'sample-depot.json')


def confirm(msg, **reply):
    """The client's answer: the received variables but "func" and "data",
    the reply's own, and the function named by "confirm"."""
    pairs = [(n, v) for n, v in msg if n not in (b'func', b'data')]
    pairs += [(n.encode(), v if isinstance(v, bytes) else str(v).encode())
              for n, v in reply.items()]
    return pairs + [(b'func', dict(msg)[b'confirm'])]


def expand(fmt, values):
    return re.sub(rb'%%|%([^%]+)%', lambda m: b'%' if m.group(0) == b'%%'
                  else values.get(m.group(1), b''), fmt)


class DepotClient(HandClient):
    """Runs depot commands as the client library does: per-command
    variables, tagged output, callbacks answered by `answers`."""

    def __init__(self, sock, user='ann', client='ws', cwd='/ws', tag=True):
        super().__init__(sock)
        self.vars = {b'user': user.encode(), b'client': client.encode(),
                     b'cwd': cwd.encode(), b'os': b'UNIX', b'host': b'h'}
        self.server_protocol = dict(self.receive())
        proto = [(b'cmpfile', b''), (b'client', b'81')]
        if tag:
            proto += [(b'tag', b''), (b'specstring', b''), (b'api', b'64')]
        self.send(proto + [(b'func', b'protocol')])

    def run(self, cmd, *args, answers=None, **extra):
        """[(func, {var: value})] of everything up to "release"."""
        answers = answers or {}
        pairs = [(b'', a.encode() if isinstance(a, str) else a)
                 for a in args]
        pairs += list(self.vars.items())
        pairs += [(k.encode(), v.encode()) for k, v in extra.items()]
        self.send(pairs + [(b'func', ('user-' + cmd).encode())])
        out = []
        while True:
            msg = self.receive()
            d = dict(msg)
            func = d[b'func']
            if func == b'release':
                return out
            if func == b'flush1':
                self.send([p for p in msg if p[0] != b'func'] +
                          [(b'func', b'flush2')])
                continue
            if func == b'compress1':
                self.start_inflating()
                self.send([(b'func', b'compress2')])
                self.deflater = zlib.compressobj(-1, zlib.DEFLATED, -15)
                continue
            out.append((func.decode(), d))
            handler = answers.get(func.decode())
            if handler is not None:
                reply = handler(msg)
                # One message (a list of pairs) or a list of messages.
                for one in [reply] if reply and isinstance(reply[0], tuple) \
                        else reply or []:
                    self.send(one)

    @staticmethod
    def records(out):
        return [d for f, d in out if f == 'client-FstatInfo']

    @staticmethod
    def messages(out):
        """(severity, subsystem, number, text) of each "client-Message"."""
        got = []
        for f, d in out:
            if f == 'client-Message':
                code = int(d[b'code0'])
                got.append((code >> 28, (code >> 10) & 0x3F, code & 0x3FF,
                            expand(d[b'fmt0'], d).decode()))
        return got


def md5(data):
    return hashlib.md5(data).hexdigest().upper().encode()


class HandWorkspace:
    """The file and login callbacks of a client, over a local directory."""

    def __init__(self, password=b'', address=None, level=57):
        self.password = password
        self.address = address   # the server's "host:port"
        self.level = level
        self.ticket = None
        self.open = {}
        self.failed = set()

    def mix(self, h):
        if self.level >= 29 and self.address:
            return md5(h + self.address)
        return h

    def answers(self):
        return {'client-' + n: getattr(self, n) for n in (
            'OpenFile', 'WriteFile', 'CloseFile', 'Ack', 'DeleteFile',
            'ChmodFile', 'CheckFile', 'SendFile', 'MoveFile', 'Prompt',
            'Crypto', 'SetPassword')}

    def OpenFile(self, m):
        d = dict(m)
        self.open[d[b'handle']] = [d[b'path'], b'', d.get(b'digest'),
                                   d.get(b'perms')]

    def WriteFile(self, m):
        d = dict(m)
        self.open[d[b'handle']][1] += d[b'data']

    def CloseFile(self, m):
        path, data, digest, perms = self.open.pop(dict(m)[b'handle'])
        if digest is not None and md5(data) != digest:
            self.failed.add(dict(m)[b'handle'])
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.chmod(path, 0o600)
        with open(path, 'wb') as f:
            f.write(data)
        os.chmod(path, 0o600 if perms == b'rw' else 0o400)

    def Ack(self, m):
        d = dict(m)
        if d.get(b'handle') in self.failed:
            self.failed.discard(d[b'handle'])
            return [(b'func', d[b'decline'])]
        return confirm(m)

    def DeleteFile(self, m):
        path = dict(m)[b'path']
        if os.path.lexists(path):
            os.unlink(path)

    def ChmodFile(self, m):
        d = dict(m)
        os.chmod(d[b'path'], 0o600 if d[b'perms'] == b'rw' else 0o400)

    def CheckFile(self, m):
        d = dict(m)
        path = d[b'path']
        if b'type' not in d:
            if not os.path.exists(path):
                return confirm(m, type=b'text', status=b'missing')
            with open(path, 'rb') as f:
                kind = b'binary' if b'\0' in f.read() else b'text'
            return confirm(m, type=kind, status=b'exists')
        if not os.path.exists(path):
            return confirm(m, status=b'missing')
        with open(path, 'rb') as f:
            same = md5(f.read()) == d.get(b'digest')
        return confirm(m, status=b'same' if same else b'exists')

    def SendFile(self, m):
        """Several messages: "open", the "write"s, then "confirm"."""
        d = dict(m)
        with open(d[b'path'], 'rb') as f:
            data = f.read()
        out = [confirm([(n, v) for n, v in m if n != b'confirm'] +
                       [(b'confirm', d[b'open'])], fileSize=len(data))]
        for pos in range(0, len(data), 1000):
            out.append([(b'data', data[pos:pos + 1000]),
                        (b'handle', d[b'handle']), (b'func', d[b'write'])])
        os.chmod(d[b'path'], 0o400)
        return out + [confirm(m, fileSize=len(data), digest=md5(data))]

    def MoveFile(self, m):
        d = dict(m)
        os.makedirs(os.path.dirname(d[b'path2']), exist_ok=True)
        os.rename(d[b'path'], d[b'path2'])
        return confirm(m)

    def Prompt(self, m):
        d = dict(m)
        a = md5(self.password)
        if d.get(b'digest'):
            a = md5(a + d[b'digest'])
        return confirm(m, data=self.mix(a), daddr=self.address or b'')

    def Crypto(self, m):
        d = dict(m)
        secret = self.ticket or md5(self.password)
        token = self.mix(md5(d[b'token'] + secret))
        return [(b'token', token), (b'func', d[b'confirm'])]

    def SetPassword(self, m):
        self.ticket = dict(m)[b'data']


class SimProcess:
    """The simulator started over a depot file, with a dump and a log."""

    def __init__(self, tmp, *options, depot=SAMPLE):
        self.dump = os.path.join(tmp, 'dump.json')
        self.log = os.path.join(tmp, 'commands.log')
        cmd = [sys.executable, os.path.join(SIM_DIR, 'vqdsim.py'),
               '--command-log', self.log, '--dump', self.dump] + \
            list(options)
        if depot:
            cmd += ['--depot', depot]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.socks = []

    def connect(self, **kw):
        sock = socket.create_connection(('127.0.0.1', self.port))
        sock.settimeout(30)
        self.socks.append(sock)
        return DepotClient(sock, **kw)

    def stop(self):
        """Ends the simulator; the dumped state."""
        self.close()
        with open(self.dump) as f:
            return json.load(f)

    def close(self):
        for s in self.socks:
            s.close()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc.stdout.close()

    def commands(self):
        with open(self.log) as f:
            return [e for e in map(json.loads, f) if 'command' in e]


class Framing(unittest.TestCase):
    def test_ping_frame(self):
        self.assertEqual(
            wire.encode([], 'ping'),
            bytes.fromhex('0e0e000000') + b'func\0\x04\0\0\0ping\0')

    def test_header_limits(self):
        cases = [(wire.header(11), 11), (wire.header(0x1FFFFFFE), 0x1FFFFFFE),
                 (wire.header(10), None), (wire.header(0x1FFFFFFF), None),
                 (b'\x0f' + wire.header(14)[1:], None)]
        for h, want in cases:
            with self.subTest(h=h.hex()):
                if want is None:
                    self.assertRaises(wire.FrameError, wire.parse_header, h)
                else:
                    self.assertEqual(wire.parse_header(h), want)

    def test_body_decoding(self):
        body = frame([(b'', b'one'), (b'', b''), (b'v', b'a\0b'),
                      (b'', b'three'), (b'func', b'x')])[5:]
        msg = wire.decode_body(body)
        self.assertEqual(msg.args(), [b'one', b'', b'three'])
        self.assertEqual(msg.get('v'), b'a\0b')
        bad = [body[:-1],                      # ends inside a variable
               body[:-1] + b'x',               # value not closed by zero
               b'n\0' + struct.pack('<I', 0x80000001) + b'x\0',
               b'name-without-zero']
        for b in bad:
            with self.subTest(body=b[:12]):
                self.assertRaises(wire.FrameError, wire.decode_body, b)

    def test_input_read_before_switch_is_inflated(self):
        d = zlib.compressobj(-1, zlib.DEFLATED, -15)
        second = d.compress(wire.encode([], 'next')) + d.flush(zlib.Z_FULL_FLUSH)
        data = [wire.encode([], 'compress2') + second]
        ch = channel.Channel(lambda n: data.pop(0) if data else b'',
                             lambda b: None)
        msg, _ = ch.receive()
        self.assertEqual(msg.func(), 'compress2')
        ch.recv_compression()
        self.assertEqual(ch.receive()[0].func(), 'next')


class Simulator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, 'messages.log')
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SIM_DIR, 'vqdsim.py'),
             '--log', self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(self.proc.stdout.readline())
        self.sock = socket.create_connection(('127.0.0.1', port))
        self.client = HandClient(self.sock)

    def tearDown(self):
        self.sock.close()
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()
        self.tmp.cleanup()

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.client.send([(b'func', b'release2')])
        self.assertEqual(self.sock.recv(1), b'')

    def test_protocol_first_then_commands_then_release(self):
        first = dict(self.client.receive())
        self.assertEqual(first[b'func'], b'protocol')
        self.assertIn(b'server2', first)
        self.client.send([(b'client', b'81'), (b'func', b'protocol')])
        self.client.send([(b'', b'a b'), (b'', b''), (b'', b'\0z'),
                          (b'func', b'user-echo')])
        out = self.client.until_release()
        self.assertEqual([dict(p)[b'data'] for p in out], [b'a b', b'', b'\0z'])
        self.client.send([(b'', b'f1'), (b'func', b'user-fail')])
        out = [dict(p) for p in self.client.until_release()]
        self.assertEqual([p[b'func'] for p in out],
                         [b'client-OutputInfo', b'client-Message'])
        self.assertEqual(out[1][b'path'], b'f1')
        self.assertEqual(int(out[1][b'code0']) >> 28, 3)
        self.client.send([(b'func', b'user-nosuch')])
        out = self.client.until_release()
        self.assertEqual(dict(out[0])[b'func'], b'client-Message')
        self.close()
        log = self.logged()
        got = [e['func'] for e in log if 'func' in e]
        self.assertEqual(got, ['protocol', 'user-echo', 'user-fail',
                               'user-nosuch', 'release2'])
        self.assertEqual(log[0]['vars'], [['client', '81'],
                                          ['func', 'protocol']])
        self.assertEqual(log[1]['vars'][2], ['', '\0z'])

    def test_bulk_with_flow_control_and_compression_both_ways(self):
        self.client.receive()
        payload = os.urandom(300000)
        cases = [(b'1', {b'size': b'1', b'count': b'3'}),
                 (b'1', {b'size': b'100000', b'count': b'2'}),
                 (b'0', {b'data': payload})]
        for compress, vars_ in cases:
            with self.subTest(vars=sorted(vars_)):
                self.client.send([(b'compress', compress)] +
                                 list(vars_.items()) +
                                 [(b'func', b'user-bulk')])
                out = [dict(p) for p in self.client.until_release()]
                data = [p[b'data'] for p in out
                        if p[b'func'] == b'client-OutputBinary']
                if b'data' in vars_:
                    self.assertEqual(data, [payload])
                else:
                    size = int(vars_[b'size'])
                    want = bytes(k % 251 for k in range(size))
                    self.assertEqual(data, [want] * int(vars_[b'count']))
        self.close()
        log = self.logged()
        self.assertTrue(any(e.get('func') == 'flush2' for e in log))
        bulk = [e for e in log if e.get('func') == 'user-bulk'][-1]
        self.assertIn(['data', {'len': len(payload),
                                'md5': hashlib.md5(payload).hexdigest()}],
                      bulk['vars'])


def sample_with(tmp, **sections):
    """The sample depot with sections added or replaced, as a file."""
    with open(SAMPLE) as f:
        data = json.load(f)
    for name, value in sections.items():
        data.setdefault(name, {})
        if isinstance(value, dict):
            data[name].update(value)
        else:
            data[name] = value
    path = os.path.join(tmp, 'depot.json')
    with open(path, 'w') as f:
        json.dump(data, f)
    return path


WS = {'ws': {'owner': 'ann', 'root': '/ws',
             'view': ['//depot/... //ws/...',
                      '-//depot/private/... //ws/private/...',
                      '//depot/docs/... //ws/manual/...']}}


class DepotQueries(unittest.TestCase):
    def start(self, *options, **sections):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.sim = SimProcess(self.tmp.name, *options,
                              depot=sample_with(self.tmp.name, clients=WS,
                                                **sections))
        self.addCleanup(self.sim.close)
        return self.sim.connect()

    def test_protocol_switches_and_discover(self):
        c = self.start('--level', '28', '--unicode', '--nocase',
                       '--no-discover')
        p = c.server_protocol
        self.assertEqual((p[b'server2'], p[b'unicode'], p[b'nocase']),
                         (b'28', b'', b''))
        self.assertEqual(c.messages(c.run('discover')),
                         [(3, 7, 26, "Unknown command.  Try 'vq help' for "
                           "info.")])
        self.sim.stop()
        c = self.start()
        self.assertNotIn(b'unicode', c.server_protocol)
        self.assertEqual(c.run('discover'), [])

    def test_info_tagged_and_as_lines(self):
        c = self.start()
        rec = c.records(c.run('info'))[0]
        self.assertEqual((rec[b'userName'], rec[b'clientName'],
                          rec[b'clientRoot'], rec[b'caseHandling']),
                         (b'ann', b'ws', b'/ws', b'sensitive'))
        plain = self.sim.connect(tag=False)
        lines = [m[3] for m in c.messages(plain.run('info'))]
        self.assertIn('User name: ann', lines)
        self.assertIn('Client root: /ws', lines)

    def test_fstat_maps_through_the_view(self):
        c = self.start()
        cases = [
            ('/ws/*', ['//depot/README.txt']),
            ('/ws/manual/*', ['//depot/docs/guide.txt',
                              '//depot/docs/latest']),
            ('//ws/manual/...', ['//depot/docs/guide.txt',
                                 '//depot/docs/latest',
                                 '//depot/docs/notes/todo.txt']),
            ('//depot/old/...', ['//depot/old/gone.txt']),
            ('notes/todo.txt', []),       # relative to cwd /ws
            ('//depot/private/...', []),  # unmapped
        ]
        for arg, want in cases:
            with self.subTest(arg=arg):
                out = c.run('fstat', '-C', '-l', arg)
                recs = c.records(out)
                self.assertEqual([r[b'depotFile'].decode() for r in recs],
                                 want)
                if not want:
                    sev, sub, _, text = c.messages(out)[0]
                    self.assertEqual((sev, sub), (2, 6))
                    self.assertTrue(text.endswith(
                        'no such file(s).' if 'private' not in arg
                        else 'file(s) not in client view.'), text)
        rec = c.records(c.run('fstat', '-C', '-l', '/ws/manual/guide.txt'))[0]
        self.assertEqual(rec[b'clientFile'], b'/ws/manual/guide.txt')
        self.assertEqual((rec[b'headRev'], rec[b'headAction'],
                          rec[b'fileSize'], rec[b'headType']),
                         (b'1', b'add', b'28', b'text'))
        gone = c.records(c.run('fstat', '-C', '//depot/old/gone.txt'))[0]
        self.assertEqual(gone[b'headAction'], b'delete')
        self.assertNotIn(b'fileSize', gone)

    def test_compression_from_the_start_with_flow_control(self):
        c = self.start('--compress', '--lowmark', '10', '--himark', '2000')
        out = c.run('print', '//depot/images/logo.bin')
        self.assertIsNotNone(c.inflater)
        self.assertEqual(len(out[1][1][b'data']), 272)
        self.assertEqual(len(c.records(c.run('fstat', '-C', '/ws/...'))), 7)

    def test_nocase_matches_names_ignoring_case(self):
        c = self.start('--nocase')
        rec = c.records(c.run('fstat', '-C', '//DEPOT/readme.TXT'))[0]
        self.assertEqual((rec[b'depotFile'], rec[b'clientFile']),
                         (b'//depot/README.txt', b'/ws/README.txt'))
        self.assertTrue(c.records(c.run('fstat', '-C', '/WS/readme.txt')))
        self.assertEqual(c.records(c.run('client', '-o', 'WS'))[0][b'Client'],
                         b'ws')

    def test_dirs_lists_depot_directories_in_view(self):
        c = self.start()
        # //depot/docs is the workspace's manual directory.
        cases = [('/ws/*', [b'//depot/bin', b'//depot/docs',
                            b'//depot/images']),
                 ('/ws/manual/*', [b'//depot/docs/notes']),
                 ('//depot/*', [b'//depot/bin', b'//depot/docs',
                                b'//depot/images', b'//depot/private']),
                 ('/ws/bin/*', []),
                 ('/ws/manual', [b'//depot/docs']),
                 ('//depot/docs', [b'//depot/docs'])]
        for arg, want in cases:
            with self.subTest(arg=arg):
                out = c.run('dirs', '-C', arg) if arg.startswith('/ws') \
                    else c.run('dirs', arg)
                self.assertEqual([r[b'dir'] for r in c.records(out)], want)
                self.assertEqual(c.messages(out), [])

    def test_print_text_binary_and_revisions(self):
        c = self.start()
        out = c.run('print', '/ws/README.txt#1')
        self.assertEqual(c.records(out)[0][b'rev'], b'1')
        self.assertEqual([d[b'data'] for f, d in out
                          if f == 'client-OutputText'],
                         [b'Welcome to the sample depot.\n'])
        out = c.run('print', '//depot/images/logo.bin')
        data = b''.join(d[b'data'] for f, d in out
                        if f == 'client-OutputBinary')
        self.assertEqual(data, bytes(range(256)) + b'\0\xff' * 8)
        self.assertEqual(c.messages(c.run('print', '//depot/old/gone.txt'))
                         [0][3], '//depot/old/gone.txt - no such file(s).')

    def test_client_forms_tagged_and_as_text(self):
        c = self.start()
        rec = c.records(c.run('client', '-o', 'fresh'))[0]
        self.assertEqual((rec[b'Client'], rec[b'Owner'], rec[b'Root'],
                          rec[b'View0']),
                         (b'fresh', b'ann', b'/ws', b'//depot/... //fresh/...'))
        self.assertIn(b'View;', rec[b'specdef'])
        self.sim.stop()
        c = self.start('--forms', 'data')
        rec = c.records(c.run('client', '-o'))[0]
        self.assertNotIn(b'View0', rec)
        text = rec[b'data'].decode()
        self.assertTrue(text.startswith('# '))
        self.assertIn('Root:\t/ws\n', text)
        self.assertIn('View:\n\t//depot/... //ws/...\n'
                      '\t-//depot/private/... //ws/private/...\n', text)

    def test_prompt_and_input_round_trips(self):
        c = self.start()
        out = c.run('prompt', 'Say: ', answers={
            'client-Prompt': lambda m: confirm(m, data=b'hello')})
        self.assertEqual(out[-1], ('client-OutputInfo',
                                   {b'level': b'0', b'data': b'hello',
                                    b'func': b'client-OutputInfo'}))
        out = c.run('callback', 'client-Ping', 'fileSize=3', 'confirm=dm-P',
                    answers={'client-Ping': lambda m: confirm(m, desc=b'bbb')})
        self.assertEqual(out[0], ('client-Ping', {
            b'fileSize': b'3', b'confirm': b'dm-P', b'func': b'client-Ping'}))
        self.assertIn(b'desc=bbb', [d[b'data'] for f, d in out[1:]])
        out = c.run('input', answers={
            'client-InputData': lambda m: confirm(m, data=b'form\ntext')})
        self.assertEqual(out[-1][1][b'data'], b'form\ntext')

    def test_dump_and_command_log(self):
        c = self.start()
        c.run('fstat', '-C', '/ws/...')
        c.run('dump')
        with open(self.sim.dump) as f:
            self.assertIn('//depot/README.txt', json.load(f)['files'])
        c.run('info')
        state = self.sim.stop()
        readme = state['files']['//depot/README.txt'][1]
        self.assertEqual((readme['action'], readme['size']), ('edit', 49))
        logo = state['files']['//depot/images/logo.bin'][0]
        self.assertIn('base64', logo)
        self.assertEqual(state['clients']['ws']['root'], '/ws')
        self.assertEqual([(e['command'], e['args'], e['user'])
                          for e in self.sim.commands()],
                         [('fstat', ['-C', '/ws/...'], 'ann'),
                          ('dump', [], 'ann'), ('info', [], 'ann')])


class WorkspaceCase(unittest.TestCase):
    """A simulator over the sample depot and a workspace in a real
    directory, answered by a `HandWorkspace`."""

    def start(self, *options, password=b'ann-pass', ws_host='', **sections):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, 'ws')
        clients = {'ws': {'owner': 'ann', 'root': self.root, 'host': ws_host,
                          'view': ['//depot/... //ws/...']},
                   'other': {'owner': 'bob', 'root': self.root + '2',
                             'view': ['//depot/... //other/...']}}
        self.sim = SimProcess(self.tmp.name, *options, depot=sample_with(
            self.tmp.name, clients=clients, **sections))
        self.addCleanup(self.sim.close)
        c = self.sim.connect(cwd=self.root)
        address = ('127.0.0.1:%d' % self.sim.port).encode()
        self.hw = HandWorkspace(password, address)
        return c

    def run_ok(self, c, *args, answers=None):
        out = c.run(*args, answers=answers or self.hw.answers())
        bad = [m for m in c.messages(out) if m[0] >= 2]
        self.assertEqual(bad, [], args)
        return out

    def local(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.local(rel), 'rb') as f:
            return f.read()



class DepotWork(WorkspaceCase):
    """Login, and files moving between the depot and a real directory."""

    def test_login_with_right_and_wrong_password(self):
        c = self.start('--check-passwords')
        refused = c.messages(c.run('fstat', '//depot/...'))
        self.assertEqual(refused[0][3], 'Vorquill password (VQPASSWD) '
                         'invalid or unset.')
        for password, want in [(b'wrong', 'Password invalid.'),
                               (b'ann-pass', 'User ann logged in.')]:
            self.hw.password = password
            out = c.run('login', answers=self.hw.answers())
            self.assertEqual(c.messages(out)[-1][3], want)
        prompt = [d for f, d in out if f == 'client-Prompt'][0]
        self.assertEqual(prompt[b'data'], b'Enter password: ')
        self.assertIn(b'noecho', prompt)
        setpw = [d for f, d in out if f == 'client-SetPassword'][0]
        self.assertEqual(setpw[b'data2'], b'login')
        self.assertTrue(c.records(c.run('fstat', '//depot/README.txt')))
        state = self.sim.stop()
        self.assertEqual(state['users']['ann']['tickets'],
                         [setpw[b'data'].decode()])
        self.assertEqual(state['violations'], [])

    def test_crypto_proves_ticket_or_password_and_nopassword_users(self):
        c = self.start('--check-passwords', '--crypto', '--level', '28')
        self.hw.level = 28
        self.assertTrue(c.records(c.run('fstat', '//depot/README.txt',
                                        answers=self.hw.answers())))
        self.hw.password = b'wrong'
        out = c.run('fstat', '//depot/README.txt', answers=self.hw.answers())
        self.assertEqual(c.messages(out)[0][0], 3)
        self.assertEqual(out[0][0], 'client-Crypto')
        nopw = self.sim.connect(user='carol')
        self.assertEqual(c.messages(nopw.run(
            'login', answers=self.hw.answers())), [
            (3, 6, 215, "User carol doesn't exist.")])

    def test_login_not_needed_without_a_password(self):
        c = self.start(users={'dan': {'password': None}})
        c.vars[b'user'] = b'dan'
        self.assertEqual(c.messages(c.run('login'))[0][3],
                         "'login' not necessary, no password set for this "
                         "user.")

    def test_sync_tree_delete_and_skip_opened(self):
        c = self.start()
        out = self.run_ok(c, 'sync')
        self.assertEqual(self.read('images/logo.bin'),
                         bytes(range(256)) + b'\0\xff' * 8)
        self.assertEqual(self.read('README.txt'), b'Welcome to the sample '
                         b'depot.\nSee docs/guide.txt.\n')
        self.assertFalse(os.path.exists(self.local('old/gone.txt')))
        types = {d[b'path']: d[b'type'] for f, d in out
                 if f == 'client-OpenFile'}
        self.assertEqual(types[self.local('docs/latest').encode()], b'4')
        self.assertEqual(types[self.local('bin/run.sh').encode()], b'2')
        self.assertEqual(c.messages(c.run('sync'))[0][3],
                         '//ws/... - file(s) up-to-date.')
        self.run_ok(c, 'edit', self.local('README.txt'))
        self.run_ok(c, 'sync', '//ws/...#none')
        self.assertFalse(os.path.exists(self.local('docs/guide.txt')))
        self.assertTrue(os.path.exists(self.local('README.txt')))
        self.run_ok(c, 'sync', self.local('docs/guide.txt') + '#1')
        self.assertTrue(os.path.exists(self.local('docs/guide.txt')))
        state = self.sim.stop()
        self.assertEqual(state['clients']['ws']['have'],
                         {'//depot/README.txt': 2,
                          '//depot/docs/guide.txt': 1})

    def test_add_edit_delete_submit(self):
        c = self.start()
        self.run_ok(c, 'sync')
        new = self.local('docs/new.bin')
        with open(new, 'wb') as f:
            f.write(b'\0new\xff' * 300)
        self.run_ok(c, 'add', new)
        self.run_ok(c, 'edit', self.local('README.txt'))
        os.chmod(self.local('README.txt'), 0o600)
        with open(self.local('README.txt'), 'ab') as f:
            f.write(b'More.\n')
        self.run_ok(c, 'delete', self.local('docs/guide.txt'))
        self.assertFalse(os.path.exists(self.local('docs/guide.txt')))
        form = c.records(c.run('change', '-o'))[0]
        files = sorted(v for n, v in form.items() if n.startswith(b'Files'))
        self.assertEqual(files, [b'//depot/README.txt',
                                 b'//depot/docs/guide.txt',
                                 b'//depot/docs/new.bin'])
        text = ('Change:\tnew\n\nDescription:\n\tThree files.\n\n'
                'Files:\n' + ''.join('\t%s\t# x\n' % f.decode()
                                     for f in files)).encode()
        answers = dict(self.hw.answers())
        answers['client-InputData'] = lambda m: confirm(m, data=text)
        out = c.run('submit', '-i', answers=answers)
        self.assertEqual(c.messages(out)[-1][3], 'Change 4 submitted.')
        state = self.sim.stop()
        revs = state['files']
        self.assertEqual(revs['//depot/docs/new.bin'][0]['base64'],
                         base64.b64encode(b'\0new\xff' * 300).decode())
        self.assertEqual(revs['//depot/docs/new.bin'][0]['type'], 'binary')
        self.assertEqual(revs['//depot/README.txt'][2]['content'][-6:],
                         'More.\n')
        self.assertEqual(revs['//depot/docs/guide.txt'][1]['action'],
                         'delete')
        self.assertEqual(state['opened'], [])
        self.assertEqual(state['changes']['4']['status'], 'submitted')
        self.assertEqual(state['violations'], [])
        self.assertEqual(state['clients']['ws']['have']['//depot/docs/'
                                                        'new.bin'], 1)

    def test_submit_records_digest_and_size_violations(self):
        c = self.start()
        self.run_ok(c, 'sync', self.local('README.txt'))
        self.run_ok(c, 'edit', self.local('README.txt'))
        answers = dict(self.hw.answers())
        honest = answers['client-SendFile']

        def lying(m):
            out = honest(m)
            out[-1] = [(n, b'0' * 32 if n == b'digest' else
                        b'1' if n == b'fileSize' else v)
                       for n, v in out[-1]]
            return out
        answers['client-SendFile'] = lying
        c.run('submit', '-d', 'lie', answers=answers)
        kinds = [v['kind'] for v in self.sim.stop()['violations']]
        self.assertEqual(sorted(kinds), ['digest', 'size'])

    def test_revert_and_revert_unchanged(self):
        c = self.start()
        self.run_ok(c, 'sync')
        for f in ('README.txt', 'docs/guide.txt'):
            self.run_ok(c, 'edit', self.local(f))
        os.chmod(self.local('docs/guide.txt'), 0o600)
        with open(self.local('docs/guide.txt'), 'wb') as f:
            f.write(b'changed\n')
        out = self.run_ok(c, 'revert', '-a')
        self.assertEqual([m[3] for m in c.messages(out)],
                         ['//depot/README.txt#2 - was edit, reverted'])
        out = self.run_ok(c, 'revert', self.local('docs/guide.txt'))
        opened = [d for f, d in out if f == 'client-OpenFile'][0]
        self.assertNotIn(b'noclobber', opened)
        self.assertEqual(self.read('docs/guide.txt'), b'A short guide.\n\n'
                         b'Line three.\n')
        out = c.run('revert', '-a', answers=self.hw.answers())
        self.assertEqual(c.messages(out)[0][3],
                         'File(s) not opened on this client.')
        added = self.local('fresh.txt')
        with open(added, 'w') as f:
            f.write('x')
        self.run_ok(c, 'add', added)
        out = c.run('revert', '-a', answers=self.hw.answers())
        self.assertEqual(c.messages(out)[0][3], 'File(s) not opened for '
                         'edit.')
        self.run_ok(c, 'revert', added)
        self.assertTrue(os.path.exists(added))
        self.assertEqual(self.sim.stop()['opened'], [])


class DepotSwitches(WorkspaceCase):
    """Faults, failures as output lines, Crypto results, form comments."""

    def test_faults_fail_or_change_nothing(self):
        c = self.start(faults=[
            {'command': 'sync', 'file': '//depot/README.txt',
             'error': 'disk 100% full'},
            {'command': 'revert', 'noop': True},
            {'command': 'opened', 'info': 'look here'},
            {'command': 'fstat', 'error': 'No %what% for %who%.',
             'values': {'what': 'map', 'who': 'ann'}}])
        self.assertEqual(c.messages(c.run('opened')),
                         [(1, 6, 297, 'look here')])
        out = c.run('sync', self.local('README.txt'))
        self.assertEqual(c.messages(out), [(3, 6, 299, 'disk 100% full')])
        # An error with values: a message whose parameters the client fills in.
        out = c.run('fstat', '//depot/README.txt')
        self.assertEqual(c.messages(out), [(3, 6, 299, 'No map for ann.')])
        sent = [d for f, d in out if f == 'client-Message'][0]
        self.assertEqual((sent[b'fmt0'], sent[b'what'], sent[b'who']),
                         (b'No %what% for %who%.', b'map', b'ann'))
        self.run_ok(c, 'sync', self.local('docs/guide.txt'))
        self.run_ok(c, 'edit', self.local('docs/guide.txt'))
        out = self.run_ok(c, 'revert', self.local('docs/guide.txt'))
        self.assertIn('was edit, reverted', c.messages(out)[0][3])
        self.assertEqual([o['action'] for o in self.sim.stop()['opened']],
                         ['edit'])

    def test_held_call_waits_for_its_release_and_hostile_answers(self):
        c = self.start(faults=[
            {'command': 'opened', 'hold': True},
            {'command': 'fstat', 'output': {'clientFile': '/elsewhere/x'}},
            {'command': 'revert', 'silent': True}])
        held = []
        t = threading.Thread(target=lambda: held.append(c.run('opened')))
        t.start()
        ready, _, _ = select.select([self.sim.proc.stdout], [], [], 30)
        self.assertTrue(ready)
        self.assertEqual(self.sim.proc.stdout.readline(), b'held opened\n')
        # Another connection goes on meanwhile, with the hostile answers.
        other = self.sim.connect(cwd=self.root)
        records = other.records(other.run('fstat', '//depot/README.txt'))
        self.assertEqual([r[b'clientFile'] for r in records], [b'/elsewhere/x'])
        self.assertEqual(other.run('revert', self.local('README.txt')), [])
        self.assertEqual(held, [])
        self.sim.proc.stdin.write(b'release\n')
        self.sim.proc.stdin.flush()
        t.join(30)
        self.assertFalse(t.is_alive())
        self.assertEqual(len(held), 1)

    def test_a_held_call_that_tells_runs_for_a_connection_gone_and_says_so(self):
        c = self.start(faults=[{'command': 'delete', 'hold': True, 'tell': True}])
        self.run_ok(c, 'sync', self.local('README.txt'))
        c.send([(b'', self.local('README.txt').encode())] + list(c.vars.items()) +
               [(b'func', b'user-delete')])
        ready, _, _ = select.select([self.sim.proc.stdout], [], [], 30)
        self.assertTrue(ready)
        self.assertEqual(self.sim.proc.stdout.readline(), b'held delete\n')
        # The client goes, as a killed server's connection does.
        c.sock.close()
        self.sim.proc.stdin.write(b'release\n')
        self.sim.proc.stdin.flush()
        ready, _, _ = select.select([self.sim.proc.stdout], [], [], 30)
        self.assertTrue(ready)
        self.assertEqual(self.sim.proc.stdout.readline(), b'ran delete\n')
        self.assertEqual([o['action'] for o in self.sim.stop()['opened']], ['delete'])

    def test_output_errors_and_crypto_results(self):
        c = self.start('--output-errors', '--crypto', '--crypto-address',
                       'elsewhere:1666')
        out = c.run('edit', self.local('README.txt'),
                    answers=self.hw.answers())
        crypto = [d for f, d in out if f == 'client-Crypto'][0]
        self.assertEqual(crypto[b'serverAddress'], b'elsewhere:1666')
        self.assertIn(('client-OutputError',
                       {b'data': b'//depot/README.txt - file(s) not on '
                        b'client.\n', b'func': b'client-OutputError'}), out)
        self.hw.password = b'wrong'
        c.run('info', answers=self.hw.answers())
        self.assertEqual([r['token'] for r in
                          self.sim.stop()['cryptoResults']], ['ok', 'bad'])

    def test_change_form_as_text_and_explicit_file_list(self):
        c = self.start('--forms', 'data')
        self.run_ok(c, 'sync')
        for f in ('README.txt', 'docs/guide.txt'):
            self.run_ok(c, 'edit', self.local(f))
        text = c.records(c.run('change', '-o'))[0][b'data']
        self.assertIn(b'Files:\n\t## opened files\n\t//depot/README.txt'
                      b'\t# edit\n', text)
        form = (b'Change:\tnew\n\nDescription:\n\tOne.\n\nFiles:\n'
                b'\t## opened files\n\t\n\t//depot/README.txt\n')
        answers = dict(self.hw.answers())
        answers['client-InputData'] = lambda m: confirm(m, data=form)
        self.run_ok(c, 'submit', '-i', answers=answers)
        answers['client-InputData'] = lambda m: confirm(
            m, data=form.replace(b'//depot/README.txt', b''))
        out = c.run('submit', '-i', answers=answers)
        self.assertEqual(c.messages(out)[0][3], 'No files to submit.')
        state = self.sim.stop()
        self.assertEqual([o['depotFile'] for o in state['opened']],
                         ['//depot/docs/guide.txt'])
        self.assertEqual(len(state['files']['//depot/README.txt']), 3)


class DepotChanges(WorkspaceCase):
    """Locks, changelists, workspaces and integration between workspaces."""

    def test_a_workspace_with_a_host_serves_that_host_alone(self):
        c = self.start(ws_host='HostA')
        readme = '//depot/README.txt'
        c.vars[b'host'] = b'hostb'
        for args in (('sync', readme), ('edit', readme), ('opened',)):
            self.assertEqual(c.messages(c.run(*args)), [
                (3, 6, 228, "Client 'ws' can only be used from host 'HostA'.")])
        # The depot itself and the workspace's form stay readable.
        self.assertTrue(c.records(c.run('fstat', readme)))
        self.assertTrue(c.records(c.run('client', '-o')))
        c.vars[b'host'] = b'hosta'
        self.run_ok(c, 'sync', readme)
        self.run_ok(c, 'edit', readme)
        self.assertEqual([o['client'] for o in self.sim.stop()['opened']], ['ws'])

    def test_locks_between_workspaces_and_fstat_fields(self):
        c = self.start()
        bob = self.sim.connect(user='bob', client='other',
                               cwd=self.root + '2')
        readme = '//depot/README.txt'
        for who in (c, bob):
            self.run_ok(who, 'sync', readme)
            self.run_ok(who, 'edit', readme)
        lock = [m[3] for m in c.messages(self.run_ok(c, 'lock', readme))]
        self.assertEqual(lock, ['//depot/README.txt - locking'])
        self.assertEqual(c.messages(self.run_ok(c, 'lock', readme))[0][3],
                         '//depot/README.txt - locking')
        self.assertEqual(c.messages(self.run_ok(bob, 'lock', readme))[0][3],
                         '//depot/README.txt - already locked by ann@ws')
        mine = c.records(c.run('fstat', '-C', readme))[0]
        theirs = bob.records(bob.run('fstat', '-C', readme))[0]
        self.assertEqual((mine[b'action'], mine[b'ourLock'],
                          mine[b'otherOpen0']),
                         (b'edit', b'', b'bob@other'))
        self.assertEqual((theirs[b'otherLock'], theirs[b'haveRev'],
                          theirs[b'headRev']), (b'', b'2', b'2'))
        holders = bob.records(bob.run('opened', '-a', readme))
        self.assertEqual([(r[b'user'], b'otherLock' in r) for r in holders],
                         [(b'bob', False), (b'ann', True)])
        out = bob.run('submit', '-d', 'mine', answers=self.hw.answers())
        self.assertEqual(bob.messages(out)[0][3],
                         '//depot/README.txt - locked by ann@ws')

    def test_changelists_reopen_and_delete(self):
        c = self.start(changes={'7': {'status': 'pending', 'client': 'ws',
                                      'user': 'ann', 'description': 'x\n'},
                                '8': {'status': 'pending', 'client': 'ws',
                                      'user': 'ann', 'description': 'y\n'}},
                       opened=[{'depotFile': '//depot/README.txt',
                                'client': 'ws', 'user': 'ann',
                                'action': 'edit', 'change': 7, 'rev': 2}])
        pending = c.records(c.run('changes', '-s', 'pending'))
        self.assertEqual([r[b'change'] for r in pending], [b'8', b'7'])
        out = c.run('change', '-d', '7')
        self.assertIn("can't be deleted", c.messages(out)[0][3])
        rec = c.records(c.run('opened'))[0]
        self.assertEqual((rec[b'change'], rec[b'clientFile']),
                         (b'7', self.local('README.txt').encode()))
        self.run_ok(c, 'reopen', '-c', 'default', rec[b'clientFile'])
        for n in ('7', '8'):
            self.assertEqual(c.messages(c.run('change', '-d', n))[0][3],
                             'Change %s deleted.' % n)
        self.assertEqual(c.run('changes', '-s', 'pending'), [])
        self.assertEqual(self.sim.stop()['opened'][0]['change'], 'default')

    def test_workspace_and_user_forms(self):
        c = self.start()
        form = (b'Client:\tftp-ann\n\nOwner:\tann\n\nRoot:\t/srv/ann\n'
                b'\nView:\n\t"//depot/a b/..." //ftp-ann/...\n')
        out = c.run('client', '-i', answers={
            'client-InputData': lambda m: confirm(m, data=form)})
        self.assertEqual(c.messages(out)[0][3], 'Client ftp-ann saved.')
        names = [r[b'client'] for r in c.records(c.run('clients'))]
        self.assertEqual(names, [b'ftp-ann', b'ftp-template', b'other',
                                 b'ws'])
        rec = c.records(c.run('client', '-o', 'ftp-ann'))[0]
        self.assertEqual((rec[b'Root'], rec[b'View0']),
                         (b'/srv/ann', b'"//depot/a b/..." //ftp-ann/...'))
        user = c.records(c.run('user', '-o', 'bob'))[0]
        self.assertEqual((user[b'User'], user[b'FullName'], user[b'Email']),
                         (b'bob', b'Bob Example', b'bob@depot.example'))

    def test_move_an_edited_file(self):
        c = self.start()
        self.run_ok(c, 'sync', self.local('README.txt'))
        self.run_ok(c, 'edit', self.local('README.txt'))
        out = self.run_ok(c, 'move', self.local('README.txt'),
                          self.local('docs/README.txt'))
        self.assertEqual(c.messages(out)[0][3], '//depot/docs/README.txt#1 - '
                         'moved from //depot/README.txt#2')
        self.assertTrue(os.path.exists(self.local('docs/README.txt')))
        self.run_ok(c, 'submit', '-d', 'moved')
        files = self.sim.stop()['files']
        self.assertEqual(files['//depot/README.txt'][-1]['action'],
                         'move/delete')
        self.assertEqual(files['//depot/docs/README.txt'][0]['action'],
                         'move/add')

    def test_rename_by_integ_and_delete(self):
        c = self.start()
        self.run_ok(c, 'sync')
        src, dst = self.local('docs/guide.txt'), self.local('docs/moved.txt')
        out = self.run_ok(c, 'integ', src, dst)
        self.assertIn('branch/sync from //depot/docs/guide.txt#1',
                      c.messages(out)[0][3])
        self.assertEqual(self.read('docs/moved.txt'),
                         b'A short guide.\n\nLine three.\n')
        self.run_ok(c, 'delete', src)
        self.run_ok(c, 'submit', '-d', 'rename')
        # Back again: the target is deleted at head; all is integrated.
        out = c.run('integ', '-d', dst, src, answers=self.hw.answers())
        self.assertEqual(c.messages(out)[0][:3], (2, 6, 200))
        self.assertIn('all revision(s) already integrated',
                      c.messages(out)[0][3])
        out = c.run('integ', dst, self.local('old/gone.txt'),
                    answers=self.hw.answers())
        self.assertIn('without -d or -f', c.messages(out)[0][3])
        self.run_ok(c, 'integ', '-f', dst, src)
        out = c.run('resolve', '-ay', src, answers=self.hw.answers())
        self.assertIn('no file(s) to resolve', c.messages(out)[0][3])
        self.run_ok(c, 'integ', dst, self.local('docs/notes/todo.txt'))
        out = c.run('submit', '-d', 'blocked', answers=self.hw.answers())
        self.assertIn('Merges still pending', c.messages(out)[0][3])
        self.run_ok(c, 'resolve', '-ay')
        self.run_ok(c, 'submit', '-d', 'all')
        state = self.sim.stop()
        self.assertEqual([(i['from'], i['to']) for i in state['integrations']],
                         [('//depot/docs/guide.txt', '//depot/docs/moved.txt'),
                          ('//depot/docs/moved.txt', '//depot/docs/guide.txt'),
                          ('//depot/docs/moved.txt',
                           '//depot/docs/notes/todo.txt')])
        self.assertEqual([r['action'] for r in
                          state['files']['//depot/docs/guide.txt']],
                         ['add', 'delete', 'branch'])


class Arrivals:
    """Files moved into a directory, as the system reports them (inotify):
    the simulator writes its dump to a temporary file and renames it."""

    IN_MOVED_TO = 0x80
    EVENT = struct.Struct('iIII')  # watch, mask, cookie, name length

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(
                self.fd, os.fsencode(directory), self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), 'inotify')
        self.names = []

    def close(self):
        os.close(self.fd)

    def wait_for(self, name, timeout):
        """True once `name` has arrived since the last call that saw it,
        False when `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while name not in self.names:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return False
            data = os.read(self.fd, 65536)
            while data:
                _, _, _, n = self.EVENT.unpack_from(data)
                end = self.EVENT.size + n
                self.names.append(os.fsdecode(
                    data[self.EVENT.size:end].rstrip(b'\0')))
                data = data[end:]
        self.names.remove(name)
        return True


class DumpOnSignal(unittest.TestCase):
    # A generous bound for one dump on a loaded machine; a dump that is
    # written comes in a fraction of it.
    BOUND = 60

    def test_every_signal_is_answered_while_connections_come_and_go(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        arrivals = Arrivals(tmp.name)
        self.addCleanup(arrivals.close)
        sim = SimProcess(tmp.name, depot=sample_with(tmp.name, clients=WS))
        self.addCleanup(sim.close)
        stop = threading.Event()
        served = []

        def come_and_go():
            # Each connection is a thread of the simulator's, which starts,
            # runs a command and ends while the signals come.
            while not stop.is_set():
                with socket.create_connection(('127.0.0.1', sim.port)) as s:
                    s.settimeout(30)
                    c = DepotClient(s)
                    c.run('info')
                    c.send([(b'func', b'release2')])
                    s.recv(1)
                served.append(1)

        clients = [threading.Thread(target=come_and_go) for _ in range(3)]
        for t in clients:
            t.start()
        try:
            for i in range(300):
                sim.proc.send_signal(signal.SIGUSR1)
                self.assertTrue(arrivals.wait_for('dump.json', self.BOUND),
                                'no dump for request %d' % (i + 1))
        finally:
            stop.set()
            for t in clients:
                t.join()
        self.assertGreater(len(served), 0)
        with open(sim.dump) as f:
            self.assertIn('//depot/docs/guide.txt', json.load(f)['files'])


class StdioMode(unittest.TestCase):
    def test_serves_one_connection_on_its_standard_streams(self):
        proc = subprocess.Popen(
            [sys.executable, os.path.join(SIM_DIR, 'vqdsim.py'), '--stdio'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc.stdin.write(frame([(b'', b'hi'), (b'func', b'user-echo')]) +
                         frame([(b'func', b'release2')]))
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait()
        proc.stdout.close()
        funcs = []
        while out:
            n = struct.unpack('<I', out[1:5])[0]
            funcs.append(out[5:5 + n].rsplit(b'func\0', 1)[1][4:-1])
            out = out[5 + n:]
        self.assertEqual(funcs, [b'protocol', b'client-OutputInfo',
                                 b'release'])


if __name__ == '__main__':
    unittest.main()
