"""Queries: "discover", "info", "fstat", "dirs", "print"."""

import time

import filetypes
import messages
from request import Request, resolve_rev
from viewmap import Pattern

VERSION = 'VQDSIM/PY3/2016.2/1'


def cmd_discover(session, msg):
    """Answers nothing: the client learns the server's kind from "protocol"."""
    if not session.config.discover:
        session.message(messages.UNKNOWN_COMMAND)


INFO_LINES = [
    ('userName', 'User name'), ('clientName', 'Client name'),
    ('clientHost', 'Client host'), ('clientRoot', 'Client root'),
    ('clientCwd', 'Current directory'), ('serverAddress', 'Server address'),
    ('serverDate', 'Server date'), ('serverVersion', 'Server version'),
    ('caseHandling', 'Case Handling'), ('unicode', 'Unicode'),
]


def cmd_info(session, msg):
    req = Request(session, msg)
    ws = req.ws
    values = {
        'userName': req.user,
        'clientName': req.client_name if ws else '*unknown*',
        'clientHost': msg.text('host') or '',
        'clientRoot': ws.root if ws else None,
        'clientCwd': req.cwd,
        'serverAddress': session.config.address,
        'serverDate': time.strftime('%Y/%m/%d %H:%M:%S %z', time.localtime()),
        'serverVersion': VERSION,
        'caseHandling': 'insensitive' if session.config.nocase
        else 'sensitive',
        'unicode': 'enabled' if session.config.unicode else None,
    }
    if session.tagged():
        req.record([(k, values[k]) for k, _ in INFO_LINES])
        return
    for key, label in INFO_LINES:
        if values[key] is not None:
            session.message(messages.Msg(1, 0, 6, 300, label + ': %' + key +
                                         '%'), **{key: values[key]})


def change_time(depot, rev):
    c = depot.changes.get(rev.change)
    return c.time if c is not None else rev.time


def fstat_record(req, depot_file, local, with_size=False, with_digest=False):
    depot = req.depot
    pairs = [('depotFile', depot_file)]
    if local is not None:
        pairs += [('clientFile', local), ('isMapped', '')]
    head_rev, head = depot.head(depot_file)
    if head is not None:
        pairs += [('headAction', head.action), ('headType', head.type),
                  ('headTime', change_time(depot, head)),
                  ('headRev', head_rev), ('headChange', head.change),
                  ('headModTime', head.time)]
    ws = req.ws
    if ws is not None and depot_file in ws.have:
        pairs.append(('haveRev', ws.have[depot_file]))
    mine = depot.opened_by(req.client_name, depot_file)
    if mine:
        o = mine[0]
        pairs += [('action', o.action), ('change', o.change),
                  ('type', o.type), ('actionOwner', o.user)]
        if o.rev:
            pairs.append(('workRev', o.rev))
        if o.locked:
            pairs.append(('ourLock', ''))
    others = [o for o in depot.opened_all(depot_file)
              if not depot.same(o.client, req.client_name)]
    if others:
        pairs.append(('otherOpen', len(others)))
        for i, o in enumerate(others):
            pairs += [('otherOpen%d' % i, '%s@%s' % (o.user, o.client)),
                      ('otherAction%d' % i, o.action),
                      ('otherChange%d' % i, o.change)]
        lockers = [o for o in others if o.locked]
        if lockers:
            pairs.append(('otherLock', ''))
            for i, o in enumerate(lockers):
                pairs.append(('otherLock%d' % i, '%s@%s' % (o.user, o.client)))
    if head is not None and head.action not in ('delete', 'move/delete'):
        if with_size:
            pairs.append(('fileSize', len(head.content)))
        if with_digest:
            pairs.append(('digest', head.digest))
    return pairs


