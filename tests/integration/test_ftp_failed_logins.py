"""A failed login tells nothing of why it failed: an unknown user, a wrong
password and a user without a password (which this server refuses) all get
the same reply, byte for byte, from the real vqftpd in front of the depot
simulator, as read off the wire, by ftplib and by curl. The log keeps the
cause beside the user and the client's address, and holds no password. A
depot that cannot be reached, or whose TLS key is not trusted, is no failed
login: 421."""

import ftplib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from ftp_session_env import FtpEnv, TIMEOUT, base_state

CURL = shutil.which('curl')
OPENSSL = shutil.which('openssl')
DEPOT_AWAY = b'421 Depot server not available; try again later.\r\n'
# Every refused password's reply, whatever the cause.
REFUSED = b'530-Not logged in.\r\n530 Invalid username or password.\r\n'

# (user, password, what the log gives as the cause). The passwords are
# unlike anything else in the log, so that any trace of one is found.
ATTEMPTS = [
    ('nosuchuser', 'guess-Secret-1', 'has no password'),
    ('ann', 'wrong-Secret-2', 'Password invalid.'),
    ('nopw', 'any-Secret-3', 'has no password'),
]
# A depot that checks passwords says an unknown user is unknown.
CHECKED_ATTEMPTS = [
    ('nosuchuser', 'guess-Secret-4', "User nosuchuser doesn't exist."),
    ('ann', 'wrong-Secret-5', 'Password invalid.'),
]


def key_fingerprint(cert):
    """The fingerprint of a certificate's key as an operator prints it with
    openssl: the SHA-1 of the public key's DER form, in upper-case hex
    pairs joined by colons."""
    pipeline = ('"$0" x509 -in "$1" -pubkey -noout | "$0" pkey -pubin -outform der | '
                '"$0" dgst -sha1 -c')
    out = subprocess.run(['sh', '-c', pipeline, OPENSSL, cert], check=True,
                         capture_output=True, text=True).stdout
    return out.split('= ', 1)[1].strip().upper()


def read_reply(sock):
    """The bytes of one whole reply (up to its last line's CRLF)."""
    data = b''
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
        lines = data.split(b'\r\n')
        # Complete once a line of three digits and a blank closes it.
        if any(re.match(rb'^\d{3} ', line) for line in lines[:-1]):
            return data


def wire_reply(port, user, password, closed=False):
    """The server's exact reply to PASS, on a connection of its own (closed:
    and nothing after it, up to the session's end)."""
    with socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT) as s:
        read_reply(s)
        s.sendall(b'USER %s\r\n' % user.encode())
        assert read_reply(s).startswith(b'331 ')
        s.sendall(b'PASS %s\r\n' % password.encode())
        reply = read_reply(s)
        if closed:
            assert s.recv(4096) == b''
        return reply


def ftplib_reply(port, user, password):
    f = ftplib.FTP()
    f.connect('127.0.0.1', port, timeout=TIMEOUT)
    try:
        f.login(user, password)
        return 'logged in'
    except ftplib.all_errors as refused:
        return '%s: %s' % (type(refused).__name__, refused)
    finally:
        f.close()


