"""What the real vqftpd's trace says, against the depot simulator:

- At `-v ftp=6` each command line comes out escaped once, as the log's
  entries are, on one line: decoding it ("\\xHH" is one byte, every other
  byte itself) gives the very bytes the client sent, for ESC, DEL, TAB, CR,
  LF, NUL, the typed text of an escape, bytes that are not UTF-8 and UTF-8
  text. Spoken to with a raw socket: no FTP client sends those bytes.
- The traces of data read back the same way, every line of them on its own
  ("head: text"): at `-v ftp=9` the text of each ASCII upload and download
  and of a listing (the lines of one head, each decoded, joined, hold the
  bytes that crossed), at `net=5` the raw dump of every buffer and at
  `rpc=3` the values of every message (one decoded line holds them), for
  ESC, DEL, NUL, TAB, CR, LF, the typed text of an escape and of the raw
  dump's former "<1b>", and bytes that are not UTF-8.
- No credential-like value (the password, its digest, the answers of the
  login and of the depot's challenge, the ticket the depot hands back)
  reaches the log or the program's output (the trace, and standard error
  beside it) at any level 1-9, in any form of setting it: a bare level
  (`-v N`, `VQFTPDEBUG=N`, every area at once) or an area's (`-v ftp=N`,
  `rpc=N`, `net=N`, `ssl=N`), with ftplib logging in, listing and storing.

Each is run as the tests' user and, when the tests run as root, as nobody."""

import ftplib
import hashlib
import io
import json
import os
import re
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state
from test_ftp_closing_replies import Control
from test_ftp_upload_liveness import users

# (case, the bytes of a CWD argument as the client sends them)
LINES = (
    ('ESC', b'a\x1b[2Jb'),
    ('the typed text of an escape', b'a\\x1bb'),
    ('DEL', b'a\x7fb'),
    ('TAB', b'a\tb'),
    ('CR', b'a\rb'),
    ('LF', b'a\nb'),
    ('NUL', b'a\0b'),
    ('bytes that are not UTF-8', b'\xfe\xc3(\x80'),
    ('UTF-8', 'café ∑'.encode()),
    ('a C1 control', b'\xc2\x85'),
    ('a lone backslash', b'a\\b\\'),
)

ESCAPE = re.compile(rb'\\x([0-9a-f]{2})')


def read_back(shown):
    """The bytes a trace line's text stands for."""
    return ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), shown)


class TraceCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftptrace-')
        self.addCleanup(tmp.cleanup)
        self.base = tmp.name



class CommandTrace(TraceCase):
    def test_each_line_reads_back_as_the_bytes_sent(self):
        for user in users():
            with self.subTest(user=user):
                self.check_read_back(user)

    def check_read_back(self, user):
        d = tempfile.mkdtemp(dir=self.base)
        env = FtpEnv(d, base_state(os.path.join(d, 'ws')), server_args=('-v', 'ftp=6'),
                     case=self, user=user)
        c = Control(env.port, self)
        c.assertion(c.reply(), '220')
        for i, (_, arg) in enumerate(LINES):
            c.sock.sendall(b'CWD %d:' % i + arg + b'\r\n')
            c.reply()
        c.assertion(c.command('QUIT'), '221')
        self.assertEqual(0, env.stop_server())
        with open(env.out_path, 'rb') as f:
            out = f.read()
        traced = {}
        for line in out.split(b'\n'):
            m = re.match(rb'Client->FTP: CWD (\d+):(.*)$', line)
            if m:
                traced[int(m.group(1))] = m.group(2)
        for i, (case, arg) in enumerate(LINES):
            with self.subTest(case=case):
                self.assertIn(i, traced, out)
                self.assertEqual(arg, read_back(traced[i]), traced[i])


# (case, the bytes of a file's text sent and fetched in ASCII mode: no CR
# before an LF, so that the upload keeps them as they are)
DATA = (
    ('ESC', b'a\x1b[2Jb'),
    ('DEL', b'a\x7fb'),
    ('NUL', b'a\0b'),
    ('TAB', b'a\tb'),
    ('CR', b'a\rb'),
    ('LF', b'a\nb'),
    ('the typed text of an escape', b'a\\x1bb'),
    ('the typed text <1b>', b'a<1b>b'),
    ('bytes that are not UTF-8', b'\xfe\xc3(\x80'),
)

def trace_lines(out, head, after=b': '):
    """The texts of the trace's lines that begin with head, from the first
    after on, each read back on its own."""
    return [read_back(line.split(after, 1)[1]) for line in out.split(b'\n')
            if line.startswith(head) and after in line]


