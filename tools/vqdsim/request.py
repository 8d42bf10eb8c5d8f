"""One depot command as the server sees it: who runs it, from which
workspace and directory, with which flags and paths, and how its file
arguments select depot files through the workspace view.

A file argument is in depot syntax ("//depot/a/b"), in workspace syntax
("//<workspace>/a/b") or a local path (absolute, or relative to the
command's "cwd"); a revision may follow it: "#head", "#none", "#have", "#n"
or "@change".  Wildcards are those of views.
"""

import posixpath

import messages
from depot import Workspace
from viewmap import Pattern, ViewMap


class BadArgs(Exception):
    pass


def normal_local(path):
    """A local path without "." and ".." components or doubled '/'; "..."
    (a wildcard) is kept."""
    parts = []
    for comp in path.split('/'):
        if comp == '..':
            if parts and parts[-1] != '':
                parts.pop()
        elif comp != '.':
            parts.append(comp)
    out = '/'.join(parts)
    while '//' in out:
        out = out.replace('//', '/')
    return out or '/'


# Each view's translations of depot paths, kept across requests: a command
# that looks at every depot file translates each once per view, not once
# per request.
_TO_CLIENT = {}


class Where:
    """The mapping of one workspace: depot, workspace and local paths."""

    def __init__(self, depot, ws):
        self.depot = depot
        self.ws = ws
        self.name = ws.name
        # Compared with arguments normalised by normal_local, so normalised
        # the same way: "/ws/ann/." and "/ws/ann/" are "/ws/ann".
        root = normal_local(ws.root).rstrip('/') if ws.root else ''
        self.root = root
        self.nocase = depot.nocase
        self.view = ViewMap(ws.view, depot.nocase)
        self.one_to_one = not depot.nocase and not self.view.has_overlay
        self._to_client = _TO_CLIENT.setdefault((tuple(ws.view), depot.nocase), {})

    def to_client(self, depot_path):
        try:
            return self._to_client[depot_path]
        except KeyError:
            client = self._to_client[depot_path] = self.view.translate(depot_path)
            return client

    def to_depot(self, client_path):
        return self.view.translate(client_path, reverse=True)

    def client_to_local(self, client_path):
        rest = client_path[len('//' + self.name + '/'):]
        return self.root + '/' + rest

    def local_to_client(self, local):
        root = self.root
        fold = (lambda t: t.lower()) if self.nocase else (lambda t: t)
        if root and fold(local) == fold(root):
            return '//%s/' % self.name
        if fold(local).startswith(fold(root) + '/'):
            return '//%s/%s' % (self.name, local[len(root) + 1:])
        return None

    def to_local(self, depot_path):
        c = self.to_client(depot_path)
        return None if c is None else self.client_to_local(c)

    def is_client_syntax(self, path):
        prefix = '//' + self.name + '/'
        if self.nocase:
            return path.lower().startswith(prefix.lower())
        return path.startswith(prefix)


def split_rev(arg):
    """(path, revision or None): the revision starts at the first '#' or
    '@' of the last path component."""
    slash = arg.rfind('/')
    cut = [i for i in (arg.find('#', slash + 1), arg.find('@', slash + 1))
           if i >= 0]
    if not cut:
        return arg, None
    i = min(cut)
    return arg[:i], arg[i:]


def default_workspace(depot, name, user, cwd):
    """The form a workspace that does not exist yet would get."""
    tops = sorted({p[2:].split('/', 1)[0] for p in depot.files} or
                  {'depot'})
    if len(tops) == 1:
        view = ['//%s/... //%s/...' % (tops[0], name)]
    else:
        view = ['//%s/... //%s/%s/...' % (t, name, t) for t in tops]
    return Workspace(name, {'owner': user, 'root': cwd, 'view': view,
                            'description': 'Created by %s.\n' % user})


