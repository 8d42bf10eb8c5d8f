"""Workspace views: ordered lines of a left and a right pattern.

In a pattern "*" and "%%" with a digit match within one path component and
"..." matches across '/'.  Wildcards of the two sides correspond by kind
and order ("%%n" by its digit).  A later line takes precedence; a line whose
left side begins with '-' unmaps, one beginning with '+' maps without hiding
earlier lines.  A path translated through line N is unmapped when a newer
line (not a '+' line) matches the result on the other side, so that two
lines never claim one path.
"""

import re

MAP, UNMAP, OVERLAY = 0, 1, 2

_TOKEN = re.compile(r'\.\.\.|\*|%%[0-9]')


def split_words(text):
    """Splits a view line into words; double quotes group a word."""
    words, pos = [], 0
    while pos < len(text):
        while pos < len(text) and text[pos] in ' \t\r\n\v\f':
            pos += 1
        if pos >= len(text):
            break
        if text[pos] == '"':
            end = text.find('"', pos + 1)
            end = len(text) if end < 0 else end
            words.append(text[pos + 1:end])
            pos = end + 1
        else:
            end = pos
            while end < len(text) and text[end] not in ' \t\r\n\v\f':
                end += 1
            words.append(text[pos:end])
            pos = end
    return words


class Pattern:
    def __init__(self, text, nocase=False):
        self.text = text
        parts, self.wild = [], []
        stars = dots = 0
        pos = 0
        for m in _TOKEN.finditer(text):
            parts.append(re.escape(text[pos:m.start()]))
            tok = m.group()
            if tok == '...':
                parts.append('(.*)')
                self.wild.append(('...', dots))
                dots += 1
            elif tok == '*':
                parts.append('([^/]*)')
                self.wild.append(('*', stars))
                stars += 1
            else:
                parts.append('([^/]*)')
                self.wild.append(('%', int(tok[2])))
            pos = m.end()
        parts.append(re.escape(text[pos:]))
        flags = re.DOTALL | (re.IGNORECASE if nocase else 0)
        self.regex = re.compile(''.join(parts) + r'\Z', flags)

    @property
    def has_wildcard(self):
        return bool(self.wild)

    def match(self, path):
        """The bindings {wildcard: text} of a match, or None."""
        m = self.regex.match(path)
        if m is None:
            return None
        return {w: m.group(i + 1) for i, w in enumerate(self.wild)}

    def expand(self, bindings):
        """This pattern with each wildcard replaced by its bound text."""
        out, pos = [], 0
        for k, m in enumerate(_TOKEN.finditer(self.text)):
            out.append(self.text[pos:m.start()])
            out.append(bindings.get(self.wild[k], ''))
            pos = m.end()
        out.append(self.text[pos:])
        return ''.join(out)


class ViewMap:
    def __init__(self, lines=(), nocase=False):
        self.nocase = nocase
        self.lines = []
        for line in lines:
            self.add_text(line)

    def add_text(self, text):
        words = split_words(text)
        if len(words) != 2:
            return
        left, right = words
        kind = MAP
        if left.startswith('-'):
            kind, left = UNMAP, left[1:]
        elif left.startswith('+'):
            kind, left = OVERLAY, left[1:]
        self.insert(left, right, kind)

    @property
    def has_overlay(self):
        return any(line[0] == OVERLAY for line in self.lines)

    def insert(self, left, right, kind=MAP):
        self.lines.append((kind, Pattern(left, self.nocase),
                           Pattern(right, self.nocase)))

    def translate(self, path, reverse=False):
        """Left to right (right to left when `reverse`), or None."""
        src, dst = (2, 1) if reverse else (1, 2)
        for n in range(len(self.lines) - 1, -1, -1):
            line = self.lines[n]
            bindings = line[src].match(path)
            if bindings is None:
                continue
            if line[0] == UNMAP:
                return None
            out = line[dst].expand(bindings)
            for newer in self.lines[n + 1:]:
                if newer[0] != OVERLAY and newer[dst].match(out) is not None:
                    return None
            return out
        return None
