"""Workspace files: "sync", "add", "edit", "delete", "revert", "lock",
"unlock", "reopen", "opened", and the helpers the other file commands
(cmd_submit.py, cmd_integ.py) share.

The server changes the workspace through the client's file callbacks:
a file is written with "client-OpenFile", "client-WriteFile" and
"client-CloseFile" under the handle "sync", followed by "client-Ack", whose
confirm (or decline) tells whether the client kept it; "client-DeleteFile"
removes one, "client-ChmodFile" changes its permissions, "client-MoveFile"
renames it, "client-CheckFile" classifies or compares it, and
"client-SendFile" pulls its content at submit.  Calls whose handler may end
without answering ("client-CheckFile") are followed by a "client-Ack",
whose answer always comes, so the server never waits in vain.
"""

import filetypes
import messages
from depot import Opened
from request import Request, Where, resolve_rev
from viewmap import Pattern

CHUNK = 1 << 16
DELETES = ('delete', 'move/delete')


def ws_option(ws, word):
    return ws is not None and word in ws.options.split()


def is_deleted(rev):
    return rev is None or rev.action in DELETES


def write_file(session, req, depot_file, local, rev_no, writable=False,
               sync=False):
    """Writes one revision into the workspace; True when the client kept it.
    Only a sync (`sync`) honours the workspace's "noclobber": a revert or an
    integration replaces the file whatever the option."""
    rev = req.depot.revision(depot_file, rev_no)
    pairs = [('path', local), ('handle', 'sync'),
             ('type', filetypes.code(rev.type)), ('time', rev.time),
             ('fileSize', len(rev.content)), ('digest', rev.digest)]
    writable = writable or ws_option(req.ws, 'allwrite')
    pairs.append(('perms', 'rw' if writable else 'ro'))
    if sync and ws_option(req.ws, 'noclobber'):
        pairs.append(('noclobber', ''))
    session.send('client-OpenFile', pairs)
    data = rev.content
    for pos in range(0, len(data), CHUNK):
        session.send('client-WriteFile', [('handle', 'sync'),
                                          ('data', data[pos:pos + CHUNK])])
    session.send('client-CloseFile', [('handle', 'sync'), ('commit', '')])
    reply = session.call('client-Ack', [
        ('handle', 'sync'), ('confirm', 'dm-SyncDone'),
        ('decline', 'dm-SyncFailed'), ('depotFile', depot_file)],
        'dm-SyncDone', 'dm-SyncFailed')
    req.depot.last_sync_ack = 'confirm' if reply.func() == 'dm-SyncDone' \
        else 'decline'
    return reply.func() == 'dm-SyncDone'


def delete_local(session, req, local, rev):
    """Removes a workspace file; True when the client reports no failure
    (a "client-Ack" on the handle follows)."""
    pairs = [('path', local), ('handle', 'sync'),
             ('type', filetypes.code(rev.type) if rev else '0')]
    if ws_option(req.ws, 'rmdir'):
        pairs.append(('rmdir', ''))
    session.send('client-DeleteFile', pairs)
    reply = session.call('client-Ack', [
        ('handle', 'sync'), ('confirm', 'dm-DeleteDone'),
        ('decline', 'dm-DeleteFailed')], 'dm-DeleteDone', 'dm-DeleteFailed')
    return reply.func() == 'dm-DeleteDone'


def call_with_barrier(session, func, pairs):
    """A call whose handler may end without answering, followed by a
    "client-Ack" that always answers; the call's answer, or None."""
    session.send(func, pairs + [('confirm', 'dm-Answer')])
    reply = session.call('client-Ack', [('confirm', 'dm-Barrier')],
                         'dm-Answer', 'dm-Barrier')
    if reply.func() == 'dm-Barrier':
        return None
    session.wait_for('dm-Barrier')
    return reply


def check_file(session, pairs):
    reply = call_with_barrier(session, 'client-CheckFile', pairs)
    session.server.depot.checks.append({
        'path': dict(pairs)['path'],
        'type': reply.text('type') if reply else None,
        'status': reply.text('status') if reply else None})
    return reply


def has_wildcard(path):
    return Pattern(path).has_wildcard


# sync --------------------------------------------------------------------