class Request:
    split_rev = staticmethod(split_rev)

    def __init__(self, session, msg, value_flags=''):
        self.session = session
        self.msg = msg
        self.depot = session.server.depot
        self.config = session.config
        self.user = msg.text('user') or 'nouser'
        self.client_name = msg.text('client') or ''
        self.cwd = msg.text('cwd') or ''
        self.flags, self.args = self.parse_flags(
            [a.decode('utf-8', 'surrogateescape') for a in msg.args()],
            value_flags)
        self._where = None

    @staticmethod
    def parse_flags(words, value_flags):
        """{flag: value} and the other words; `value_flags` names the
        letters that take a value ("-c 5" or "-c5")."""
        flags, rest = {}, []
        i = 0
        while i < len(words):
            w = words[i]
            if w == '--':
                rest += words[i + 1:]
                break
            if not w.startswith('-') or w == '-' or rest:
                rest.append(w)
                i += 1
                continue
            letter = w[1]
            if letter in value_flags:
                if len(w) > 2:
                    flags['-' + letter] = w[2:]
                elif i + 1 < len(words):
                    flags['-' + letter] = words[i + 1]
                    i += 1
                else:
                    raise BadArgs(w)
            else:
                for c in w[1:]:
                    flags['-' + c] = ''
            i += 1
        return flags, rest

    # Output ------------------------------------------------------------

    def message(self, msg, **values):
        self.session.message(msg, **values)

    def record(self, pairs):
        """One tagged record ("client-FstatInfo")."""
        self.session.send('client-FstatInfo',
                          [(n, v) for n, v in pairs if v is not None])

    # Workspace ---------------------------------------------------------

    @property
    def ws(self):
        return self.depot.workspace(self.client_name)

    def where(self):
        """The mapping of the command's workspace (a default one when the
        workspace does not exist)."""
        if self._where is None:
            ws = self.ws or default_workspace(self.depot, self.client_name,
                                              self.user, self.cwd)
            self._where = Where(self.depot, ws)
        return self._where

    def need_workspace(self):
        if self.ws is None:
            self.message(messages.NO_SUCH_CLIENT, client=self.client_name)
            return False
        return True

    def local_abs(self, path):
        if not path.startswith('/'):
            path = posixpath.join(self.cwd or self.where().root or '/', path)
        return normal_local(path)

    def arg_pattern(self, path):
        """('depot' or 'client', pattern text) for a file argument, or
        None (with the message sent) for a local path outside the root."""
        w = self.where()
        if path.startswith('//'):
            return ('client' if w.is_client_syntax(path) else 'depot', path)
        local = self.local_abs(path)
        client = w.local_to_client(local)
        if client is None:
            self.message(messages.NOT_UNDER_ROOT, path=path, root=w.root)
            return None
        return 'client', client

    def candidates(self):
        """Every depot path with revisions, and the paths opened in this
        workspace that have none yet."""
        paths = set(self.depot.files)
        for o in self.depot.opened_by(self.client_name):
            if self.depot.file_revs(o.depot_file)[0] is None:
                paths.add(o.depot_file)
        return sorted(paths)

    def select(self, arg, in_view=True):
        """[(depotFile, localPath or None)] matching one file argument
        (without its revision); None when the argument was refused."""
        kind_pat = self.arg_pattern(arg)
        if kind_pat is None:
            return None
        kind, pat = kind_pat
        pattern = Pattern(pat, self.depot.nocase)
        w = self.where()
        if not pattern.has_wildcard and w.one_to_one:
            return self.select_one(kind, pat, in_view)
        out = []
        for d in self.candidates():
            c = w.to_client(d)
            if kind == 'depot':
                if pattern.match(d) is None:
                    continue
            elif c is None or pattern.match(c) is None:
                continue
            if in_view and c is None:
                continue
            out.append((d, w.client_to_local(c) if c is not None else None))
        return out

    def select_one(self, kind, path, in_view):
        """`select` of a path without wildcards, in a view that maps each
        workspace path from one depot path at most: the depot file it
        names, found without looking at any other."""
        w = self.where()
        d = path if kind == 'depot' else w.to_depot(path)
        if d is None:
            return []
        if self.depot.file_revs(d)[0] is None and \
                not self.depot.opened_by(self.client_name, d):
            return []
        c = w.to_client(d)
        if (kind == 'client' and c != path) or (in_view and c is None):
            return []
        return [(d, w.client_to_local(c) if c is not None else None)]

    def select_or_warn(self, arg, in_view=True):
        """As `select`, sending "no such file(s)" or "not in client view"
        when nothing matches."""
        found = self.select(arg, in_view)
        if found is None:
            return None
        if not found:
            if in_view and self.select(arg, in_view=False):
                self.message(messages.NOT_IN_VIEW, path=arg)
            else:
                self.message(messages.NO_SUCH_FILES, path=arg)
        return found



def resolve_rev(depot, path, rev, ws=None):
    """The revision number `rev` ("#head", "#none", "#have", "#n", "@n" or
    None for the head) names for `path`: 0 for none, -1 when the text is
    not a revision."""
    head, _ = depot.head(path)
    if rev is None or rev in ('#head', '@head'):
        return head
    if rev == '#none':
        return 0
    if rev == '#have':
        return ws.have.get(path, 0) if ws is not None else 0
    if rev.startswith('#') and rev[1:].isdigit():
        return min(int(rev[1:]), head)
    if rev.startswith('@') and rev[1:].isdigit():
        change = int(rev[1:])
        _, revs = depot.file_revs(path)
        best = 0
        for n, r in enumerate(revs or [], 1):
            if r.change <= change:
                best = n
        return best
    return -1
