"""Where the server's settings come from, against the real vqftpd (its
service form) in front of the depot simulator over TLS. A setting that
start-up reads (VQFTPROOTBASE, which the start's log entry names) and one
that each session reads (VQTRUST: the trust file that lets its login reach a
depot whose key it must trust) come from the same source, and win over the
same others, at start-up and in every session:

- the environment;
- a VQCONFIG file in the directory the server starts in, over the
  environment, whatever PWD its launcher passed on;
- the server's service key in the key store, over the environment;
- never the settings file that VQENVIRO names, whether VQCONFIG is set or
  not (the server always runs under a service name, its program's): the
  start's log says that file is not read.

Each is run as the tests' user and, when the tests run as root, as nobody."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from ftp_session_env import FtpEnv, base_state, read_text
from test_ftp_failed_logins import ftplib_reply, key_fingerprint
from test_ftp_upload_liveness import users

OPENSSL = shutil.which('openssl')
CONFIG = '.vqconfig'
# The key store's path of the service key of the FtpEnv's program (vqftpsvc).
SERVICE_KEY = os.path.join('reg-machine', 'system', 'currentcontrolset', 'services',
                           'vqftpsvc', 'parameters')


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def lines(settings):
    return ''.join('%s=%s\n' % kv for kv in settings.items())


# Each source: given the test's directory and the settings to place, where
# it puts them; answers the environment the server gets beyond that, which
# for the sources that win over the environment holds other values of both.
def in_environment(top, settings):
    return dict(settings)


def in_config_file(top, settings):
    write(os.path.join(top, CONFIG), lines(settings))
    return dict(losing_values(top), VQCONFIG=CONFIG)


def in_service_key(top, settings):
    write(os.path.join(top, SERVICE_KEY, 'values'),
          ''.join('s\t%s\t%s\n' % kv for kv in settings.items()))
    return losing_values(top)


def in_settings_file(top, settings):
    enviro = os.path.join(top, 'vqenviro.txt')
    write(enviro, lines(settings))
    return {'VQENVIRO': enviro}


def in_settings_file_with_config(top, settings):
    # VQCONFIG names files that are nowhere.
    return dict(in_settings_file(top, settings), VQCONFIG='.absent-config')


def losing_values(top):
    """The environment's values where another source should win: a root
    base that holds no workspace, and a trust file that trusts nothing."""
    return {'VQFTPROOTBASE': os.path.join(top, 'other'),
            'VQTRUST': os.path.join(top, 'trusts-nothing.txt')}


# (case, the source, whether the server takes the settings from it)
SOURCES = (
    ('the environment', in_environment, True),
    ('a configuration file', in_config_file, True),
    ('the service key', in_service_key, True),
    ('the settings file', in_settings_file, False),
    ('the settings file, VQCONFIG set', in_settings_file_with_config, False),
)


@unittest.skipIf(OPENSSL is None, 'openssl is not installed')
class SettingsSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix='ftpsettings-keys-')
        cls.key = os.path.join(cls.keys, 'depot.key')
        cls.cert = os.path.join(cls.keys, 'depot.crt')
        subprocess.run([OPENSSL, 'req', '-x509', '-newkey', 'rsa:2048', '-nodes',
                        '-keyout', cls.key, '-out', cls.cert, '-days', '2',
                        '-subj', '/CN=depot.example'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.fingerprint = key_fingerprint(cls.cert)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftpsettings-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def serve(self, top, place, user):
        """The server, started in top with the settings placed by place: a
        root base of top/ws (where the workspaces are) and a trust file
        top/trust.txt that trusts the depot's key."""
        root_base = os.path.join(top, 'ws')
        trust = os.path.join(top, 'trust.txt')
        os.makedirs(os.path.join(top, 'other'))
        # A launcher that changed directory and passed on its own PWD.
        elsewhere = os.path.join(top, 'elsewhere')
        os.makedirs(elsewhere)
        write(os.path.join(elsewhere, CONFIG), lines(losing_values(top)))
        env = {'VQFTPROOTBASE': None, 'VQTRUST': None, 'PWD': elsewhere}
        env.update(place(top, {'VQFTPROOTBASE': root_base, 'VQTRUST': trust}))
        ftp = FtpEnv(top, base_state(root_base), sim_args=('--cert', self.cert, '--key', self.key),
                     depot_scheme='ssl:', env=env, case=self, user=user)
        # Read at each login: written once the depot's port is known.
        write(trust, '127.0.0.1:%d=**++**:%s\n' % (ftp.sim_port, self.fingerprint))
        if user is not None:
            entry = pwd.getpwnam(user)
            os.chown(trust, entry.pw_uid, entry.pw_gid)
        return ftp, root_base

    def check(self, place, taken, user):
        top = tempfile.mkdtemp(dir=self.dir)
        ftp, root_base = self.serve(top, place, user)
        login = ftplib_reply(ftp.port, 'ann', 'ann-pass')
        ftp.stop_server()
        log = read_text(ftp.log_path)
        base = re.search(r'Workspace root base: (.*)', log)
        self.assertTrue(base, log)
        # Not taken: the defaults, the directory the server started in and
        # no trust file (a depot whose key is not trusted is told 421).
        self.assertEqual(root_base if taken else top, base.group(1).strip(), log)
        self.assertEqual('logged in' if taken else 'error_temp: 421 Depot server not available; '
                         'try again later.', login, log)
        enviro = os.path.join(top, 'vqenviro.txt')
        said = [line for line in log.splitlines() if 'VQENVIRO' in line]
        if os.path.exists(enviro):
            self.assertTrue(any(enviro in line for line in said), log)
        else:
            self.assertEqual([], said, log)

    def test_start_up_and_sessions_read_each_setting_from_the_same_source(self):
        for user in users():
            for case, place, taken in SOURCES:
                with self.subTest(case, user=user):
                    self.check(place, taken, user)


if __name__ == '__main__':
    unittest.main()
