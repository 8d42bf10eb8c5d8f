"""File types: the names the depot keeps and the codes sent to clients.

A type is a base name with optional "+" modifiers ("text", "binary+x",
"text+l").  The "type" variable of a file callback carries the code as up to
three base-36 digits: low part, line-ending modifier, high part.
"""

_CODES = {
    'text': 0, 'binary': 1, 'xtext': 2, 'xbinary': 3, 'symlink': 4,
    'resource': 5, 'unicode': 8, 'xunicode': 10, 'apple': 13,
    'utf8': 20, 'xutf8': 22, 'utf16': 24, 'xutf16': 26,
    'ctext': 0, 'ubinary': 1, 'cxtext': 2,
}
_DIGITS = '0123456789abcdefghijklmnopqrstuvwxyz'
TEXT_KINDS = ('text', 'xtext', 'ctext', 'cxtext', 'symlink', 'unicode',
              'xunicode', 'utf8', 'xutf8')


def split(name):
    base, _, mods = name.partition('+')
    return base, mods


def base_kind(name):
    """The base name with "+x" folded in ("text+x" gives "xtext")."""
    base, mods = split(name)
    if 'x' in mods and base in ('text', 'binary', 'unicode', 'utf8',
                                'utf16'):
        base = 'x' + base
    return base


def code(name):
    """The base-36 code text of a type name (unknown names: binary)."""
    n = _CODES.get(base_kind(name), 1)
    low, high = n % 256, n // 256
    text = _DIGITS[low % 36] if low < 36 else _DIGITS[1]
    if high:
        text += '0' + _DIGITS[high]
    return text


def is_text(name):
    return base_kind(name) in TEXT_KINDS


def is_exclusive(name):
    return 'l' in split(name)[1]
