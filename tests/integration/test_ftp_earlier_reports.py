"""What a login of the real program logs of the uploads files an earlier
version of the server left, in the inetd form and with a standalone server,
run as the tests' user and, when the tests run as root, as nobody: every
record it leaves out and every uploads file it leaves to a live process of
that version is named in the log, each once (one report gathers them all).

- Three records whose targets lie outside the root: three lines, one per
  target.
- Both forms of the earlier version in use at once (the uploads file beside
  the root and the root base's, each with a record's lock held by a stand-in
  of that version's process): both files named."""

import hashlib
import os
import unittest

from ftp_session_env import base_state, target_byte
from test_ftp_earlier_forms import HEADER, SPARE, Holder, owned_by, write_file
from test_ftp_journal_states import RECORD, record
from test_ftp_upload_liveness import LivenessCase, Served, forms, said, users

OUTSIDE_TEXT = 'File %s: lies outside the workspace.'
IN_USE_TEXT = 'The uploads file %s of an earlier version of the server is in use'


class EarlierRecordsNamed(LivenessCase):
    def cells(self):
        return [(form, user) for form in forms('inetd', 'one server')
                for user in users(form == 'inetd')]

    def served(self, form, user):
        d = self.fresh()
        os.chmod(d, 0o755)
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        os.makedirs(os.path.join(root, 'web'))
        return d, ws, root, Served(self, d, base_state(ws), form, user)

    def assert_each_named_once(self, served, lines):
        log = served.log()
        faults = ['named %d times: %s' % (log.count(line), line)
                  for line in lines if log.count(line) != 1]
        self.assertEqual([], faults, '\n'.join(faults) + '\n' + log)

    def test_each_target_outside_the_root_is_named(self):
        self.each(self.check_outside, self.cells())

    def check_outside(self, form, user):
        d, ws, root, served = self.served(form, user)
        targets = [os.path.join(d, 'outside', 'a.bin'), os.path.join(d, 'outside', 'b.bin'),
                   os.path.join(ws, 'bob', 'c.bin')]
        write_file(os.path.join(ws, '.ann.vqftpd-uploads'),
                   HEADER + b''.join(record(t.encode(), b'e', SPARE).ljust(RECORD, b'\0')
                                     for t in targets), user)
        said(served.login().quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assert_each_named_once(served, [OUTSIDE_TEXT % t for t in targets])

    def test_each_uploads_file_in_use_is_named(self):
        self.each(self.check_in_use, self.cells())

    def check_in_use(self, form, user):
        d, ws, root, served = self.served(form, user)
        target = os.path.join(root, 'web', 'index.html')
        line = record(target.encode(), b'e', SPARE).ljust(RECORD, b'\0')
        beside = os.path.join(ws, '.ann.vqftpd-uploads')
        write_file(beside, HEADER + line, user)
        holders = [Holder(self, beside, RECORD, RECORD)]
        old_state = os.path.join(os.path.realpath(d), '.vqftpd-state')
        os.makedirs(old_state, 0o700, exist_ok=True)
        owned_by(old_state, user)
        digest = hashlib.md5(os.path.realpath(root).encode()).hexdigest()
        based = os.path.join(old_state, digest + '.uploads')
        locks = os.path.join(old_state, digest + '.locks')
        write_file(based, HEADER + line, user)
        if not os.path.exists(locks):
            write_file(locks, b'', user)
        holders.append(Holder(self, locks, target_byte('web/index.html'), 1))
        said(served.login().quit)
        for holder in holders:
            holder.release()
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assert_each_named_once(served, [IN_USE_TEXT % beside, IN_USE_TEXT % based])


if __name__ == '__main__':
    unittest.main()
