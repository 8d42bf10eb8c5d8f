"""A byte stream to one client with optional raw-deflate compression.

Each direction can be switched once to a raw deflate stream (no header, no
checksum).  Output is held until `flush`, which ends compressed output with a
full flush so the client can inflate everything sent so far.  When the input
side switches, bytes already read but not yet consumed are inflated too.
"""

import os
import zlib

import wire


class Closed(Exception):
    """The client closed its side of the connection."""


class Channel:
    def __init__(self, reader, writer):
        """`reader(n)` returns up to n bytes (b'' at end); `writer(b)` writes all."""
        self._read = reader
        self._write = writer
        self._out = bytearray()
        self._in = bytearray()
        self._deflater = None
        self._inflater = None
        self.bytes_sent = 0

    @classmethod
    def for_socket(cls, sock):
        return cls(sock.recv, sock.sendall)

    @classmethod
    def for_fds(cls, rfd, wfd):
        def write(b):
            view = memoryview(b)
            while view:
                n = os.write(wfd, view)
                view = view[n:]
        return cls(lambda n: os.read(rfd, n), write)

    @property
    def sends_compressed(self):
        return self._deflater is not None

    def send_compression(self):
        if self._deflater is None:
            self.flush()
            self._deflater = zlib.compressobj(-1, zlib.DEFLATED, -15, 8,
                                              zlib.Z_DEFAULT_STRATEGY)

    def recv_compression(self):
        if self._inflater is None:
            self._inflater = zlib.decompressobj(-15)
            pending = bytes(self._in)
            self._in = bytearray(self._inflater.decompress(pending))

    def send(self, frame):
        self.bytes_sent += len(frame)
        if self._deflater is not None:
            self._out += self._deflater.compress(frame)
        else:
            self._out += frame
        if len(self._out) >= 1 << 16:
            self._write(bytes(self._out))
            self._out.clear()

    def flush(self):
        if self._deflater is not None:
            self._out += self._deflater.flush(zlib.Z_FULL_FLUSH)
        if self._out:
            self._write(bytes(self._out))
            self._out.clear()

    def _fill(self, need):
        while len(self._in) < need:
            self.flush()
            chunk = self._read(1 << 16)
            if not chunk:
                raise Closed()
            if self._inflater is not None:
                chunk = self._inflater.decompress(chunk)
            self._in += chunk

    def _take(self, n):
        self._fill(n)
        out = bytes(self._in[:n])
        del self._in[:n]
        return out

    def receive(self):
        """The next message; Closed at a clean end, FrameError for bad bytes."""
        try:
            h = self._take(wire.HEADER_SIZE)
        except Closed:
            if self._in:
                raise wire.FrameError('partial header')
            raise
        length = wire.parse_header(h)
        try:
            body = self._take(length)
        except Closed:
            raise wire.FrameError('partial message')
        return wire.decode_body(body), wire.HEADER_SIZE + length
