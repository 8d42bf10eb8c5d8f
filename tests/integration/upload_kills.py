"""Raw FTP clients that die mid-upload, and the cells of kills that the
kill table (test_ftp_upload_kills.py) and the stress script
(tests/stress/upload_kills.py) run against the real vqftpd and the depot
simulator.

A client logs in, starts a STOR (passive or active mode), sends some NOOP
lines on the control connection while the data goes, and kills itself
(SIGKILL) before the last block of the data has been written: whatever its
two connections show the server, the upload was never finished, so the
depot must still hold the file as it was (a new file: nothing)."""

import os
import random
import subprocess
import sys
import tempfile
import threading

from ftp_session_env import FtpEnv, base_state, head, opened, rev

TIMEOUT = 30
BLOCK = 16384
BLOCKS = 16
OLD = 'old\n'

# argv: port, user, file name, passive (1/0), lines to send, blocks to
# send before the kill.
CLIENT = r'''
import os, signal, socket, sys
port, user, name, passive = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "1"
lines, blocks = int(sys.argv[5]), int(sys.argv[6])
c = socket.create_connection(("127.0.0.1", port), timeout=30)
r = c.makefile("rb")
def reply():
    first = r.readline()
    if first[3:4] == b"-":
        while True:
            line = r.readline()
            if not line or (line[:3] == first[:3] and line[3:4] == b" "):
                break
    if not first[:1].isdigit():
        sys.exit("no reply")
    return first
reply()
for line in (b"USER " + user.encode(), b"PASS " + user.encode() + b"-pass", b"TYPE I"):
    c.sendall(line + b"\r\n")
    reply()
store = ("STOR " + name + "\r\n").encode()
if passive:
    c.sendall(b"PASV\r\n")
    text = reply().decode()
    n = text[text.index("(") + 1:text.index(")")].split(",")
    c.sendall(store)
    d = socket.create_connection((".".join(n[:4]), int(n[4]) * 256 + int(n[5])), timeout=30)
else:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    p = listener.getsockname()[1]
    c.sendall(b"PORT 127,0,0,1,%d,%d\r\n" % (p // 256, p % 256))
    reply()
    c.sendall(store)
    d = listener.accept()[0]
if not reply().startswith(b"150"):
    sys.exit("no 150")
block = b"y" * BLOCK_SIZE
for i in range(blocks):
    if lines and i:
        c.sendall(b"NOOP\r\n")
        lines -= 1
    d.sendall(block)
c.sendall(b"NOOP\r\n" * lines)
os.kill(os.getpid(), signal.SIGKILL)
'''.replace('BLOCK_SIZE', str(BLOCK))


def kill_once(port, user, name, passive, lines, rng):
    """One client killed at a random block of its upload (before the last)."""
    blocks = rng.randrange(0, BLOCKS)
    child = subprocess.run(
        [sys.executable, '-c', CLIENT, str(port), user, name, '1' if passive else '0',
         str(lines), str(blocks)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
    if child.returncode != -9:
        raise AssertionError('client %s ended %d: %s' %
                             (name, child.returncode, child.stderr.decode()))


def cell_names(existing, kills, clients):
    prefix = 'old' if existing else 'new'
    return ['%s%d-%d.bin' % (prefix, c, k) for c in range(clients) for k in range(kills)]


def run_cell(workdir, existing, passive, lines, kills, clients=1, seed=None):
    """kills uploads killed per client, clients of them at once (each a
    user of its own), against one vqftpd and simulator of the cell's own.
    Answers the names whose depot file is no longer what it was before the
    upload."""
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix='cell-', dir=workdir)
    state = base_state(os.path.join(tmp, 'ws'))
    names = cell_names(existing, kills, clients)
    for c in range(clients):
        user = 'user%d' % c
        state['users'][user] = {'fullName': user, 'password': user + '-pass'}
        state['clients']['ftp-' + user] = dict(state['clients']['ftp-ann'], owner=user,
                                               root=os.path.join(tmp, 'ws', user),
                                               view=['//depot/... //ftp-%s/...' % user])
    if existing:
        for name in names:
            state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
    env = FtpEnv(tmp, state)
    failures = []
    try:
        def client(c):
            local = random.Random(rng.random())
            for k in range(kills):
                kill_once(env.port, 'user%d' % c, names[c * kills + k], passive, lines,
                          local)

        if clients == 1:
            client(0)
        else:
            threads = [threading.Thread(target=lambda c=c: failures.append(
                _catch(client, c))) for c in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    finally:
        dump = env.stop()
    errors = [f for f in failures if f]
    if errors:
        raise AssertionError(errors[0])
    before = ('add', OLD, 1) if existing else None
    changed = [n for n in names if head(dump, '//depot/' + n) != before]
    if opened(dump):
        changed.append('opened: %r' % opened(dump))
    return changed


def _catch(fn, arg):
    try:
        fn(arg)
    except Exception as e:  # reported by run_cell
        return repr(e)
    return None


CELLS = [(existing, passive, lines)
         for existing in (False, True)
         for passive in (True, False)
         for lines in (0, 1, 100)]


def cell_label(existing, passive, lines):
    return '%s file, %s, %d lines' % ('existing' if existing else 'new',
                                      'passive' if passive else 'active', lines)
