"""The log of every message the simulator receives, for tests to read.

One JSON object per line: {"conn": n, "func": name, "size": frame bytes,
"vars": [[name, value], ...]} in the order received, names and values as
Latin-1 text so that every byte survives.  A value longer than 256 bytes is
logged as {"len": n, "md5": hex digest}.  Lines {"conn": n, "note": text}
mark connection events.  The command log (another MessageLog) has one line
per depot command run: {"conn", "command", "args", "user", "client",
"host"}, the last three as the client sent them (null when it did not).
"""

import hashlib
import json
import threading


class MessageLog:
    LONG = 256

    def __init__(self, path=None):
        self._file = open(path, 'a', encoding='ascii') if path else None
        self._lock = threading.Lock()

    def _write(self, obj):
        if self._file is None:
            return
        line = json.dumps(obj, ensure_ascii=True)
        with self._lock:
            self._file.write(line + '\n')
            self._file.flush()

    @classmethod
    def value(cls, v):
        if len(v) > cls.LONG:
            return {'len': len(v), 'md5': hashlib.md5(v).hexdigest()}
        return v.decode('latin-1')

    def record(self, conn_id, msg, size):
        self._write({'conn': conn_id, 'func': msg.func(), 'size': size,
                     'vars': [[n.decode('latin-1'), self.value(v)]
                              for n, v in msg.pairs]})

    def command(self, conn_id, name, msg):
        def text(v):
            return v.decode('utf-8', 'replace') if v is not None else None
        self._write({'conn': conn_id, 'command': name,
                     'args': [text(a) for a in msg.args()],
                     'user': text(msg.get('user')),
                     'client': text(msg.get('client')),
                     'host': text(msg.get('host'))})

    def note(self, conn_id, text):
        self._write({'conn': conn_id, 'note': text})
