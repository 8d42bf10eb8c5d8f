"""Integration and moves: "integ", "resolve", "move"."""

import filetypes
import messages
from cmd_files import (call_with_barrier, is_deleted, open_file,
                       opened_matching, write_file)
from request import Request, resolve_rev
from viewmap import Pattern


def integrated(depot, src, src_rev, dst):
    """Whether src#src_rev has reached dst already (or came from it)."""
    for rec in depot.integrations:
        if depot.same(rec['from'], src) and depot.same(rec['to'], dst) and \
                rec['fromRev'] >= src_rev:
            return True
        if depot.same(rec['from'], dst) and depot.same(rec['to'], src) and \
                rec['toRev'] == src_rev:
            return True
    return False


def integ_pairs(req, from_arg, to_arg):
    """[(source depot path, target depot path)] of an integration; the
    target follows the source's wildcards."""
    w = req.where()
    from_path, _ = Request.split_rev(from_arg)
    src_kp = req.arg_pattern(from_path)
    dst_kp = req.arg_pattern(Request.split_rev(to_arg)[0])
    if src_kp is None or dst_kp is None:
        return []
    src_pat = Pattern(src_kp[1], req.depot.nocase)
    dst_pat = Pattern(dst_kp[1], req.depot.nocase)
    out = []
    for d, _ in req.select(from_path, in_view=False) or []:
        name = d if src_kp[0] == 'depot' else w.to_client(d)
        bindings = src_pat.match(name) if name else None
        if bindings is None:
            continue
        target = dst_pat.expand(bindings)
        if dst_kp[0] == 'client':
            target = w.to_depot(target)
        if target is not None:
            out.append((d, req.depot.find_key(req.depot.files, target) or
                        target))
    return out


def cmd_integ(session, msg):
    """integ [-d] [-f] from to: opens the target for branch (new or deleted
    at head; "-d" or "-f" for a deleted one) or for integrate (then it needs
    resolving); "all revision(s) already integrated" when nothing is new."""
    req = Request(session, msg, value_flags='cbs')
    if not req.need_workspace():
        return
    if len(req.args) != 2:
        session.message(messages.USAGE, usage='integ [-d -f] from to')
        return
    ws = req.ws
    w = req.where()
    depot = req.depot
    pairs = integ_pairs(req, req.args[0], req.args[1])
    if not pairs:
        session.message(messages.NO_SOURCE, fromFile=req.args[0])
        return
    from_rev = Request.split_rev(req.args[0])[1]
    for src, dst in pairs:
        src_rev = resolve_rev(depot, src, from_rev)
        r = depot.revision(src, src_rev) if src_rev > 0 else None
        if is_deleted(r):
            session.message(messages.NO_SOURCE, fromFile=src)
            continue
        dst_local = w.to_local(dst)
        if dst_local is None:
            session.message(messages.NOT_IN_VIEW, path=dst)
            continue
        mine = depot.opened_by(ws.name, dst)
        if mine:
            session.message(messages.ALREADY_OPENED, depotFile=dst,
                            action=mine[0].action)
            continue
        if integrated(depot, src, src_rev, dst) and '-f' not in req.flags:
            session.message(messages.ALREADY_INTEGRATED, toFile=dst)
            continue
        head_rev, head = depot.head(dst)
        source = {'from': src, 'rev': src_rev}
        if is_deleted(head):
            if head is not None and not ('-d' in req.flags or
                                         '-f' in req.flags):
                session.message(messages.NEEDS_D, toFile=dst)
                continue
            if not write_file(session, req, src, dst_local, src_rev):
                session.message(messages.ADD_REFUSED, depotFile=dst)
                continue
            o = open_file(req, dst, 'branch', r.type, 0, 'default')
            o.integ = source
            how = 'branch/sync'
        else:
            have = ws.have.get(dst, 0)
            if not have:
                if not write_file(session, req, dst, dst_local, head_rev):
                    session.message(messages.ADD_REFUSED, depotFile=dst)
                    continue
                ws.have[dst] = have = head_rev
            o = open_file(req, dst, 'integrate', head.type, have, 'default')
            o.integ = source
            o.resolve = dict(source)
            how = 'integrate'
        session.message(messages.INTEGRATED, toFile=dst, toRev=head_rev + 1
                        if how == 'branch/sync' else have, how=how,
                        fromFile=src, fromRev=src_rev)


def cmd_resolve(session, msg):
    """resolve -ay | -at | -am [file...]: settles integrated files; "-at"
    writes the source's content into the workspace."""
    req = Request(session, msg)
    if not req.need_workspace():
        return
    pending = [(o, local) for o, local in opened_matching(req, req.args)
               if o.resolve is not None]
    if not pending:
        session.message(messages.NO_RESOLVE,
                        path=' '.join(req.args) or '//%s/...' % req.ws.name)
        return
    for o, local in pending:
        if '-t' in req.flags:     # "-at": accept theirs
            write_file(session, req, o.resolve['from'], local,
                       o.resolve['rev'], writable=True)
        o.resolve = None
        session.message(messages.RESOLVED, localPath=local)


def cmd_move(session, msg):
    """move from to: moves a file opened for edit or add
    ("client-MoveFile"); the old name is opened for move/delete."""
    req = Request(session, msg, value_flags='ct')
    if not req.need_workspace():
        return
    if len(req.args) != 2:
        session.message(messages.USAGE, usage='move from to')
        return
    w = req.where()
    src = opened_matching(req, req.args[:1])
    if not src:
        return
    o, src_local = src[0]
    if o.action not in ('edit', 'add'):
        session.message(messages.MOVE_NEEDS_OPEN, depotFile=o.depot_file)
        return
    kind_pat = req.arg_pattern(req.args[1])
    if kind_pat is None:
        return
    kind, path = kind_pat
    dst = w.to_depot(path) if kind == 'client' else path
    dst_local = w.to_local(dst) if dst else None
    if dst_local is None:
        session.message(messages.NOT_IN_VIEW, path=req.args[1])
        return
    if not is_deleted(req.depot.head(dst)[1]) or \
            req.depot.opened_all(dst):
        session.message(messages.TARGET_EXISTS, depotFile=dst)
        return
    reply = call_with_barrier(session, 'client-MoveFile', [
        ('path', src_local), ('path2', dst_local),
        ('type', filetypes.code(o.type)), ('type2', filetypes.code(o.type))])
    if reply is None:
        session.message(messages.MOVE_REFUSED, depotFile=o.depot_file)
        return
    source, frev = o.depot_file, o.rev
    if o.action == 'add':
        o.depot_file = dst
    else:
        o.action = 'move/delete'
        moved = open_file(req, dst, 'move/add', o.type, 0, o.change)
        moved.integ = {'from': source, 'rev': frev}
    session.message(messages.MOVED, toFile=dst, rev=1, fromFile=source,
                    frev=frev or 'none')


COMMANDS = {
    'integ': cmd_integ,
    'integrate': cmd_integ,
    'resolve': cmd_resolve,
    'move': cmd_move,
}