def cmd_sync(session, msg):
    """sync [-f] [-n] [-k] [file[rev]...]: brings the have list and the
    workspace to the revisions named (head by default); opened files are
    left alone."""
    req = Request(session, msg)
    if not req.need_workspace():
        return
    ws = req.ws
    for arg in req.args or ['//%s/...' % ws.name]:
        path, rev = Request.split_rev(arg)
        found = req.select_or_warn(path)
        if not found:
            continue
        changed = at_rev = 0
        for depot_file, local in found:
            target = resolve_rev(req.depot, depot_file, rev, ws)
            if target < 0:
                session.message(messages.BAD_REV, rev=rev)
                return
            r = req.depot.revision(depot_file, target) if target else None
            if r is not None:
                at_rev += 1
            if req.depot.opened_by(ws.name, depot_file):
                continue
            if is_deleted(r):
                target = 0
            have = ws.have.get(depot_file, 0)
            if target == have and '-f' not in req.flags:
                continue
            changed += 1
            if '-n' in req.flags:
                continue
            if target == 0:
                if '-k' not in req.flags and not delete_local(
                        session, req, local,
                        req.depot.revision(depot_file, have)):
                    continue
                del ws.have[depot_file]
                session.message(messages.DELETED_AS, depotFile=depot_file,
                                rev=have, localPath=local)
                continue
            if '-k' in req.flags or write_file(session, req, depot_file,
                                               local, target, sync=True):
                ws.have[depot_file] = target
                session.message(messages.UPDATED if have else messages.ADDED,
                                depotFile=depot_file, rev=target,
                                localPath=local)
        if not changed:
            if rev not in (None, '#none', '#have') and not at_rev:
                session.message(messages.NO_REV, path=arg)
            else:
                session.message(messages.UP_TO_DATE, path=arg)


# opening -----------------------------------------------------------------

def target_change(req):
    c = req.flags.get('-c', 'default')
    if c == 'default':
        return 'default'
    if not c.isdigit() or int(c) not in req.depot.changes or \
            req.depot.changes[int(c)].status != 'pending':
        req.message(messages.NO_SUCH_CHANGE_OPEN, change=c)
        return None
    return int(c)


def exclusive_holder(req, depot_file, ftype):
    if not filetypes.is_exclusive(ftype):
        return None
    for o in req.depot.opened_all(depot_file):
        if not req.depot.same(o.client, req.client_name):
            return o
    return None


def open_file(req, depot_file, action, ftype, rev, change):
    o = Opened({'depotFile': depot_file, 'client': req.ws.name,
                'user': req.user, 'action': action, 'change': change,
                'type': ftype, 'rev': rev})
    req.depot.opened.append(o)
    return o


def cmd_add(session, msg):
    """add [-t type] [-c change] file...: asks the client for the file's
    type ("client-CheckFile") and opens it for add."""
    req = Request(session, msg, value_flags='tc')
    if not req.need_workspace():
        return
    change = target_change(req)
    if change is None:
        return
    w = req.where()
    for arg in req.args:
        if has_wildcard(arg):
            session.message(messages.WILDCARD_ADD)
            continue
        kind_pat = req.arg_pattern(arg)
        if kind_pat is None:
            continue
        kind, path = kind_pat
        depot_file = w.to_depot(path) if kind == 'client' else path
        local = w.to_local(depot_file) if depot_file else None
        if depot_file is None or local is None:
            session.message(messages.NOT_IN_VIEW, path=arg)
            continue
        key = req.depot.find_key(req.depot.files, depot_file)
        depot_file = key or depot_file
        if req.depot.opened_by(w.name, depot_file):
            o = req.depot.opened_by(w.name, depot_file)[0]
            session.message(messages.ALREADY_OPENED, depotFile=depot_file,
                            action=o.action)
            continue
        head_rev, head = req.depot.head(depot_file)
        if not is_deleted(head):
            session.message(messages.CANT_ADD_EXISTING, depotFile=depot_file)
            continue
        pairs = [('path', local), ('depotFile', depot_file)]
        if '-t' in req.flags:
            pairs.append(('forceType', req.flags['-t']))
        reply = check_file(session, pairs)
        if reply is None:
            continue       # the client told its user why
        ftype = reply.text('type') or 'text'
        holder = exclusive_holder(req, depot_file, ftype)
        if holder is not None:
            session.message(messages.EXCLUSIVE, depotFile=depot_file,
                            action='add', user=holder.user,
                            client=holder.client)
            continue
        open_file(req, depot_file, 'add', ftype, 0, change)
        session.message(messages.OPENED_FOR, depotFile=depot_file,
                        rev=head_rev + 1, action='add')


