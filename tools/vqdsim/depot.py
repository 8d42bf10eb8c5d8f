"""The depot's state: files and their revisions, users, workspaces, opened
files, changelists and integration records.

The state is loaded from and dumped to a JSON depot file:

  {"users":   {"ann": {"fullName": "Ann", "email": "ann@depot.example",
                       "password": "secret" or null, "tickets": [...]}},
   "clients": {"ws": {"owner": "ann", "root": "/ws", "host": "",
                      "description": "...", "options": "...",
                      "view": ["//depot/... //ws/..."],
                      "have": {"//depot/a": 1}}},
   "files":   {"//depot/a": [{"action": "add", "type": "text",
                              "content": "text" | "base64": "...",
                              "time": 0, "change": 1}, ...]},
   "opened":  [{"depotFile": "//depot/a", "client": "ws", "user": "ann",
                "action": "edit", "change": "default", "type": "text",
                "rev": 1, "locked": false}],
   "changes": {"1": {"status": "submitted", "client": "ws", "user": "ann",
                     "description": "...", "time": 0}},
   "integrations": [{"from": "//depot/a", "fromRev": 1,
                     "to": "//depot/b", "toRev": 1}]}

Revision n of a file is entry n-1 of its list.  Every section may be left
out.  "faults" makes commands fail on purpose: [{"command": "reopen",
"file": "//depot/x" (optional: a depot path or the argument as given),
"error": "text"}, {"command": "revert", "noop": true} or {"command":
"opened", "info": "text"}]: "error" makes the matching command fail with
that text (with "values": {"name": "text"}, a message whose %name% are
those values, as a server's parameters), "noop" lets it run and then puts
the depot state back as it was,
"info" sends that text as an information line before the command runs;
"drop" closes the connection without an answer (as a server that stops);
"output": {"clientFile": "/elsewhere/a"} lets the command run and puts
those values in what it sends (a hostile server's records); "silent"
ends the command at once with nothing sent, as if it had done its work;
"refuse": "login" refuses the command as a server refuses a connection
that has not logged in (the "password invalid or unset" failure);
{"command": "add", "hold": true} holds the matching call before it runs
(outside the depot's lock, so other connections go on) until the line
"release" comes on the simulator's standard input, after it has written
"held add" on its standard output (the socket form only; one call per
entry; with "tell": true it also writes "ran add" once the held call has
run, even for a connection that has gone); "after": N lets the first N
matching calls run as usual, "times": N
makes at most N calls (after those) fail.

A dump adds "size" and "digest" to each revision, writes content that is
not UTF-8 as "base64", and adds "violations" (what clients sent that did not
hold: digests, sizes, addresses; one object per finding), "cryptoResults"
(per "client-Crypto" answer: {"user", "token": "ok" | "bad" | "empty"}),
"checks" (per "client-CheckFile" answer: {"path", "type", "status"}) and
"lastSyncAck" ("confirm" or "decline": the answer to the last "client-Ack"
after a file was written).
"""

import base64
import hashlib
import json
import os
import threading
import time


def md5_hex(data):
    return hashlib.md5(data).hexdigest().upper()


class Revision:
    def __init__(self, action, ftype, content, mtime, change):
        self.action = action
        self.type = ftype
        self.content = content
        self.time = mtime
        self.change = change

    @property
    def digest(self):
        return md5_hex(self.content)

    @classmethod
    def load(cls, obj):
        if 'base64' in obj:
            content = base64.b64decode(obj['base64'])
        else:
            content = obj.get('content', '').encode('utf-8')
        return cls(obj.get('action', 'add'), obj.get('type', 'text'), content,
                   int(obj.get('time', 0)), int(obj.get('change', 0)))

    def dump(self):
        out = {'action': self.action, 'type': self.type, 'time': self.time,
               'change': self.change, 'size': len(self.content),
               'digest': self.digest}
        try:
            out['content'] = self.content.decode('utf-8')
        except UnicodeDecodeError:
            out['base64'] = base64.b64encode(self.content).decode('ascii')
        return out