class DataTrace(TraceCase):
    def test_each_data_trace_reads_back_as_the_bytes_that_crossed(self):
        faults = []
        for user in users():
            faults += self.check_read_back(user)
        self.assertEqual([], faults, '\n'.join(faults))

    def transfer(self, f, command, sent=None):
        """A transfer in ASCII mode: what the client received."""
        f.voidcmd('TYPE A')
        conn = f.transfercmd(command)
        got = b''
        with conn:
            if sent is not None:
                conn.sendall(sent)
            else:
                while True:
                    block = conn.recv(65536)
                    if not block:
                        break
                    got += block
        f.voidresp()
        return got

    def check_read_back(self, user):
        d = tempfile.mkdtemp(dir=self.base)
        env = FtpEnv(d, base_state(os.path.join(d, 'ws')),
                     server_args=('-v', 'ftp=9,net=5,rpc=3'), case=self, user=user)
        f = ftplib.FTP()
        self.addCleanup(f.close)
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        f.login('ann', 'ann-pass')
        texts = [b'<%d:%s:%d>' % (i, text, i) for i, (_, text) in enumerate(DATA)]
        fetched = []
        for i, text in enumerate(texts):
            self.transfer(f, 'STOR traced-%d.txt' % i, text)
            fetched.append(self.transfer(f, 'RETR traced-%d.txt' % i))
        listed = self.transfer(f, 'LIST')
        f.quit()
        self.assertEqual(0, env.stop_server())
        with open(env.out_path, 'rb') as out:
            out = out.read()
        received = b''.join(trace_lines(out, b'FTP Receive Buffer'))
        sent = b''.join(trace_lines(out, b'FTP Send Buffer'))
        raw = trace_lines(out, b'NetBuffer snd ')
        values = trace_lines(out, b'RpcSendBuffer ', b' = ')
        who = user or 'the tests\' user'
        faults = []
        for (case, _), text, got in zip(DATA, texts, fetched):
            checks = (
                ('upload at ftp=9', text in received),
                ('download at ftp=9', got in sent),
                ('raw dump at net=5', any(text in line for line in raw)),
                ('values at rpc=3', text in values),
            )
            faults += ['%s, %s, as %s: not read back' % (case, form, who)
                       for form, held in checks if not held]
        if b''.join(trace_lines(out, b'FTP Sent Data')) != listed:
            faults.append('the listing at ftp=9, as %s: not read back' % who)
        return faults


class NoSecretInAnyTrace(TraceCase):
    FORMS = (
        ('-v N', lambda n: (('-v', str(n)), {})),
        ('VQFTPDEBUG=N', lambda n: ((), {'VQFTPDEBUG': str(n)})),
        ('-v ftp=N', lambda n: (('-v', 'ftp=%d' % n), {})),
        ('-v rpc=N', lambda n: (('-v', 'rpc=%d' % n), {})),
        ('-v net=N', lambda n: (('-v', 'net=%d' % n), {})),
        ('-v ssl=N', lambda n: (('-v', 'ssl=%d' % n), {})),
    )

    def secrets(self, env, state):
        """Every credential-like value of ann's logins in this run."""
        password = 'ann-pass'
        digest = hashlib.md5(password.encode()).hexdigest()
        out = {password, digest.upper(), digest}
        out.update(state['users']['ann'].get('tickets', []))
        with open(env.message_log, encoding='ascii') as f:
            for line in f:
                entry = json.loads(line)
                if entry.get('func') not in ('dm-Login', 'dm-Crypto'):
                    continue
                for name, value in entry['vars']:
                    if name in ('data', 'token', 'token2') and isinstance(value, str) and value:
                        out.add(value)
        return {s for s in out if len(s) >= 8}

    def run_once(self, server_args, env_vars, user):
        d = tempfile.mkdtemp(dir=self.base)
        message_log = os.path.join(d, 'messages.log')
        env = FtpEnv(d, base_state(os.path.join(d, 'ws')), server_args=server_args,
                     env=env_vars, sim_args=('--crypto', '--log', message_log), case=self,
                     user=user)
        env.message_log = message_log
        f = ftplib.FTP()
        self.addCleanup(f.close)
        f.connect('127.0.0.1', env.port, timeout=TIMEOUT)
        f.login('ann', 'ann-pass')
        f.retrlines('LIST', lambda line: None)
        f.storbinary('STOR traced.txt', io.BytesIO(b'traced\n'))
        f.quit()
        state = env.stop()
        text = b''
        for path in (env.log_path, env.out_path):
            with open(path, 'rb') as out:
                text += out.read()
        return env, state, text

    def test_no_credential_reaches_the_log_or_the_output(self):
        faults = []
        for user in users():
            for form, make in self.FORMS:
                for level in range(1, 10):
                    cell = '%s, %d, as %s' % (form, level, user or 'the tests\' user')
                    server_args, env_vars = make(level)
                    env, state, text = self.run_once(server_args, env_vars, user)
                    if not state['users']['ann'].get('tickets'):
                        faults.append('%s: no ticket handed over' % cell)
                    for secret in sorted(self.secrets(env, state)):
                        if secret.encode() in text:
                            faults.append('%s: %s shown' % (cell, secret))
        self.assertEqual([], faults, '\n'.join(faults))


if __name__ == '__main__':
    unittest.main()
