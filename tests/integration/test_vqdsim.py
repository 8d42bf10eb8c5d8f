"""The depot simulator's own framing, compression and flow control.

The client side here is written out by hand (struct and zlib), so that the
simulator is checked against the wire layout rather than against itself.
"""

import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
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
