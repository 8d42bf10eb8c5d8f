"""The server side of one client connection.

The session sends its own "protocol" message first, then dispatches the
client's messages: "protocol" records the client's announcement, a
"user-<command>" call runs the command's handler from the command table and
ends with "release", and "release2" closes the connection.  Output that a
handler sends passes through the server's flow control: after every
`lowmark` bytes the session asks the client to answer a "flush1", and it
stops sending while more than `himark` bytes are unanswered, dispatching
the client's messages until a "flush2" comes back.  A handler that needs
the client's answer ("client-Prompt", "client-Ack", ...) sends the call and
waits for the function the answer names (`Session.wait_for`).
"""

import collections
import sys
import threading
import traceback

import messages
import wire
from request import Request
from channel import Closed
from msglog import MessageLog


class Config:
    """Server switches; every field may be set from the command line."""

    def __init__(self, **kw):
        self.level = 57
        self.xfiles = 7
        self.security = 0
        self.unicode = False
        self.nocase = False
        self.crypto = False
        self.check_passwords = False
        self.discover = True
        self.forms = 'tagged'
        self.output_errors = False
        self.compress = False
        self.server_address = None
        self.crypto_address = None
        self.address = 'depot.example:1666'
        self.dump = None
        self.lowmark = 700
        self.himark = 2000
        for k, v in kw.items():
            setattr(self, k, v)

    def protocol(self):
        pairs = [('xfiles', self.xfiles), ('server', '2'),
                 ('server2', self.level), ('security', self.security)]
        if self.nocase:
            pairs.append(('nocase', ''))
        if self.unicode:
            pairs.append(('unicode', ''))
        return pairs


class Server:
    """What every session shares: switches, depot, log, command table."""

    def __init__(self, config, depot, log, commands, guard=None,
                 command_log=None):
        self.config = config
        self.depot = depot
        self.log = log
        self.command_log = command_log or MessageLog(None)
        self.commands = commands
        # guard(session, msg, name) runs before each command; False
        # refuses it.
        self.guard = guard
        # The "hold" faults: a held call waits for the next release.
        self.holds = threading.Condition()
        self.releases = 0
        # Where a held call is announced (the socket form's standard
        # output), or None when holds are not served.
        self.announce = None

    # A held call never waits longer than this (seconds): a test that
    # forgets its release fails instead of hanging the simulator.
    HOLD_LIMIT = 120

    def hold(self, name):
        """Announces "held <command>" and waits for the next release."""
        with self.holds:
            seen = self.releases
            if self.announce is not None:
                self.announce('held %s' % name)
            self.holds.wait_for(lambda: self.releases > seen,
                                timeout=self.HOLD_LIMIT)

    def tell_ran(self, name):
        """Announces "ran <command>": a held call has done its work, whether
        or not its connection was still there to hear it."""
        if self.announce is not None:
            self.announce('ran %s' % name)

    def release(self):
        """Lets every call held so far go on."""
        with self.holds:
            self.releases += 1
            self.holds.notify_all()


