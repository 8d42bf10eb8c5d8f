"""The uploads file of a workspace changed under live uploads, as an
operator's clean-up or restore does it: removed, moved over by a copy of
itself, written over in place by an older copy (taken while other uploads
of the same names ran), cut short, replaced by an empty file. Each change
comes at a random moment of two uploads (a new file and an edit), in one
process (one standalone server) and in two (the inetd form), while a
session of another process logs in, stores and ends; then the uploads
finish. No upload is refused for it, none told 226 is lost, and no live
upload is undone. And two processes storing one name while the file is
removed or replaced: the second is told 450, the first's upload lands.
And one session whose uploads file is removed or replaced after each of
its uploads: the server's open descriptors do not grow.

Each server runs as the tests' user and, when they run as root, as nobody.
The file is changed by root keeping its owner and mode, as a careful
operator's copy does (cp -p)."""

import io
import os
import random
import unittest

from ftp_session_env import base_state, head, opened, rev, wait_for
from test_ftp_upload_liveness import (BLOCKS, OLD, LivenessCase, Served, Upload, content, forms,
                                      landed, said, users)

ROUNDS = 20
REPEATS = 10
# The uploads of the session whose uploads file changes after each.
DESCRIPTOR_ROUNDS = 6
CHANGES = ('removed', 'moved over by a copy of itself', 'written over by an older copy',
           'cut short', 'replaced by an empty file')


def replace_with(path, data):
    """Moves a file holding data over the file at path, with its owner and
    mode."""
    st = os.stat(path)
    spare = path + '.copy'
    with open(spare, 'wb') as f:
        f.write(data)
    os.chown(spare, st.st_uid, st.st_gid)
    os.chmod(spare, st.st_mode & 0o7777)
    os.replace(spare, path)


def change(how, path, older, rng):
    """Changes the uploads file at path as an operator would; older is
    the file's content at an earlier moment."""
    if not os.path.exists(path):
        raise AssertionError('no uploads file at %s while uploads run' % path)
    if how == 'removed':
        os.remove(path)
    elif how == 'moved over by a copy of itself':
        with open(path, 'rb') as f:
            replace_with(path, f.read())
    elif how == 'written over by an older copy':
        with open(path, 'wb') as f:
            f.write(older)
    elif how == 'cut short':
        size = os.path.getsize(path)
        os.truncate(path, rng.randrange(0, size) if size else 0)
    elif how == 'replaced by an empty file':
        replace_with(path, b'')
    else:
        raise ValueError(how)


def submitted(commands, name):
    """Whether a session's submit has taken name: its local copy synced
    away after the submit."""
    return any(c['command'] == 'sync' and '//depot/%s#none' % name in c['args']
               for c in commands)


def undone(log, root, name):
    return 'Upload of %s by ann to workspace ftp-ann did not complete; undone.' % \
        os.path.join(root, name) in log


class UploadsFileChanged(LivenessCase):
    def test_no_upload_refused_lost_or_undone(self):
        self.each(self.check, [(form, user, how)
                               for form in forms('inetd', 'one server')
                               for user in users(form == 'inetd')
                               for how in CHANGES])

    def check(self, form, user, how):
        rng = random.Random()
        d = self.fresh()
        state = base_state(os.path.join(d, 'ws'))
        for k in range(ROUNDS):
            state['files']['//depot/old%d.bin' % k] = [rev(OLD, ftype='binary')]
        served = Served(self, d, state, form, user)
        older = b''
        # Per name: its revisions, and the data of the last upload told 226.
        refused, revisions, last = [], {}, {}

        def begin(f, name):
            return Upload(f, name, content(name, ' #%d' % revisions.get(name, 0)))

        def end(upload, what=''):
            """Finishes upload and notes its outcome."""
            reply = upload.finish()
            said(upload.f.quit)
            if reply.startswith('226'):
                revisions[upload.name] = revisions.get(upload.name, 0) + 1
                last[upload.name] = upload.data
            elif not upload.refused or what:
                refused.append('%s%s: %s' % (upload.name, what, reply))

        for k in range(ROUNDS):
            new, old = 'new%d.bin' % k, 'old%d.bin' % k
            revisions.setdefault(old, 1)
            if how == 'written over by an older copy':
                # Uploads of the same names after another's, and a copy
                # taken meanwhile: its records lie where those of the
                # uploads below will not.
                first = [begin(served.login(other=i == 1), n)
                         for i, n in enumerate(('pre%d.bin' % k, old, new))]
                for upload in first:
                    upload.send(1)
                with open(served.uploads(), 'rb') as f:
                    older = f.read()
                for upload in first:
                    end(upload, ' (first)')
                # Their sessions' submits are done before the next uploads
                # of those names begin: a next upload that finds its file
                # still opened for an earlier one takes that open over, and
                # the two become one revision.
                stored = [u.name for u in first if last.get(u.name) is u.data]
                wait_for(lambda: all(submitted(served.env.commands(), n) for n in stored),
                         'the first uploads submitted')
            uploads = [begin(served.login(), new), begin(served.login(other=True), old)]
            for upload in uploads:
                if upload.refused:
                    refused.append('%s: %s' % (upload.name, upload.refused))
            moment = rng.randrange(0, BLOCKS + 1)
            for upload in uploads:
                if not upload.refused:
                    upload.send(moment)
            change(how, served.uploads(), older, rng)
            # Another process's session begins, stores and ends.
            other = served.login(other=True)
            pid = served.server_of(other, other=True)
            reply = said(lambda: other.storbinary('STOR other%d.txt' % k,
                                                  io.BytesIO(b'other\n')))
            if not reply.startswith('226'):
                refused.append('other%d.txt: %s' % (k, reply))
            said(other.quit)
            if form == 'inetd':
                self.assertTrue(served.ended(pid), 'the other session did not end')
            for upload in uploads:
                end(upload)
        # A last login undoes what is dead.
        said(served.login().quit)
        state, stuck = served.stop()
        log = served.log()
        lost = [n for n, data in last.items() if not landed(state, n, revisions[n], data)]
        faults = {kind: names for kind, names in (
            ('lost', lost),
            ('undone while live', [n for n in revisions if undone(log, served.root, n)]),
            ('refused', refused), ('not stopped', stuck),
            ('left opened', [o['depotFile'] for o in opened(state)])) if names}
        told = len(last)
        self.assertEqual({}, faults, '; '.join('%s %d' % (k, len(v)) for k, v in faults.items()) +
                         ', of %d names told 226 in %d rounds' % (told, ROUNDS))