def curl_reply(port, user, password):
    """curl's exit status and the server lines it shows after its PASS."""
    p = subprocess.run(
        [CURL, '-sS', '-v', '--max-time', str(TIMEOUT),
         'ftp://%s:%s@127.0.0.1:%d/' % (user, password, port)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT * 2)
    lines = p.stderr.decode(errors='replace').splitlines()
    after = [i for i, line in enumerate(lines) if line.startswith('> PASS')]
    said = [line for line in lines[after[0] + 1:] if line.startswith('< ')] if after else []
    return p.returncode, tuple(said)


def log_entries(text):
    """The log's entries: a heading line and the lines indented below it."""
    entries = []
    for line in text.splitlines():
        if line.startswith('\t') and entries:
            entries[-1] += '\n' + line
        else:
            entries.append(line)
    return entries


class FailedLogins(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self, name, sim_args=()):
        top = os.path.join(self.dir, name)
        os.makedirs(top)
        env = FtpEnv(top, base_state(os.path.join(top, 'ws')), sim_args=sim_args,
                     server_args=('-v', 'ftp=3'), case=self)
        return env

    def check_alike(self, env, attempts):
        # Each client's view its own subtest: every one is reported.
        with self.subTest('on the wire'):
            wire = {user: wire_reply(env.port, user, password)
                    for user, password, _ in attempts}
            self.assertEqual({REFUSED}, set(wire.values()), wire)
        with self.subTest('ftplib'):
            by_ftplib = {user: ftplib_reply(env.port, user, password)
                         for user, password, _ in attempts}
            self.assertEqual({'error_perm: ' + REFUSED.decode().replace('\r\n', '\n').strip()},
                             set(by_ftplib.values()), by_ftplib)
        if CURL:
            with self.subTest('curl'):
                by_curl = {user: curl_reply(env.port, user, password)
                           for user, password, _ in attempts}
                # 67: curl's "login denied".
                self.assertEqual({(67, ('< 530-Not logged in.',
                                        '< 530 Invalid username or password.'))},
                                 set(by_curl.values()), by_curl)

    def check_log(self, env, attempts):
        env.stop_server()
        log = env.server_text()
        entries = log_entries(log)
        tries = 3 if CURL else 2
        for user, password, cause in attempts:
            with self.subTest('the log', user=user):
                self.assertNotIn(password, log)
                named = [e for e in entries
                         if 'Login attempt for %s from 127.0.0.1 failed.' % user in e]
                self.assertEqual(tries, len(named), '%s:\n%s' % (user, log))
                for entry in named:
                    self.assertIn(cause, entry)

    def test_every_failed_login_gets_the_same_reply(self):
        env = self.start('plain')
        self.check_alike(env, ATTEMPTS)
        self.check_log(env, ATTEMPTS)

    def test_a_depot_that_checks_passwords_gives_the_same_reply_too(self):
        env = self.start('checked', ('--check-passwords',))
        self.check_alike(env, CHECKED_ATTEMPTS)
        self.check_log(env, CHECKED_ATTEMPTS)

    def test_an_unreachable_depot_is_no_failed_login(self):
        env = self.start('away')
        env.stop_sim()
        self.assertEqual(DEPOT_AWAY, wire_reply(env.port, 'ann', 'ann-pass'))

    @unittest.skipIf(OPENSSL is None, 'openssl is not installed')
    def test_a_depot_whose_key_is_not_trusted_is_no_failed_login(self):
        top = os.path.join(self.dir, 'tls')
        os.makedirs(top)
        key, cert = os.path.join(top, 'depot.key'), os.path.join(top, 'depot.crt')
        subprocess.run([OPENSSL, 'req', '-x509', '-newkey', 'rsa:2048', '-nodes',
                        '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=depot.example'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # No trust file: the depot's key is one the server has never trusted.
        env = FtpEnv(top, base_state(os.path.join(top, 'ws')), server_args=('-v', 'ftp=3'),
                     sim_args=('--cert', cert, '--key', key), depot_scheme='ssl:', case=self)
        # The server's fault, not the user's: not told as a refused password.
        # The session has logged its failure by the time its connection closes.
        self.assertEqual(DEPOT_AWAY, wire_reply(env.port, 'ann', 'ann-pass', closed=True))
        log = env.server_text()
        self.assertIn("The authenticity of '127.0.0.1:%d' can't be established" % env.sim_port,
                      log)
        self.assertIn('Login of ann from 127.0.0.1 failed: the connection to the depot server '
                      'failed.', log)
        # The log says what trusts the key with this program (no client
        # command of another); done, the next login gets in, no restart.
        self.assertNotIn("'vq trust'", log)
        told = re.search(r"To trust the depot server's key, put the line '([^']+)' in the "
                         r"trust file (\S+) \(the VQTRUST setting", log)
        self.assertTrue(told, log)
        line, trust_file = told.groups()
        self.assertEqual(env.env['VQTRUST'], trust_file)
        self.assertTrue(line.startswith('127.0.0.1:%d=**++**:' % env.sim_port), line)
        # The fingerprint to check is the one openssl prints for the key.
        self.assertEqual(key_fingerprint(cert), line.split('=**++**:', 1)[1])
        with open(trust_file, 'w') as f:
            f.write(line + '\n')
        self.assertEqual('logged in', ftplib_reply(env.port, 'ann', 'ann-pass'))
        env.stop_server()
        log = env.server_text()
        self.assertNotIn('Login attempt for ann', log)
        self.assertNotIn('ann-pass', log)

if __name__ == '__main__':
    unittest.main()