class Session:
    def __init__(self, channel, server, conn_id, local_address=None):
        self.channel = channel
        self.server = server
        self.config = server.config
        self.commands = server.commands
        self.log = server.log
        self.conn_id = conn_id
        self.local_address = local_address
        self.lowmark = self.config.lowmark
        self.himark = self.config.himark
        self.client_protocol = None
        self.acknowledged = 0
        self.sent_since_flush = 0
        self.closing = False
        self.inbox = collections.deque()
        self.logged_in = set()     # users who logged in on this connection
        self.tickets = {}          # user -> ticket given on this connection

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
            msg = self._receive_one()
            if msg is not None:
                self.inbox.append(msg)

    def send_protocol(self):
        self.send('protocol', self.config.protocol())

    def compress(self):
        """Asks the client to compress; output after "compress1" is deflated.
        The flow-control check waits until the switch is made, so that
        nothing plain follows "compress1"."""
        if self.channel.sends_compressed:
            return
        frame = wire.encode([], 'compress1')
        self.channel.send(frame)
        self.channel.send_compression()
        self.sent_since_flush += len(frame)
        if self.sent_since_flush > self.lowmark:
            self._flow_control()

    def message(self, msg, **values):
        """Sends a catalogue message as "client-Message" (a failure as
        "client-OutputError" under the output-errors switch, except
        "Unknown command.", which clients recognise by its number)."""
        if self.config.output_errors and msg.severity >= messages.FAILED \
                and msg is not messages.UNKNOWN_COMMAND:
            self.send('client-OutputError',
                      [('data', msg.text(values) + '\n')])
            return
        pairs = [('code0', msg.code), ('fmt0', msg.fmt)]
        pairs += [(n, values[n]) for n in msg.names if n in values]
        self.send('client-Message', pairs)

    def send_error(self, text, severity=3, generic=1, subsystem=6, unique=1,
                   values=()):
        """Sends a failure as "client-Message" in the dictionary form."""
        code = (severity << 28) | (1 << 24) | (generic << 16) | \
            (subsystem << 10) | unique
        pairs = [('code0', code), ('fmt0', text)] + list(values)
        self.send('client-Message', pairs)

    # Receiving ---------------------------------------------------------

    def _receive_one(self):
        """The next message that is not a connection-level one, or None."""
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
            raise Closed()
        else:
            return msg
        return None

    def wait_for(self, *funcs):
        """Dispatches until the client invokes one of `funcs`; returns it."""
        for i, msg in enumerate(self.inbox):
            if msg.func() in funcs:
                del self.inbox[i]
                return msg
        self.channel.flush()
        while True:
            msg = self._receive_one()
            if msg is None:
                continue
            if msg.func() in funcs:
                return msg
            self.inbox.append(msg)

    def call(self, func, pairs, *answers):
        """Sends a call and waits for one of the answering functions."""
        self.send(func, pairs)
        return self.wait_for(*answers)

    def tagged(self):
        return self.client_protocol is not None and \
            self.client_protocol.get('tag') is not None

    def _run(self, msg):
        func = msg.func()
        if func.startswith('user-'):
            name = func[len('user-'):]
            handler = self.commands.get(name)
            self.server.command_log.command(self.conn_id, name, msg)
            if handler is None:
                self.message(messages.UNKNOWN_COMMAND)
            else:
                held = self.server.depot.faults and self._held(msg, name)
                if held:
                    # Outside the depot's lock: other sessions go on.
                    self.server.hold(name)
                try:
                    with self.server.depot.lock:
                        guard = self.server.guard
                        if guard is None or guard(self, msg, name):
                            self._run_handler(handler, msg, name)
                finally:
                    if held and held.get('tell'):
                        self.server.tell_ran(name)
            self.send('release')
            self.channel.flush()
        else:
            # A reply that nothing waits for any more.
            self.log.note(self.conn_id, 'unexpected %s' % func)

    def _held(self, msg, name):
        """Whether a "hold" entry of the depot's faults matches the call
        (each holds one call, after its "after" calls)."""
        depot = self.server.depot
        with depot.lock:
            for fault in depot.faults:
                if not fault.get('hold') or fault.get('held') or \
                        fault.get('command') != name or \
                        not self._fault_matches(fault, msg):
                    continue
                seen = fault.get('seen', 0) + 1
                fault['seen'] = seen
                if seen > fault.get('after', 0):
                    fault['held'] = True
                    return fault
        return None

    def _fault(self, msg, name):
        """The first "faults" entry of the depot that matches the call."""
        depot = self.server.depot
        for fault in depot.faults:
            if fault.get('hold') or fault.get('command') != name or \
                    not self._fault_matches(fault, msg):
                continue
            # "after": N lets the first N matching calls run as usual;
            # "times": N makes at most N calls fail.
            seen = fault.get('seen', 0) + 1
            fault['seen'] = seen
            after = fault.get('after', 0)
            if seen > after and ('times' not in fault or
                                 seen <= after + fault['times']):
                return fault
        return None

    def _fault_matches(self, fault, msg):
        depot = self.server.depot
        wanted = fault.get('file')
        if wanted is None:
            return True
        req = Request(self, msg)
        for arg in req.args:
            if arg == wanted or Request.split_rev(arg)[0] == wanted:
                return True
            found = req.select(Request.split_rev(arg)[0],
                               in_view=False) or []
            if any(depot.same(d, wanted) for d, _ in found):
                return True
        return False

    def _run_handler(self, handler, msg, name):
        try:
            self._run_fault_or_handler(handler, msg, name)
        except (Closed, OSError, wire.FrameError):
            raise
        except Exception:      # a fault of the simulator itself
            text = traceback.format_exc()
            sys.stderr.write(text)
            self.log.note(self.conn_id, 'handler failed: ' + text)
            self.message(messages.Msg(messages.FAILED, 18, 6, 298,
                                      'Simulator fault in \'%command%\'.'),
                         command=name)

    def _run_fault_or_handler(self, handler, msg, name):
        fault = self._fault(msg, name) if self.server.depot.faults else None
        if fault is None:
            handler(self, msg)
        elif 'info' in fault:
            self.message(messages.Msg(messages.INFO, 0, 6, 297,
                                      fault['info'].replace('%', '%%')))
            handler(self, msg)
        elif fault.get('drop'):
            # The connection ends as when the server stops: no reply.
            self.log.note(self.conn_id, 'dropped at %s' % name)
            raise Closed()
        elif fault.get('silent'):
            # A hostile server that claims it did the work.
            return
        elif 'output' in fault:
            # A hostile server: what the command sends carries these values
            # in place of its own.
            values = fault['output']
            send = self.send

            def rewritten(func, pairs, *rest, **kw):
                return send(func, [(n, values.get(n, v)) for n, v in pairs],
                            *rest, **kw)
            self.send = rewritten
            try:
                handler(self, msg)
            finally:
                del self.send
        elif fault.get('refuse') == 'login':
            self._refuse_login()
        elif fault.get('noop'):
            depot = self.server.depot
            before = depot.to_json()
            handler(self, msg)
            depot.load(before)
        elif 'values' in fault:
            # The text is a format whose %name% are those values.
            self.message(messages.Msg(messages.FAILED, 18, 6, 299,
                                      fault.get('error', 'fault')),
                         **fault['values'])
        else:
            self.message(messages.Msg(messages.FAILED, 18, 6, 299,
                                      fault.get('error', 'fault')
                                      .replace('%', '%%')))

    def _refuse_login(self):
        """The answer to a command of a connection that has not proved its
        password, as --check-passwords gives it."""
        self.message(messages.PASSWORD_NEEDED)

    def serve(self):
        try:
            self.send_protocol()
            if self.config.compress:
                self.compress()
            self.channel.flush()
            while not self.closing:
                if self.inbox:
                    self._run(self.inbox.popleft())
                    continue
                msg = self._receive_one()
                if msg is not None:
                    self._run(msg)
        except Closed:
            pass
        except wire.FrameError as exc:
            self.log.note(self.conn_id, 'frame error: %s' % exc)
        except OSError as exc:
            self.log.note(self.conn_id, 'connection error: %s' % exc)
        self.log.note(self.conn_id, 'closed')
