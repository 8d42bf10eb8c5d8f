"""The FTP session under test: the depot simulator and the test-only FTP
server (FtpService against the simulator) in processes of their own, with
the simulator's dump read back after the sessions have ended."""

import json
import os
import subprocess
import sys

SOURCE = os.environ.get('VQ_SOURCE_DIR',
                        os.path.join(os.path.dirname(__file__), '..', '..'))
BINARY = os.environ.get('VQ_BINARY_DIR', os.path.join(SOURCE, 'build'))
SIM = os.path.join(SOURCE, 'tools', 'vqdsim', 'vqdsim.py')
SERVER = os.path.join(BINARY, 'tests', 'ftpd', 'sessionserver',
                      'ftp_session_server')

WS_OPTIONS = 'noallwrite clobber nocompress unlocked nomodtime normdir'


def rev(content, action='add', ftype='text', change=1):
    return {'action': action, 'type': ftype, 'content': content,
            'time': 1700000000, 'change': change}


def base_state(root):
    """ann (password ann-pass) and bob (bob-pass) with their workspaces
    below root, and a small web site in the depot."""
    return {
        'users': {
            'ann': {'fullName': 'Ann Example', 'email': 'ann@depot.example',
                    'password': 'ann-pass'},
            'bob': {'fullName': 'Bob Example', 'email': 'bob@depot.example',
                    'password': 'bob-pass'},
            'nopw': {'fullName': 'No Password', 'password': None},
        },
        'clients': {
            name: {'owner': user, 'root': os.path.join(root, user),
                   'options': WS_OPTIONS,
                   'view': ['//depot/... //%s/...' % name]}
            for name, user in (('ftp-ann', 'ann'), ('ftp-bob', 'bob'),
                               ('ftp-nopw', 'nopw'))
        },
        'files': {
            '//depot/web/index.html': [rev('<p>index</p>\n')],
            '//depot/web/about.html': [rev('<p>about</p>\n')],
            '//depot/web/css/site.css': [rev('p {}\n')],
            '//depot/docs/guide.txt': [rev('guide\n')],
            '//depot/readme.txt': [rev('hello\n')],
        },
    }


class FtpEnv:
    """One simulator and one FTP server; stop() ends both and returns the
    depot's state."""

    def __init__(self, tmp, state, server_args=(), sim_args=(), env=None):
        self.tmp = tmp
        self.root = os.path.join(tmp, 'ws')
        os.makedirs(self.root, exist_ok=True)
        depot = os.path.join(tmp, 'depot.json')
        with open(depot, 'w', encoding='utf-8') as f:
            json.dump(state, f)
        self.dump_path = os.path.join(tmp, 'dump.json')
        self.command_log = os.path.join(tmp, 'commands.log')
        self.sim = subprocess.Popen(
            [sys.executable, SIM, '--listen', '127.0.0.1:0', '--depot', depot,
             '--dump', self.dump_path, '--command-log', self.command_log] +
            list(sim_args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        line = self.sim.stdout.readline()
        if not line:
            raise RuntimeError(self.sim.stderr.read().decode())
        self.sim_port = int(line)
        self.env = dict(os.environ)
        for name in ('VQPORT', 'VQUSER', 'VQCLIENT', 'VQPASSWD', 'VQCONFIG',
                     'VQENVIRO', 'VQCHARSET', 'VQFTPROOTBASE',
                     'VQFTPALLOWNOPASSWORD', 'VQFTPMAXSESSIONS',
                     'VQFTPMAXPERADDR'):
            self.env.pop(name, None)
        self.env.update({
            'VQ_REGISTRY_USER': os.path.join(tmp, 'reg-user'),
            'VQ_REGISTRY_MACHINE': os.path.join(tmp, 'reg-machine'),
            'VQTRUST': os.path.join(tmp, 'trust.txt'),
            'VQTICKETS': os.path.join(tmp, 'tickets.txt'),
            'TMPDIR': tmp, 'TEMP': tmp, 'HOME': tmp,
        })
        self.env.update(env or {})
        self.server_log = open(os.path.join(tmp, 'server.log'), 'wb')
        self.server = subprocess.Popen(
            [SERVER, '-p', '127.0.0.1:%d' % self.sim_port, '-D', '0'] +
            list(server_args),
            cwd=tmp, env=self.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.server_log)
        line = self.server.stdout.readline().decode()
        if not line.startswith('port '):
            raise RuntimeError('server did not start: ' + line)
        self.port = int(line.split()[1])
        self.ended = 0
        self.output = []

    def url(self, user='ann', password='ann-pass', path='/'):
        return 'ftp://%s:%s@127.0.0.1:%d%s' % (user, password, self.port,
                                              path)

    def wait_sessions(self, count):
        """Waits until count sessions in all have ended (their
        end-of-session work done)."""
        while self.ended < count:
            line = self.server.stdout.readline().decode()
            if not line:
                raise RuntimeError('server ended')
            if line.strip() == 'session ended':
                self.ended += 1
            else:
                self.output.append(line)

    def commands(self):
        out = []
        if os.path.exists(self.command_log):
            with open(self.command_log, encoding='utf-8') as f:
                for line in f:
                    entry = json.loads(line)
                    if 'command' in entry:
                        out.append(entry)
        return out

    def server_text(self):
        self.server_log.flush()
        with open(os.path.join(self.tmp, 'server.log'), 'rb') as f:
            return f.read().decode(errors='replace')

    def stop(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            self.server.wait(timeout=30)
        self.server.stdout.close()
        self.server_log.close()
        if self.sim.poll() is None:
            self.sim.stdin.close()
            self.sim.wait(timeout=30)
        self.sim.stdout.close()
        self.sim.stderr.close()
        if os.path.exists(self.dump_path):
            with open(self.dump_path, encoding='utf-8') as f:
                return json.load(f)
        return None


def head(state, depot_file):
    """(head action, content) of a depot file in a dump, or None."""
    revs = state['files'].get(depot_file)
    if not revs:
        return None
    last = revs[-1]
    content = last.get('content')
    if content is None and 'base64' in last:
        import base64
        content = base64.b64decode(last['base64']).decode('latin-1')
    return last['action'], content, len(revs)


def opened(state):
    return state.get('opened', [])
