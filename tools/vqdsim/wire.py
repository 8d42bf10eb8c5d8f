"""Message framing of the depot protocol, as the server sees it.

A frame is a 5-byte header (a check byte, then the body length as four
little-endian bytes, the check byte being the exclusive-or of those four)
followed by the body.  The body is a run of variables: name, zero byte,
4-byte little-endian value length, value, zero byte.  An empty name marks
a positional argument.  The function name travels last, as "func".
"""

import struct

HEADER_SIZE = 5
MIN_BODY = 11
MAX_BODY = 0x1FFFFFFE


class FrameError(Exception):
    """The peer sent bytes that are not a well-formed message."""


class Message:
    """An ordered list of (name, value) byte pairs."""

    def __init__(self, pairs=None):
        self.pairs = list(pairs or [])

    def get(self, name, default=None):
        key = name.encode() if isinstance(name, str) else name
        for n, v in self.pairs:
            if n == key:
                return v
        return default

    def text(self, name, default=None):
        v = self.get(name)
        return default if v is None else v.decode('utf-8', 'replace')

    def args(self):
        return [v for n, v in self.pairs if n == b'']

    def func(self):
        return self.text('func', '')

    def named(self):
        return [(n, v) for n, v in self.pairs if n != b'']


def _bytes(x):
    if isinstance(x, bytes):
        return x
    if isinstance(x, (bytearray, memoryview)):
        return bytes(x)
    return str(x).encode('utf-8')


def encode_body(pairs):
    out = bytearray()
    for name, value in pairs:
        n, v = _bytes(name), _bytes(value)
        if b'\0' in n:
            raise ValueError('variable name holds a zero byte')
        out += n + b'\0' + struct.pack('<I', len(v)) + v + b'\0'
    return bytes(out)


def header(length):
    b = struct.pack('<I', length)
    return bytes([b[0] ^ b[1] ^ b[2] ^ b[3]]) + b


def encode(pairs, func=None):
    """Frames a message; `func`, when given, is appended last."""
    pairs = list(pairs)
    if func is not None:
        pairs.append(('func', func))
    body = encode_body(pairs)
    return header(len(body)) + body


def parse_header(h):
    """Body length of a header, or FrameError."""
    if len(h) != HEADER_SIZE:
        raise FrameError('short header')
    if h[0] != h[1] ^ h[2] ^ h[3] ^ h[4]:
        raise FrameError('bad check byte')
    length = struct.unpack('<I', h[1:5])[0]
    if length < MIN_BODY or length > MAX_BODY:
        raise FrameError('bad body length %d' % length)
    return length


def decode_body(body):
    pairs = []
    pos, end = 0, len(body)
    while pos < end:
        z = body.find(b'\0', pos)
        if z < 0 or z + 5 > end:
            raise FrameError('variable name runs past the body')
        name = bytes(body[pos:z])
        length = struct.unpack('<I', body[z + 1:z + 5])[0]
        if length & 0x80000000:
            raise FrameError('value length has its top bit set')
        start = z + 5
        if start + length + 1 > end:
            raise FrameError('value runs past the body')
        if body[start + length] != 0:
            raise FrameError('value not followed by a zero byte')
        pairs.append((name, bytes(body[start:start + length])))
        pos = start + length + 1
    return Message(pairs)
