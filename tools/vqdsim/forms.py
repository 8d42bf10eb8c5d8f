"""Workspace, user and changelist forms.

A form goes to the client as a tagged record with "specdef" (the field
definitions) and either the fields by name (lists numbered: View0, View1)
or "data" holding the form text.  Form text is "Tag:\tvalue" for one-value
fields and "Tag:" followed by tab-indented lines for lists and text blocks,
fields separated by an empty line; lines starting with '#' are comments.
"""

# (tag, type, flags); flags: "rq" required, "ro" read-only, "L" left format.
CLIENT_FIELDS = [
    ('Client', 'word', 'rq ro'), ('Update', 'date', 'ro'),
    ('Access', 'date', 'ro'), ('Owner', 'word', ''), ('Host', 'word', ''),
    ('Description', 'text', ''), ('Root', 'line', ''),
    ('AltRoots', 'llist', ''), ('Options', 'line', ''),
    ('SubmitOptions', 'select', ''), ('LineEnd', 'select', ''),
    ('View', 'wlist', ''),
]
USER_FIELDS = [
    ('User', 'word', 'rq ro'), ('Email', 'word', 'rq'),
    ('Update', 'date', 'ro'), ('Access', 'date', 'ro'),
    ('FullName', 'line', 'rq'), ('Password', 'word', ''),
]
CHANGE_FIELDS = [
    ('Change', 'word', 'rq ro'), ('Date', 'date', 'ro'),
    ('Client', 'word', 'ro'), ('User', 'word', 'ro'),
    ('Status', 'word', 'ro'), ('Description', 'text', 'rq'),
    ('Jobs', 'wlist', ''), ('Files', 'llist', ''),
]
SELECT_VALUES = {
    'SubmitOptions': 'submitunchanged/revertunchanged/leaveunchanged',
    'LineEnd': 'local/unix/mac/win/share',
}
LIST_TYPES = ('wlist', 'llist')


def definition(fields, base):
    """The definition string of a form."""
    parts = []
    for n, (tag, ftype, flags) in enumerate(fields):
        items = [tag, 'code:%d' % (base + n)]
        if ftype != 'word':
            items.append('type:' + ftype)
        if ftype == 'wlist' and tag == 'View':
            items.append('words:2')
        items += flags.split()
        if tag in SELECT_VALUES:
            items.append('val:' + SELECT_VALUES[tag])
        items.append('len:64')
        parts.append(';'.join(items) + ';;')
    return ''.join(parts)


CLIENT_DEF = definition(CLIENT_FIELDS, 101)
USER_DEF = definition(USER_FIELDS, 131)
CHANGE_DEF = definition(CHANGE_FIELDS, 161)

COMMENTS = {
    'client': '# A workspace form of the depot server.\n#\n'
              '# Root: the directory that holds the workspace files.\n'
              '# View: lines mapping depot paths to workspace paths.\n\n',
    'user': '# A user form of the depot server.\n\n',
    'change': '# A changelist form of the depot server.\n#\n'
              '# Files: the files opened in the changelist.\n\n',
}


def format_form(fields, values, comment='', file_notes=None,
                list_comments=None):
    """Form text from {tag: value}; lists are Python lists.  `file_notes`
    gives the "# note" after a "Files" entry, `list_comments` a "##" line
    that opens a list."""
    out = [comment] if comment else []
    for tag, ftype, _ in fields:
        value = values.get(tag)
        if value is None or value == [] or value == '':
            continue
        if out:
            out.append('\n')
        if ftype in LIST_TYPES:
            out.append(tag + ':\n')
            if tag in (list_comments or {}):
                out.append('\t' + list_comments[tag] + '\n')
            for entry in value:
                note = (file_notes or {}).get(entry) if tag == 'Files' \
                    else None
                out.append('\t' + entry + ('\t# ' + note if note else '') +
                           '\n')
        elif ftype == 'text':
            out.append(tag + ':\n')
            for line in value.rstrip('\n').split('\n'):
                out.append('\t' + line + '\n')
        else:
            out.append(tag + ':\t' + value + '\n')
    return ''.join(out)


def tagged_fields(fields, values):
    """The record variables of a form: lists numbered from 0."""
    pairs = []
    for tag, ftype, _ in fields:
        value = values.get(tag)
        if value is None or value == '':
            continue
        if ftype in LIST_TYPES:
            pairs += [(tag + str(i), v) for i, v in enumerate(value)]
        else:
            pairs.append((tag, value))
    return pairs


def _strip_comment(text):
    """A value up to a '#' outside double quotes, trailing blanks dropped."""
    quoted = False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif c == '#' and not quoted:
            return text[:i].rstrip()
    return text.rstrip()


class FormError(Exception):
    pass


def parse_form(fields, text):
    """{tag: value} from form text; FormError for an unknown field."""
    kinds = {tag.lower(): (tag, ftype) for tag, ftype, _ in fields}
    values, current = {}, None
    for line in text.replace('\r\n', '\n').split('\n'):
        if line[:1] in ('\t', ' '):
            if current is None:
                continue
            tag, ftype = current
            if ftype == 'text':
                values[tag].append(line[1:])
            else:
                entry = _strip_comment(line.strip())
                if entry and ftype in LIST_TYPES:
                    values[tag].append(entry)
                elif entry and not values.get(tag):
                    values[tag] = entry
            continue
        if line.startswith('#') or not line.strip():
            if current is not None and current[1] == 'text':
                values[current[0]].append('')
            continue
        name, colon, rest = line.partition(':')
        if not colon or name.lower() not in kinds:
            raise FormError("Unknown field name '%s'." % name.strip())
        current = kinds[name.lower()]
        tag, ftype = current
        rest = _strip_comment(rest.strip()) if ftype != 'text' else \
            rest.strip()
        if ftype in LIST_TYPES:
            values[tag] = [rest] if rest else []
        elif ftype == 'text':
            values[tag] = [rest] if rest else []
        else:
            values[tag] = rest
    for tag, ftype, _ in fields:
        if ftype == 'text' and tag in values:
            lines = values[tag]
            while lines and not lines[-1].strip():
                lines.pop()
            values[tag] = ''.join(l + '\n' for l in lines)
    return values


def from_tagged(fields, pairs):
    """{tag: value} from record variables (lists numbered from 0)."""
    d = dict(pairs)
    values = {}
    for tag, ftype, _ in fields:
        if ftype in LIST_TYPES:
            items, i = [], 0
            while tag + str(i) in d:
                if d[tag + str(i)]:
                    items.append(d[tag + str(i)])
                i += 1
            if items:
                values[tag] = items
        elif tag in d:
            values[tag] = d[tag]
    return values