class User:
    def __init__(self, name, obj):
        self.name = name
        self.full_name = obj.get('fullName', name)
        self.email = obj.get('email', name + '@depot.example')
        self.password = obj.get('password')
        self.tickets = list(obj.get('tickets', []))
        self.update = int(obj.get('update', 0))
        self.access = int(obj.get('access', 0))

    def dump(self):
        return {'fullName': self.full_name, 'email': self.email,
                'password': self.password, 'tickets': self.tickets,
                'update': self.update, 'access': self.access}


class Workspace:
    FIELDS = ('owner', 'host', 'description', 'root', 'options',
              'submitOptions', 'lineEnd')
    DEFAULT_OPTIONS = ('noallwrite noclobber nocompress unlocked nomodtime '
                       'normdir')

    def __init__(self, name, obj):
        self.name = name
        self.owner = obj.get('owner', '')
        self.host = obj.get('host', '')
        self.description = obj.get('description', 'Created by %s.\n' %
                                   self.owner)
        self.root = obj.get('root', '')
        self.options = obj.get('options', self.DEFAULT_OPTIONS)
        self.submit_options = obj.get('submitOptions', 'submitunchanged')
        self.line_end = obj.get('lineEnd', 'local')
        self.view = list(obj.get('view', []))
        self.have = dict(obj.get('have', {}))
        self.update = int(obj.get('update', 0))
        self.access = int(obj.get('access', 0))

    def dump(self):
        return {'owner': self.owner, 'host': self.host,
                'description': self.description, 'root': self.root,
                'options': self.options, 'submitOptions': self.submit_options,
                'lineEnd': self.line_end, 'view': self.view,
                'have': self.have, 'update': self.update,
                'access': self.access}


class Opened:
    def __init__(self, obj):
        self.depot_file = obj['depotFile']
        self.client = obj['client']
        self.user = obj.get('user', '')
        self.action = obj.get('action', 'edit')
        change = obj.get('change', 'default')
        self.change = 'default' if change == 'default' else int(change)
        self.type = obj.get('type', 'text')
        self.rev = int(obj.get('rev', 0))
        self.locked = bool(obj.get('locked', False))
        # The integration source {"from": path, "rev": n}; "resolve" holds
        # it while the file still needs resolving.
        self.integ = obj.get('integFrom')
        self.resolve = obj.get('resolve')

    def dump(self):
        out = {'depotFile': self.depot_file, 'client': self.client,
               'user': self.user, 'action': self.action,
               'change': self.change, 'type': self.type, 'rev': self.rev,
               'locked': self.locked}
        if self.integ is not None:
            out['integFrom'] = self.integ
        if self.resolve is not None:
            out['resolve'] = self.resolve
        return out


class Change:
    def __init__(self, number, obj):
        self.number = number
        self.status = obj.get('status', 'pending')
        self.client = obj.get('client', '')
        self.user = obj.get('user', '')
        self.description = obj.get('description', '')
        self.time = int(obj.get('time', 0))

    def dump(self):
        return {'status': self.status, 'client': self.client,
                'user': self.user, 'description': self.description,
                'time': self.time}


