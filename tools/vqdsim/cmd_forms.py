"""Forms: "client", "clients", "user", "change", "changes".

"-o" sends the form as one tagged record holding "specdef" and either the
fields by name or, with the "data" form switch, "data" holding the form
text with its comments.  "-i" asks for the form with "client-InputData".
"""

import time

import forms
import messages
from depot import User, Workspace
from request import Request, default_workspace


def date(t):
    return time.strftime('%Y/%m/%d %H:%M:%S', time.localtime(t)) if t else None


LIST_COMMENTS = {'change': {'Files': '## opened files'}}


def send_form(session, req, kind, fields, definition, values, notes=None):
    def text():
        return forms.format_form(fields, values, forms.COMMENTS[kind], notes,
                                 LIST_COMMENTS.get(kind))
    if not session.tagged():
        session.send('client-OutputInfo', [('level', '0'), ('data', text())])
        return
    if session.config.forms == 'data':
        req.record([('specdef', definition), ('data', text())])
    else:
        req.record(forms.tagged_fields(fields, values) +
                   [('specdef', definition)])


def read_form(session, fields, confirm):
    """Asks the client for form text; {tag: value} or None (error sent)."""
    reply = session.call('client-InputData', [('confirm', confirm)],
                         confirm)
    text = reply.get('data')
    if text is None:
        session.message(messages.FORM_ERROR, text="Required parameter 'data' "
                        "not set!")
        return None
    try:
        return forms.parse_form(fields, text.decode('utf-8', 'replace'))
    except forms.FormError as exc:
        session.message(messages.FORM_ERROR, text=str(exc))
        return None


# A workspace the depot holds always shows its Update and Access times, a
# form for a new one neither; one loaded without times shows this.
STARTED = int(time.time())


def client_values(ws, held=True):
    return {'Client': ws.name,
            'Update': date(ws.update or STARTED) if held else None,
            'Access': date(ws.access or STARTED) if held else None,
            'Owner': ws.owner, 'Host': ws.host,
            'Description': ws.description, 'Root': ws.root,
            'Options': ws.options, 'SubmitOptions': ws.submit_options,
            'LineEnd': ws.line_end, 'View': list(ws.view)}


def cmd_client(session, msg):
    """client -o [name], client -i, client -d name."""
    req = Request(session, msg)
    depot = req.depot
    if '-i' in req.flags:
        values = read_form(session, forms.CLIENT_FIELDS, 'dm-ClientInput')
        if values is None:
            return
        name = values.get('Client', '')
        if not name or not values.get('Root'):
            session.message(messages.FORM_ERROR, text="Missing required field "
                            "'%s'." % ('Client' if not name else 'Root'))
            return
        ws = depot.workspace(name)
        before = ws.dump() if ws else None
        if ws is None:
            ws = depot.clients[name] = Workspace(name, {'owner': req.user})
        ws.owner = values.get('Owner', ws.owner or req.user)
        ws.host = values.get('Host', '')
        ws.description = values.get('Description', '')
        ws.root = values['Root']
        ws.options = values.get('Options', ws.options)
        ws.submit_options = values.get('SubmitOptions', ws.submit_options)
        ws.line_end = values.get('LineEnd', ws.line_end)
        ws.view = values.get('View', [])
        if before is not None and ws.dump() == before:
            session.message(messages.CLIENT_SAME, client=ws.name)
            return
        ws.update = ws.access = int(time.time())
        session.message(messages.CLIENT_SAVED, client=ws.name)
        return
    name = req.args[0] if req.args else req.client_name
    if '-d' in req.flags:
        ws = depot.workspace(name)
        if ws is None:
            session.message(messages.NO_SUCH_CLIENT, client=name)
        elif depot.opened_by(ws.name):
            session.message(messages.CLIENT_HAS_OPENED, client=ws.name)
        else:
            del depot.clients[ws.name]
            session.message(messages.CLIENT_DELETED, client=ws.name)
        return
    ws = depot.workspace(name)
    values = client_values(ws) if ws else client_values(
        default_workspace(depot, name, req.user, req.cwd), held=False)
    send_form(session, req, 'client', forms.CLIENT_FIELDS, forms.CLIENT_DEF,
              values)


