"""Submitting: "submit" pulls each file's content from the workspace with
"client-SendFile" and checks the digest and size the client reports
against the bytes that arrived; findings go to the dump's violations."""

import time

import cmd_forms
import filetypes
import forms
import messages
from cmd_files import DELETES, ws_option
from depot import md5_hex
from request import Request


def pull_file(session, req, o, local):
    """Pulls one file's content ("client-SendFile"); the bytes and the
    modification time, or None when the client declined."""
    depot_file = o.depot_file
    perms = 'rw' if ws_option(req.ws, 'allwrite') else 'ro'
    session.send('client-SendFile', [
        ('path', local), ('handle', 'submit'), ('open', 'dm-SubmitOpen'),
        ('write', 'dm-SubmitWrite'), ('confirm', 'dm-SubmitDone'),
        ('decline', 'dm-SubmitFailed'), ('type', filetypes.code(o.type)),
        ('perms', perms), ('depotFile', depot_file)])
    data = bytearray()
    opened_size = None
    while True:
        reply = session.wait_for('dm-SubmitOpen', 'dm-SubmitWrite',
                                 'dm-SubmitDone', 'dm-SubmitFailed')
        func = reply.func()
        if func == 'dm-SubmitOpen':
            opened_size = reply.text('fileSize')
        elif func == 'dm-SubmitWrite':
            data += reply.get('data', b'')
        elif func == 'dm-SubmitFailed':
            return None
        else:
            break
    data = bytes(data)
    level = session.config.level
    digest = reply.text('digest')
    if level >= 17 and digest is not None and digest.upper() != md5_hex(data):
        req.depot.violation(kind='digest', depotFile=depot_file,
                            sent=digest, received=md5_hex(data))
    elif level >= 17 and digest is None:
        req.depot.violation(kind='no digest', depotFile=depot_file)
    size = reply.text('fileSize')
    if level >= 19 and size is not None and int(size) != len(data):
        req.depot.violation(kind='size', depotFile=depot_file,
                            sent=int(size), received=len(data))
    if opened_size is not None and int(opened_size) != len(data):
        req.depot.violation(kind='open size', depotFile=depot_file,
                            sent=int(opened_size), received=len(data))
    mtime = reply.text('time')
    return data, int(mtime) if mtime and mtime.isdigit() else int(time.time())


def submit_records(session, req, records, description):
    depot = req.depot
    ws = req.ws
    w = req.where()
    if any(o.resolve is not None for o in records):
        session.message(messages.MERGES_PENDING)
        return False
    for o in records:
        lockers = [x for x in depot.opened_all(o.depot_file)
                   if x.locked and x is not o]
        if lockers:
            session.message(messages.OPENED_LOCKED, depotFile=o.depot_file,
                            user=lockers[0].user, client=lockers[0].client)
            return False
    change = depot.new_change(ws.name, req.user, description)
    session.message(messages.SUBMITTING, change=change.number)
    contents = {}
    for o in records:
        if o.action in DELETES:
            continue
        got = pull_file(session, req, o, w.to_local(o.depot_file))
        if got is None:
            session.message(messages.SEND_FAILED, depotFile=o.depot_file)
            for x in records:
                x.change = change.number
            session.message(messages.SUBMIT_FAILED, change=change.number)
            return False
        contents[id(o)] = got
    now = int(time.time())
    for o in records:
        content, mtime = contents.get(id(o), (b'', now))
        action = o.action
        rev = depot.add_revision(o.depot_file, action, o.type, content,
                                 mtime, change.number)
        if o.integ is not None:
            depot.integrations.append({'from': o.integ['from'],
                                       'fromRev': o.integ['rev'],
                                       'to': o.depot_file, 'toRev': rev})
        if action in DELETES:
            ws.have.pop(o.depot_file, None)
        else:
            ws.have[o.depot_file] = rev
        depot.opened.remove(o)
        session.message(messages.SUBMIT_FILE, action=action,
                        depotFile=o.depot_file, rev=rev)
    change.status = 'submitted'
    change.time = now
    session.message(messages.SUBMITTED, change=change.number)
    return True


def cmd_submit(session, msg):
    """submit -i | -d description | -c change: submits the files of the
    form's "Files" (the default changelist's when the form is new)."""
    req = Request(session, msg, value_flags='dc')
    if not req.need_workspace():
        return
    depot = req.depot
    if '-i' in req.flags:
        values = cmd_forms.read_form(session, forms.CHANGE_FIELDS,
                                     'dm-SubmitForm')
        if values is None:
            return
    else:
        values = {'Change': req.flags.get('-c', 'new'),
                  'Description': req.flags.get('-d', '')}
    description = values.get('Description', '')
    if not description.strip() or \
            description.strip() == '<enter description here>':
        session.message(messages.NO_DESCRIPTION)
        return
    number = values.get('Change', 'new')
    change = 'default' if number == 'new' else \
        int(number) if number.isdigit() else None
    if change is None or (change != 'default' and change not in
                          depot.changes):
        session.message(messages.CHANGE_UNKNOWN, change=number)
        return
    records = [o for o in depot.opened_by(req.ws.name) if o.change == change]
    if 'Files' in values or '-i' in req.flags:
        wanted = [f.split('#')[0].strip() for f in values.get('Files', [])]
        records = [o for o in records
                   if any(depot.same(o.depot_file, f) for f in wanted)]
    if req.args:
        wanted = set()
        for arg in req.args:
            wanted.update(d for d, _ in req.select(arg) or [])
        records = [o for o in records if o.depot_file in wanted]
    if not records:
        session.message(messages.NO_FILES)
        return
    if change != 'default':
        del depot.changes[change]
    submit_records(session, req, records, description)


COMMANDS = {
    'submit': cmd_submit,
}