class OneNameInTwoProcesses(LivenessCase):
    """Process 1 receives f.bin; the uploads file is removed or replaced
    by a small file; process 2 stores f.bin."""

    WAYS = ('removed', 'replaced by a small file')

    def test_the_second_is_told_busy_and_the_first_lands(self):
        self.each(self.check, [(form, user, way)
                               for form in forms('inetd', 'two servers')
                               for user in users(form == 'inetd')
                               for way in self.WAYS])

    def check(self, form, user, way):
        rng = random.Random()
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), form, user)
        faults, told = [], {}
        for k in range(REPEATS):
            name = 'f%d.bin' % k
            first = Upload(served.login(), name)
            self.assertIsNone(first.refused)
            first.send(rng.randrange(0, BLOCKS))
            path = served.uploads()
            if way == 'removed':
                os.remove(path)
            else:
                replace_with(path, b'x\n')
            second = Upload(served.login(other=True), name, b'second\n')
            if second.refused is None:
                reply = second.finish()
                faults.append('%s: the second was let in (%s)' % (name, reply))
            elif not second.refused.startswith('450'):
                faults.append('%s: the second told %s' % (name, second.refused))
            said(second.f.quit)
            told[name] = first.finish()
            said(first.f.quit)
            if not told[name].startswith('226'):
                faults.append('%s: the first told %s' % (name, told[name]))
        state, stuck = served.stop()
        for name, reply in told.items():
            if reply.startswith('226') and not landed(state, name, 1):
                faults.append('%s: told 226, the depot holds %r' % (
                    name, (head(state, '//depot/' + name) or ('none',))[:1]))
        shown = {f.split(':')[0] for f in faults}
        self.assertEqual([], faults + stuck, '%d of %d rounds' % (len(shown), REPEATS))
        self.assertEqual([], opened(state))


if __name__ == '__main__':
    unittest.main()


class UploadsFileChangedUnderASession(LivenessCase):
    """One session of a standalone server stores a file, then the uploads
    file is changed; again and again. The server's open descriptors,
    counted once each round's NOOP is answered, are as many each round:
    the file it let go is closed."""

    def test_leaks_no_descriptor(self):
        self.each(self.check, [(user, how)
                               for user in users()
                               for how in ('removed', 'moved over by a copy of itself',
                                           'replaced by an empty file')])

    def check(self, user, how):
        rng = random.Random()
        d = self.fresh()
        served = Served(self, d, base_state(os.path.join(d, 'ws')), 'one server', user)
        f = served.login()
        fds = '/proc/%d/fd' % served.server_of(f)
        counts, told = [], []
        for k in range(DESCRIPTOR_ROUNDS):
            name = 'web/f%d.txt' % k
            told.append(said(lambda: f.storbinary('STOR ' + name, io.BytesIO(b'x\n'))))
            change(how, served.uploads(), b'', rng)
            f.voidcmd('NOOP')
            counts.append(len(os.listdir(fds)))
        said(f.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        self.assertEqual([r for r in told if not r.startswith('226')], [])
        self.assertEqual([counts[0]] * DESCRIPTOR_ROUNDS, counts)
        for k in range(DESCRIPTOR_ROUNDS):
            self.assertEqual(('add', 'x\n', 1), head(state, '//depot/web/f%d.txt' % k))