def cmd_clients(session, msg):
    req = Request(session, msg, value_flags='ume')
    for name, ws in sorted(req.depot.clients.items()):
        if '-u' in req.flags and not req.depot.same(ws.owner,
                                                    req.flags['-u']):
            continue
        req.record([('client', name), ('Owner', ws.owner),
                    ('Update', ws.update), ('Access', ws.access),
                    ('Host', ws.host), ('Root', ws.root),
                    ('Options', ws.options), ('Description', ws.description)])


def cmd_user(session, msg):
    """user -o [name], user -i."""
    req = Request(session, msg)
    depot = req.depot
    if '-i' in req.flags:
        values = read_form(session, forms.USER_FIELDS, 'dm-UserInput')
        if values is None:
            return
        name = values.get('User', req.user)
        u = depot.user(name)
        if u is None:
            u = depot.users[name] = User(name, {})
        u.email = values.get('Email', u.email)
        u.full_name = values.get('FullName', u.full_name)
        u.update = int(time.time())
        session.message(messages.USER_SAVED, user=u.name)
        return
    name = req.args[0] if req.args else req.user
    u = depot.user(name) or User(name, {})
    values = {'User': u.name, 'Email': u.email, 'Update': date(u.update),
              'Access': date(u.access), 'FullName': u.full_name,
              'Password': '******' if u.password else None}
    send_form(session, req, 'user', forms.USER_FIELDS, forms.USER_DEF,
              values)


def change_files(depot, client, change):
    return sorted((o.depot_file, o.action) for o in depot.opened_by(client)
                  if o.change == change)


def cmd_change(session, msg):
    """change -o [n], change -d n."""
    req = Request(session, msg)
    depot = req.depot
    if '-d' in req.flags:
        if not req.args or not req.args[0].isdigit():
            session.message(messages.USAGE, usage='change -d changelist#')
            return
        n = int(req.args[0])
        c = depot.changes.get(n)
        if c is None:
            session.message(messages.CHANGE_UNKNOWN, change=n)
        elif c.status != 'pending':
            session.message(messages.CHANGE_SUBMITTED, change=n)
        elif not depot.same(c.client, req.client_name):
            session.message(messages.CHANGE_NOT_OURS, change=n,
                            client=c.client)
        elif change_files(depot, c.client, n):
            session.message(messages.CHANGE_HAS_FILES, change=n,
                            count=len(change_files(depot, c.client, n)))
        else:
            del depot.changes[n]
            session.message(messages.CHANGE_DELETED, change=n)
        return
    if req.args:
        if not req.args[0].isdigit() or int(req.args[0]) not in \
                depot.changes:
            session.message(messages.CHANGE_UNKNOWN, change=req.args[0])
            return
        c = depot.changes[int(req.args[0])]
        files = change_files(depot, c.client, c.number)
        values = {'Change': str(c.number), 'Date': date(c.time),
                  'Client': c.client, 'User': c.user, 'Status': c.status,
                  'Description': c.description or '\n'}
    else:
        files = change_files(depot, req.client_name, 'default')
        values = {'Change': 'new', 'Client': req.client_name,
                  'User': req.user, 'Status': 'new',
                  'Description': '<enter description here>\n'}
    values['Files'] = [f for f, _ in files]
    send_form(session, req, 'change', forms.CHANGE_FIELDS, forms.CHANGE_DEF,
              values, notes=dict(files))


def cmd_changes(session, msg):
    """changes [-s status] [-c client] [-u user] [-m max]: newest first."""
    req = Request(session, msg, value_flags='scum')
    depot = req.depot
    shown = 0
    for n in sorted(depot.changes, reverse=True):
        c = depot.changes[n]
        if '-s' in req.flags and c.status != req.flags['-s']:
            continue
        if '-c' in req.flags and not depot.same(c.client, req.flags['-c']):
            continue
        if '-u' in req.flags and not depot.same(c.user, req.flags['-u']):
            continue
        if '-m' in req.flags and shown >= int(req.flags['-m']):
            break
        shown += 1
        req.record([('change', n), ('time', c.time), ('user', c.user),
                    ('client', c.client), ('status', c.status),
                    ('changeType', 'public'), ('desc', c.description[:31])])


COMMANDS = {
    'client': cmd_client,
    'clients': cmd_clients,
    'user': cmd_user,
    'change': cmd_change,
    'changes': cmd_changes,
}
