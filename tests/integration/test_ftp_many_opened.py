"""A submit that names its files one by one (another session of the
workspace receives a file meanwhile) over more files than one depot
command takes: ann's workspace has 300 files opened for edit and
unchanged; a session of one server receives other.bin while a session of
another server ends. Its "revert -a" of the named files covers every one
of the 300: none becomes a new revision, and the receiving session's file
lands. The servers run as the tests' user and, when the tests run as root,
as nobody."""

import os
import signal
import unittest

from ftp_session_env import base_state, opened, rev
from test_ftp_earlier_forms import owned_by
from test_ftp_upload_liveness import BOUND, LivenessCase, Served, Upload, landed, said, users

FILES = 300


def name(k):
    return 'many/f%03d.txt' % k


class UnchangedFilesNamedOneByOne(LivenessCase):
    def test_are_each_reverted_never_submitted(self):
        self.each(self.check, [(user,) for user in users()])

    def check(self, user):
        d = self.fresh()
        ws = os.path.join(d, 'ws')
        root = os.path.join(ws, 'ann')
        state = base_state(ws)
        state['clients']['ftp-ann']['have'] = {}
        state['opened'] = []
        os.makedirs(os.path.join(root, 'many'))
        for k in range(FILES):
            depot_file = '//depot/' + name(k)
            state['files'][depot_file] = [rev('%s\n' % name(k))]
            state['clients']['ftp-ann']['have'][depot_file] = 1
            state['opened'].append({'depotFile': depot_file, 'client': 'ftp-ann', 'user': 'ann',
                                    'action': 'edit', 'change': 'default', 'type': 'text',
                                    'rev': 1})
            with open(os.path.join(root, name(k)), 'w') as f:
                f.write('%s\n' % name(k))
        served = Served(self, d, state, 'two servers', user)
        for path in (root, os.path.join(root, 'many')):
            owned_by(path, user)
        receiving = Upload(served.login(), 'other.bin')
        self.assertIsNone(receiving.refused)
        receiving.send(1)
        said(served.login(other=True).quit)
        # Its session's end is done once its server has stopped in order.
        second = served.servers[1]
        second.send_signal(signal.SIGTERM)
        self.assertEqual(0, second.wait(timeout=BOUND * 4))
        self.assertTrue(receiving.finish().startswith('226'))
        said(receiving.f.quit)
        state, stuck = served.stop()
        self.assertEqual([], stuck)
        submitted = [name(k) for k in range(FILES) if len(state['files']['//depot/' + name(k)]) > 1]
        self.assertEqual([], submitted)
        self.assertTrue(landed(state, 'other.bin', 1, receiving.data))
        self.assertEqual([], opened(state))


if __name__ == '__main__':
    unittest.main()
