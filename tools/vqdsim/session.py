"""The server side of one client connection.

The session sends its own "protocol" message first, then dispatches the
client's messages: "protocol" records the client's announcement, a
"user-<command>" call runs the command's handler from the command table and
ends with "release", and "release2" closes the connection.  Output that a
handler sends passes through the server's flow control: after every
`lowmark` bytes the session asks the client to answer a "flush1", and it
stops sending while more than `himark` bytes are unanswered, dispatching
the client's messages until a "flush2" comes back.
"""

import wire
from channel import Closed

SERVER_PROTOCOL = [('xfiles', '7'), ('server', '2'), ('server2', '57'),
                   ('security', '0')]


class Session:
    def __init__(self, channel, commands, log, conn_id, lowmark=700,
                 himark=2000):
        self.channel = channel
        self.commands = commands
        self.log = log
        self.conn_id = conn_id
        self.lowmark = lowmark
        self.himark = himark
        self.client_protocol = None
        self.acknowledged = 0
        self.sent_since_flush = 0
        self.closing = False
        self.pending = []

    # Sending -----------------------------------------------------------

    def send(self, func, pairs=()):
        frame = wire.encode(pairs, func)
        self.channel.send(frame)
        self.sent_since_flush += len(frame)
        if self.sent_since_flush > self.lowmark:
            self._flow_control()

    def _flow_control(self):
        fseq = self.channel.bytes_sent
        self.channel.send(wire.encode([('himark', self.himark),
                                       ('fseq', fseq)], 'flush1'))
        self.sent_since_flush = 0
        while fseq - self.acknowledged > self.himark:
            self._dispatch_one(nested=True)

    def send_protocol(self):
        self.send('protocol', SERVER_PROTOCOL)

    def compress(self):
        """Asks the client to compress; output after "compress1" is deflated."""
        if self.channel.sends_compressed:
            return
        self.send('compress1')
        self.channel.send_compression()

    # Receiving ---------------------------------------------------------

    def _dispatch_one(self, nested=False):
        msg, size = self.channel.receive()
        self.log.record(self.conn_id, msg, size)
        func = msg.func()
        if func == 'flush2':
            fseq = msg.text('fseq')
            if fseq is not None and fseq.isdigit():
                self.acknowledged = max(self.acknowledged, int(fseq))
        elif func == 'compress2':
            self.channel.recv_compression()
        elif func == 'protocol':
            self.client_protocol = msg
        elif func == 'release2':
            self.closing = True
            if nested:
                raise Closed()
        elif nested:
            # A call that arrived while output was held back; it runs once
            # the current command is done.
            self.pending.append(msg)
        else:
            self._run(msg)

    def _run(self, msg):
        func = msg.func()
        if func.startswith('user-'):
            handler = self.commands.get(func[len('user-'):])
            if handler is None:
                self.send_error('Unknown command.  Try \'vq help\' for info.')
            else:
                handler(self, msg)
            self.send('release')
            self.channel.flush()
        # Replies to callbacks ("dm-..." and the like) are only logged.

    def send_error(self, text, severity=3, generic=1, subsystem=6, unique=1,
                   values=()):
        """Sends a failure as "client-Message" in the dictionary form."""
        code = (severity << 28) | (1 << 24) | (generic << 16) | \
            (subsystem << 10) | unique
        pairs = [('code0', code), ('fmt0', text)] + list(values)
        self.send('client-Message', pairs)

    def serve(self):
        try:
            self.send_protocol()
            self.channel.flush()
            while not self.closing:
                if self.pending:
                    self._run(self.pending.pop(0))
                    continue
                self._dispatch_one()
        except Closed:
            pass
        except wire.FrameError as exc:
            self.log.note(self.conn_id, 'frame error: %s' % exc)
        except OSError as exc:
            self.log.note(self.conn_id, 'connection error: %s' % exc)
        self.log.note(self.conn_id, 'closed')