def open_existing(session, msg, action):
    req = Request(session, msg, value_flags='tc')
    if not req.need_workspace():
        return
    change = target_change(req)
    if change is None:
        return
    ws = req.ws
    for arg in req.args:
        path, _ = Request.split_rev(arg)
        found = req.select_or_warn(path)
        for depot_file, local in found or []:
            head_rev, head = req.depot.head(depot_file)
            mine = req.depot.opened_by(ws.name, depot_file)
            if mine:
                session.message(messages.ALREADY_OPENED, depotFile=depot_file,
                                action=mine[0].action)
                continue
            if is_deleted(head):
                session.message(messages.CANT_EDIT, depotFile=depot_file,
                                action=action)
                continue
            have = ws.have.get(depot_file, 0)
            if not have:
                session.message(messages.NOT_ON_CLIENT, path=depot_file)
                continue
            ftype = req.flags.get('-t', head.type)
            holder = exclusive_holder(req, depot_file, ftype)
            if holder is not None:
                session.message(messages.EXCLUSIVE, depotFile=depot_file,
                                action=action, user=holder.user,
                                client=holder.client)
                continue
            open_file(req, depot_file, action, ftype, have, change)
            if action == 'edit':
                session.send('client-ChmodFile', [
                    ('path', local), ('perms', 'rw'),
                    ('type', filetypes.code(ftype))])
            else:
                delete_local(session, req, local, head)
            session.message(messages.OPENED_FOR, depotFile=depot_file,
                            rev=have, action=action)


def cmd_edit(session, msg):
    """edit [-t type] [-c change] file...: opens synced files for edit and
    makes them writable ("client-ChmodFile")."""
    open_existing(session, msg, 'edit')


def cmd_delete(session, msg):
    """delete [-c change] file...: opens files for delete and removes the
    workspace copies ("client-DeleteFile")."""
    open_existing(session, msg, 'delete')


def opened_matching(req, args):
    """[(opened record, local path)] of this workspace matching args (all
    when there are none); sends "not opened" for an argument without."""
    mine = req.depot.opened_by(req.client_name)
    w = req.where()
    if not args:
        return [(o, w.to_local(o.depot_file)) for o in mine]
    out = []
    for arg in args:
        path, _ = Request.split_rev(arg)
        found = req.select(path)
        if found is None:
            continue
        hit = [(o, local) for d, local in found for o in mine
               if req.depot.same(o.depot_file, d)]
        if not hit:
            req.message(messages.NOT_OPENED, path=arg)
        out += hit
    return out


# reverting ---------------------------------------------------------------

def revert_one(session, req, o, local, keep=False):
    """Abandons one opened file: an added file stays in the workspace;
    others get their have revision back (a branched one goes)."""
    depot = req.depot
    depot.opened.remove(o)
    if o.action in ('add', 'move/add'):
        session.message(messages.ABANDONED, depotFile=o.depot_file)
        return
    have = req.ws.have.get(o.depot_file, 0)
    if not keep and local is not None:
        if have and not is_deleted(depot.revision(o.depot_file, have)):
            write_file(session, req, o.depot_file, local, have)
        else:
            delete_local(session, req, local, None)
    session.message(messages.REVERTED, depotFile=o.depot_file,
                    rev=have if have else 'none', action=o.action)


def cmd_revert(session, msg):
    """revert [-a] [-k] [file...]: abandons opened files; the workspace
    copies go back to the have revisions.  "-a" reverts only files opened
    for edit or integrate whose content the client reports unchanged."""
    req = Request(session, msg, value_flags='c')
    if not req.need_workspace():
        return
    ws = req.ws
    if '-a' not in req.flags:
        if not req.args:
            session.message(messages.USAGE, usage='revert [-a -k] files...')
            return
        for o, local in opened_matching(req, req.args):
            revert_one(session, req, o, local, keep='-k' in req.flags)
        return
    opened = opened_matching(req, req.args)
    if not opened:
        if not req.args:
            session.message(messages.NONE_OPENED)
        return
    candidates = [(o, local) for o, local in opened
                  if o.action in ('edit', 'integrate')]
    if not candidates:
        session.message(messages.NONE_FOR_EDIT)
        return
    for o, local in candidates:
        have = ws.have.get(o.depot_file, 0)
        r = req.depot.revision(o.depot_file, have)
        if is_deleted(r) or o.resolve is not None:
            continue
        reply = check_file(session, [('path', local),
                                     ('type', filetypes.code(r.type)),
                                     ('digest', r.digest),
                                     ('fileSize', len(r.content))])
        if reply is None or reply.text('status') != 'same':
            continue
        req.depot.opened.remove(o)
        if not ws_option(ws, 'allwrite'):
            session.send('client-ChmodFile', [('path', local),
                                              ('perms', 'ro'),
                                              ('type',
                                               filetypes.code(r.type))])
        session.message(messages.REVERTED, depotFile=o.depot_file, rev=have,
                        action=o.action)