def cmd_fstat(session, msg):
    """fstat [-C] [-l] [-Ol] file...: one record per file matched."""
    req = Request(session, msg, value_flags='OTme')
    if not req.args:
        session.message(messages.USAGE, usage='fstat [-C] [-l] files...')
        return
    with_size = '-l' in req.flags or 'l' in req.flags.get('-O', '')
    with_digest = 'l' in req.flags.get('-O', '')
    for arg in req.args:
        path, _ = Request.split_rev(arg)
        found = req.select_or_warn(path)
        for depot_file, local in found or []:
            req.record(fstat_record(req, depot_file, local, with_size,
                                    with_digest))


def _parents(path):
    """The directories above a path, shallowest first (no "//" alone)."""
    parts = path[2:].split('/')
    return ['//' + '/'.join(parts[:n]) for n in range(1, len(parts))]


def cmd_dirs(session, msg):
    """dirs [-C] [-D] dir-pattern...: the depot directories matched (no
    message at all when there are none)."""
    req = Request(session, msg)
    w = req.where()
    only_view = '-C' in req.flags
    with_deleted = '-D' in req.flags
    for arg in req.args:
        kind_pat = req.arg_pattern(Request.split_rev(arg)[0])
        if kind_pat is None:
            continue
        kind, pat = kind_pat
        pattern = Pattern(pat, req.depot.nocase)
        # A directory without wildcards holds only files below it.
        below = None if pattern.has_wildcard or req.depot.nocase else pat.rstrip('/') + '/'
        found = set()
        for depot_file in req.depot.files:
            if below is not None and kind == 'depot' and not depot_file.startswith(below):
                continue
            head_rev, head = req.depot.head(depot_file)
            if head is None:
                continue
            if head.action in ('delete', 'move/delete') and not with_deleted:
                continue
            client = w.to_client(depot_file)
            if client is None and (only_view or kind == 'client'):
                continue
            if below is not None and kind == 'client' and not client.startswith(below):
                continue
            dparents = _parents(depot_file)
            if kind == 'depot':
                found.update(d for d in dparents
                             if pattern.match(d) is not None)
                continue
            cparents = _parents(client)
            dtail = depot_file.split('/')
            ctail = client.split('/')
            for k in range(1, min(len(dparents), len(cparents)) + 1):
                # The k-th directory up is the same directory on both sides
                # only when the names below it agree.
                if dtail[-k:] != ctail[-k:]:
                    break
                if pattern.match(cparents[-k]) is not None:
                    found.add(dparents[-k])
        for d in sorted(found):
            req.record([('dir', d)])


def cmd_print(session, msg):
    """print [-q] file[rev]...: a record, then the content of each file."""
    req = Request(session, msg)
    for arg in req.args:
        path, rev = Request.split_rev(arg)
        found = req.select(path, in_view=False)
        if found is None:
            continue
        printed = 0
        for depot_file, _ in found:
            n = resolve_rev(req.depot, depot_file, rev, req.ws)
            r = req.depot.revision(depot_file, n) if n > 0 else None
            if r is None or r.action in ('delete', 'move/delete'):
                continue
            printed += 1
            if '-q' not in req.flags:
                if session.tagged():
                    req.record([('depotFile', depot_file), ('rev', n),
                                ('change', r.change), ('action', r.action),
                                ('type', r.type), ('time', r.time),
                                ('fileSize', len(r.content))])
                else:
                    session.message(messages.Msg(
                        1, 0, 6, 301, '%depotFile%#%rev% - %action% change '
                        '%change% (%type%)'), depotFile=depot_file, rev=n,
                        action=r.action, change=r.change, type=r.type)
            send_content(session, r)
        if not printed:
            session.message(messages.NO_SUCH_FILES, path=arg)


def send_content(session, rev, chunk=1 << 16):
    func = 'client-OutputText' if filetypes.is_text(rev.type) \
        else 'client-OutputBinary'
    data = rev.content
    for pos in range(0, max(len(data), 1), chunk):
        session.send(func, [('data', data[pos:pos + chunk])])


COMMANDS = {
    'discover': cmd_discover,
    'info': cmd_info,
    'fstat': cmd_fstat,
    'dirs': cmd_dirs,
    'print': cmd_print,
}