class Depot:
    """All state, guarded by `lock` (one command runs at a time)."""

    def __init__(self, obj=None, nocase=False):
        self.lock = threading.RLock()
        self.nocase = nocase
        self.load(obj or {})

    def load(self, obj):
        """Replaces the whole state by that of a JSON object."""
        self.users = {n: User(n, u) for n, u in obj.get('users', {}).items()}
        self.clients = {n: Workspace(n, w)
                        for n, w in obj.get('clients', {}).items()}
        self.files = {p: [Revision.load(r) for r in revs]
                      for p, revs in obj.get('files', {}).items()}
        self.opened = [Opened(o) for o in obj.get('opened', [])]
        self.changes = {int(n): Change(int(n), c)
                        for n, c in obj.get('changes', {}).items()}
        self.integrations = list(obj.get('integrations', []))
        self.violations = list(obj.get('violations', []))
        self.faults = list(obj.get('faults', []))
        self.crypto_results = list(obj.get('cryptoResults', []))
        self.checks = list(obj.get('checks', []))
        self.last_sync_ack = obj.get('lastSyncAck')
        top = max([0] + list(self.changes) +
                  [r.change for revs in self.files.values() for r in revs])
        self.next_change = max(int(obj.get('nextChange', 0)), top + 1)

    @classmethod
    def from_file(cls, path, nocase=False):
        if not path:
            return cls(None, nocase)
        with open(path, encoding='utf-8') as f:
            return cls(json.load(f), nocase)

    def to_json(self):
        with self.lock:
            return {
                'nextChange': self.next_change,
                'users': {n: u.dump() for n, u in sorted(self.users.items())},
                'clients': {n: w.dump()
                            for n, w in sorted(self.clients.items())},
                'files': {p: [r.dump() for r in revs]
                          for p, revs in sorted(self.files.items())},
                'opened': [o.dump() for o in self.opened],
                'changes': {str(n): c.dump()
                            for n, c in sorted(self.changes.items())},
                'integrations': self.integrations,
                'violations': self.violations,
                'faults': self.faults,
                'cryptoResults': self.crypto_results,
                'checks': self.checks,
                'lastSyncAck': self.last_sync_ack,
            }

    def dump(self, path):
        """Writes the state to `path` in one step (temporary and rename).
        One dump at a time: the one asked for by a signal can meet the one
        at the end, and both write the same temporary file."""
        with self.lock:
            data = json.dumps(self.to_json(), indent=1, sort_keys=False)
            tmp = '%s.%d.tmp' % (path, os.getpid())
            with open(tmp, 'w', encoding='utf-8') as f:
                f.write(data + '\n')
            os.replace(tmp, path)

    # Names -------------------------------------------------------------

    def same(self, a, b):
        return a.lower() == b.lower() if self.nocase else a == b

    def find_key(self, table, name):
        """The key of `table` that names `name` under the case rule."""
        if name in table:
            return name
        if self.nocase:
            for key in table:
                if key.lower() == name.lower():
                    return key
        return None

    def user(self, name):
        key = self.find_key(self.users, name)
        return self.users[key] if key is not None else None

    def workspace(self, name):
        key = self.find_key(self.clients, name)
        return self.clients[key] if key is not None else None

    def file_revs(self, path):
        key = self.find_key(self.files, path)
        return (key, self.files[key]) if key is not None else (None, None)

    # Files -------------------------------------------------------------

    def head(self, path):
        """The head revision number and record, or (0, None)."""
        _, revs = self.file_revs(path)
        if not revs:
            return 0, None
        return len(revs), revs[-1]

    def revision(self, path, rev):
        _, revs = self.file_revs(path)
        if not revs or rev < 1 or rev > len(revs):
            return None
        return revs[rev - 1]

    def add_revision(self, path, action, ftype, content, mtime, change):
        key = self.find_key(self.files, path) or path
        revs = self.files.setdefault(key, [])
        revs.append(Revision(action, ftype, content, mtime, change))
        return len(revs)

    def opened_by(self, client, path=None):
        return [o for o in self.opened if self.same(o.client, client) and
                (path is None or self.same(o.depot_file, path))]

    def opened_all(self, path):
        return [o for o in self.opened if self.same(o.depot_file, path)]

    def new_change(self, client, user, description, status='pending'):
        n = self.next_change
        self.next_change += 1
        self.changes[n] = Change(n, {'status': status, 'client': client,
                                     'user': user,
                                     'description': description,
                                     'time': int(time.time())})
        return self.changes[n]

    def violation(self, **what):
        self.violations.append(what)