# locks and changelists ---------------------------------------------------

def cmd_lock(session, msg):
    """lock file...: locks opened files unless another workspace holds the
    lock ("already locked by")."""
    req = Request(session, msg, value_flags='c')
    if not req.need_workspace():
        return
    for o, _ in opened_matching(req, req.args):
        other = [x for x in req.depot.opened_all(o.depot_file)
                 if x.locked and x is not o]
        if other:
            session.message(messages.LOCKED_BY, depotFile=o.depot_file,
                            user=other[0].user, client=other[0].client)
            continue
        o.locked = True
        session.message(messages.LOCKING, depotFile=o.depot_file)


def cmd_unlock(session, msg):
    req = Request(session, msg, value_flags='c')
    if not req.need_workspace():
        return
    for o, _ in opened_matching(req, req.args):
        if not o.locked:
            session.message(messages.NOT_LOCKED, depotFile=o.depot_file)
            continue
        o.locked = False
        session.message(messages.UNLOCKING, depotFile=o.depot_file)


def cmd_reopen(session, msg):
    """reopen [-c change] [-t type] file...: moves opened files to another
    changelist or gives them another type."""
    req = Request(session, msg, value_flags='ct')
    if not req.need_workspace():
        return
    change = target_change(req) if '-c' in req.flags else None
    if '-c' in req.flags and change is None:
        return
    for o, _ in opened_matching(req, req.args):
        if change is not None:
            o.change = change
        if '-t' in req.flags:
            o.type = req.flags['-t']
        session.message(messages.REOPENED, depotFile=o.depot_file,
                        rev=o.rev or 'none',
                        change='default change' if o.change == 'default'
                        else 'change %d' % o.change)


def cmd_opened(session, msg):
    """opened [-a] [-c change] [file...]: one record per opened file (none
    at all when nothing is opened); local paths for this workspace."""
    req = Request(session, msg, value_flags='cmu')
    depot = req.depot
    all_ws = '-a' in req.flags
    records = depot.opened if all_ws else depot.opened_by(req.client_name)
    if req.args:
        wanted = set()
        for arg in req.args:
            for d, _ in req.select(Request.split_rev(arg)[0],
                                   in_view=False) or []:
                wanted.add(d)
        records = [o for o in records if o.depot_file in wanted]
    if '-c' in req.flags:
        c = req.flags['-c']
        records = [o for o in records if str(o.change) == c]
    w = req.where()
    for o in sorted(records, key=lambda o: (o.depot_file, o.client)):
        if depot.same(o.client, req.client_name):
            client_file = w.to_local(o.depot_file)
        else:
            other = depot.workspace(o.client)
            client_file = other and Where(depot, other).to_client(
                o.depot_file)
        pairs = [('depotFile', o.depot_file), ('clientFile', client_file),
                 ('rev', o.rev or 'none'), ('action', o.action),
                 ('change', o.change), ('type', o.type), ('user', o.user),
                 ('client', o.client)]
        ws = depot.workspace(o.client)
        if ws is not None and o.depot_file in ws.have:
            pairs.append(('haveRev', ws.have[o.depot_file]))
        if o.locked:
            pairs.append(('ourLock' if depot.same(o.client, req.client_name)
                          else 'otherLock', ''))
        req.record(pairs)


COMMANDS = {
    'sync': cmd_sync,
    'add': cmd_add,
    'edit': cmd_edit,
    'delete': cmd_delete,
    'revert': cmd_revert,
    'lock': cmd_lock,
    'unlock': cmd_unlock,
    'reopen': cmd_reopen,
    'opened': cmd_opened,
}
