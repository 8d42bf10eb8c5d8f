"""Raw FTP clients that die mid-upload, and the cells of kills that the
kill table (test_ftp_upload_kills.py), the unprivileged tests
(test_ftp_unprivileged.py) and the stress script
(tests/stress/upload_kills.py) run against the real vqftpd and the depot
simulator: one-process cells (below) and the inetd form's two-process
cells (TWO_PROCESS_CELLS).

A client logs in, starts a STOR (passive or active mode), sends some NOOP
lines on the control connection while the data goes, and kills itself
(SIGKILL) before the last block of the data has been written: whatever its
two connections show the server, the upload was never finished, so the
depot must still hold the file as it was (a new file: nothing)."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import threading

from ftp_session_env import (FtpEnv, base_state, child_pids, head, opened, rev, spawn,
                             start_socket_activated, wait_for)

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


def run_cell(workdir, existing, passive, lines, kills, clients=1, seed=None, user=None):
    """kills uploads killed per client, clients of them at once (each a
    user of its own), against one vqftpd and simulator of the cell's own,
    the server run as user when one is given. Answers the names whose depot
    file is no longer what it was before the upload."""
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix='cell-', dir=workdir)
    state = base_state(os.path.join(tmp, 'ws'))
    names = cell_names(existing, kills, clients)
    for c in range(clients):
        who = 'user%d' % c
        state['users'][who] = {'fullName': who, 'password': who + '-pass'}
        state['clients']['ftp-' + who] = dict(state['clients']['ftp-ann'], owner=who,
                                              root=os.path.join(tmp, 'ws', who),
                                              view=['//depot/... //ftp-%s/...' % who])
    if existing:
        for name in names:
            state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
    env = FtpEnv(tmp, state, user=user)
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


# Two connections of one user in the inetd form (a vqftpd -i process each):
# both start a STOR; one of the four processes, a client or a server
# process of either connection, is killed mid-upload; the other connection
# finishes its upload and quits. The killed upload must leave the depot
# file as it was, and the finished one, told 226, must be a revision.

# argv: port, user, file name, blocks to send before saying so. Prints
# "sending <its control connection's port>" once those blocks are sent,
# then waits for a line on its standard input: it then sends the rest,
# prints the STOR's reply and quits.
TWO_CLIENT = r'''
import socket, sys
port, user, name, blocks = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
c = socket.create_connection(("127.0.0.1", port), timeout=60)
r = c.makefile("rb")
def reply():
    first = r.readline()
    if first[3:4] == b"-":
        while True:
            line = r.readline()
            if not line or (line[:3] == first[:3] and line[3:4] == b" "):
                break
    return first.decode(errors="replace").strip()
reply()
for line in (b"USER " + user.encode(), b"PASS " + user.encode() + b"-pass", b"TYPE I"):
    c.sendall(line + b"\r\n")
    reply()
c.sendall(b"PASV\r\n")
text = reply()
n = text[text.index("(") + 1:text.index(")")].split(",")
c.sendall(("STOR " + name + "\r\n").encode())
d = socket.create_connection((".".join(n[:4]), int(n[4]) * 256 + int(n[5])), timeout=60)
first = reply()
if not first.startswith("150"):
    print("refused " + first, flush=True)
    sys.exit(0)
block = (name.encode() + b"\n") * (BLOCK_SIZE // (len(name) + 1))
for i in range(blocks):
    d.sendall(block)
print("sending %d" % c.getsockname()[1], flush=True)
sys.stdin.readline()
for i in range(blocks, BLOCK_COUNT):
    d.sendall(block)
d.close()
print("reply " + reply(), flush=True)
c.sendall(b"QUIT\r\n")
reply()
'''.replace('BLOCK_SIZE', str(BLOCK)).replace('BLOCK_COUNT', str(BLOCKS))


def two_process_content(name):
    """What TWO_CLIENT sends for name, whole."""
    line = (name + '\n').encode()
    return line * (BLOCK // len(line)) * BLOCKS


def serving_process(activator, server_port, client_port):
    """The vqftpd -i process whose connection is the client's control
    connection, or None."""
    inode = None
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            words = line.split()
            if (int(words[1].split(':')[1], 16) == server_port and
                    int(words[2].split(':')[1], 16) == client_port):
                inode = words[9]
    for child in child_pids(activator.pid):
        try:
            fds = os.listdir('/proc/%s/fd' % child)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink('/proc/%s/fd/%s' % (child, fd)) == 'socket:[%s]' % inode:
                    return int(child)
            except OSError:
                pass
    return None


class TwoClient:
    """A TWO_CLIENT process, once it has said that it is sending."""

    def __init__(self, port, user, name, blocks):
        self.proc = spawn([sys.executable, '-c', TWO_CLIENT, str(port), user, name,
                           str(blocks)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        self.said = self.proc.stdout.readline().decode().split()
        self.port = int(self.said[1]) if self.said[:1] == ['sending'] else None

    def finish(self):
        """Lets it send the rest: the STOR's reply ('' when none came)."""
        try:
            self.proc.stdin.write(b'go\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        out = self.proc.stdout.read().decode()
        self.close()
        for line in out.splitlines():
            if line.startswith('reply '):
                return line[6:]
        return ''

    def close(self):
        self.proc.kill()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


# (the killed process: 'client' or 'server'; whose: 0 the connection that
#  started first, 1 the other; existing: the uploads are edits)
TWO_PROCESS_CELLS = [(what, whose, existing)
                     for existing in (False, True)
                     for what in ('client', 'server')
                     for whose in (0, 1)]


def two_process_label(what, whose, existing):
    return 'inetd, %s of the %s connection killed, %s' % (
        what, 'first' if whose == 0 else 'second', 'edits' if existing else 'new files')


def run_two_process_cell(workdir, what, whose, existing, kills, seed=None, user=None):
    """kills rounds of the cell against one simulator and one inetd
    activator of the cell's own (the servers run as user when one is
    given). Answers (partial revisions, uploads told 226 lost, finished
    uploads refused or failed, rounds in which the killed connection did
    not reach its data), each a list of names."""
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix='cell-', dir=workdir)
    state = base_state(os.path.join(tmp, 'ws'))
    prefix = 'old' if existing else 'new'
    rounds = [('%s%d-a.bin' % (prefix, k), '%s%d-b.bin' % (prefix, k)) for k in range(kills)]
    if existing:
        for pair in rounds:
            for name in pair:
                state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
    env = FtpEnv(tmp, state, user=user)
    killed, finished, refused, missed = [], {}, [], []
    try:
        activator, port = start_socket_activated(env.env, env.sim_port, tmp,
                                                 os.path.join(tmp, 'inetd.log'),
                                                 backlog=16, user=user, program=env.program)
        try:
            for pair in rounds:
                clients = [TwoClient(port, 'ann', name, rng.randrange(1, BLOCKS))
                           for name in pair]
                victim, other = clients[whose], clients[1 - whose]
                if victim.port is None or other.port is None:
                    missed.append(pair[whose])
                if what == 'server' and victim.port is not None:
                    pid = serving_process(activator, port, victim.port)
                    if pid is None:
                        missed.append(pair[whose])
                    else:
                        os.kill(pid, signal.SIGKILL)
                victim.close()
                killed.append(pair[whose])
                if other.port is None:
                    refused.append('%s: %s' % (pair[1 - whose], ' '.join(other.said)))
                    other.close()
                    continue
                reply = other.finish()
                if reply.startswith('226'):
                    finished[pair[1 - whose]] = True
                else:
                    refused.append('%s: %s' % (pair[1 - whose], reply))
            # A last session's login undoes what a killed server left.
            last = TwoClient(port, 'ann', 'last.bin', 1)
            last.finish()
            wait_for(lambda: not child_pids(activator.pid), 'the sessions\' end')
        finally:
            activator.kill()
    finally:
        dump = env.stop()
    before = ('add', OLD, 1) if existing else None
    partial = [n for n in killed if head(dump, '//depot/' + n) != before]
    lost = [n for n in finished
            if (head(dump, '//depot/' + n) or (None, None))[1] != two_process_content(n).decode()]
    left = opened(dump)
    if left:
        partial.append('opened: %r' % left)
    return partial, lost, refused, missed
