"""A file told 226 waits for its submit at its session's end, and records
of it come back meanwhile: a copy of the uploads file taken while the file
was received, put back once it was told 226 (written over the file with cp,
or moved over it with mv), or an uploads file of an earlier version whose
record names the file (beside the root, and in the root base's state
directory). With and without another login while it waits, and with the
depot refusing the session's submit (the file then waits for a later
session's), in the inetd form and with one standalone server, the server
run as the tests' user and, when the tests run as root, as nobody: the
session's submit takes the file (or a later session's does), and no later
login undoes it. What the session knows (it placed the file, it holds its
pending byte) outranks any record."""

import hashlib
import os
import shutil
import unittest

from ftp_session_env import base_state, head, opened, rev
from test_ftp_earlier_forms import HEADER, SPARE, owned_by, write_file
from test_ftp_journal_states import record
from test_ftp_upload_liveness import (BLOCKS, OLD, LivenessCase, Served, Upload, forms, landed,
                                      said, users)

HOWS = ('a copy written back with cp', 'a copy moved back with mv',
        'an earlier file beside the root', 'an earlier file in the root base')
# (the file stored, its revisions before)
TARGETS = (('new.bin', 0), ('old.bin', 1))
MEANWHILE = ('nothing else', 'another login', 'its submit refused')


def put_back(how, uploads, copy, user):
    """Puts the copy of the uploads file back as an operator does, with
    its owner and mode (one open to others is refused whatever it holds)."""
    if how == 'a copy written back with cp':
        with open(copy, 'rb') as f:
            data = f.read()
        with open(uploads, 'wb') as f:
            f.write(data)
    else:
        moved = uploads + '.restored'
        shutil.copy2(copy, moved)
        owned_by(moved, user)
        os.replace(moved, uploads)


def plant_earlier(how, served, target, kind, user):
    """An uploads file of an earlier version whose one record, a cut
    upload, names target."""
    line = HEADER + record(target.encode(), kind, SPARE)
    if how == 'an earlier file beside the root':
        write_file(os.path.join(os.path.dirname(served.root),
                                '.%s.vqftpd-uploads' % os.path.basename(served.root)), line, user)
        return
    state = os.path.join(os.path.realpath(served.tmp), '.vqftpd-state')
    os.makedirs(state, 0o700, exist_ok=True)
    owned_by(state, user)
    digest = hashlib.md5(os.path.realpath(served.root).encode()).hexdigest()
    write_file(os.path.join(state, digest + '.uploads'), line, user)


class RecordsOfAWaitingFile(LivenessCase):
    def test_neither_leave_it_out_of_the_submit_nor_have_it_undone(self):
        self.each(self.check, [(form, user, how, name, before, meanwhile)
                               for form in forms('inetd', 'one server')
                               for user in users(form == 'inetd')
                               for how in HOWS
                               for name, before in TARGETS
                               for meanwhile in MEANWHILE])

    def check(self, form, user, how, name, before, meanwhile):
        d = self.fresh()
        os.chmod(d, 0o755)
        state = base_state(os.path.join(d, 'ws'))
        if before:
            state['files']['//depot/' + name] = [rev(OLD, ftype='binary')]
        if meanwhile == 'its submit refused':
            # The session's second "opened", its submit's list of the files
            # to take (the first is its login's).
            state['faults'] = [{'command': 'opened', 'after': 1, 'times': 1,
                                'error': 'opened refused: the depot is away'}]
        served = Served(self, d, state, form, user)
        target = os.path.join(served.root, name)
        a = served.login()
        upload = Upload(a, name)
        self.assertIsNone(upload.refused)
        upload.send(BLOCKS // 2)
        copy = os.path.join(d, 'uploads.copy')
        shutil.copy2(served.uploads(), copy)
        told = upload.finish()
        self.assertTrue(told.startswith('226'), told)
        # The upload's end is done once the next command is answered.
        said(lambda: a.voidcmd('NOOP'))
        if how.startswith('a copy'):
            put_back(how, served.uploads(), copy, user)
        else:
            plant_earlier(how, served, target, b'e' if before else b'a', user)
        if meanwhile == 'another login':
            said(served.login(other=True).quit)
        said(a.quit)
        # Every session's end is done before the next login.
        log = ''
        if served.activator is None:
            self.assertEqual(0, served.env.stop_server())
            log = served.log()
            served.env.restart_server()
            served.servers = [served.env.server]
            served.port = served.other_port = served.env.port
        else:
            self.assertTrue(served.sessions_ended(), 'the sessions did not end')
        said(served.login().quit)
        state, stuck = served.stop()
        log += served.log()
        self.assertEqual([], stuck)
        self.assertTrue(landed(state, name, before + 1, upload.data),
                        'told 226, the depot holds %s' % (head(state, '//depot/' + name),))
        self.assertEqual([], opened(state))
        for undone in ('Upload of %s by ann' % target, '%s could not be submitted' % target):
            self.assertNotIn(undone, log)

if __name__ == '__main__':
    unittest.main()
