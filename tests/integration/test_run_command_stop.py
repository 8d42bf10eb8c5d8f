"""The run command (scripts/run) in a terminal, stopped by Ctrl-C typed
twice while an upload is running: the terminal's interrupt character goes
through a pseudo-terminal, so that the whole foreground process group (the
script, vqftpd and the simulator) gets SIGINT, as at a keyboard. The
script is the session leader, or runs under one as a command of a shell.
The second Ctrl-C comes while vqftpd still waits for the running upload:
the script answers it and goes on stopping; vqftpd cuts the upload and
undoes it in the depot; the simulator ends after vqftpd and writes the
depot's final state, which holds nothing of the cut upload; the terminal
gets the "stopped." line."""

import ftplib
import glob
import json
import os
import re
import select
import shutil
import sys
import tempfile
import termios
import time
import unittest

from ftp_session_env import (SOURCE, TIMEOUT, as_user, end_group, give_to, opened,
                             place_program, read_text, server_env, spawn, unprivileged_user,
                             wait_for)

STOP_WAIT = 5

# Runs argv[2:] on the terminal on its standard input, taken as the
# controlling terminal of the session this process leads: as the session
# leader itself (argv[1] "leader"), or (argv[1] "shell") as a shell's
# command, which the terminal's interrupt reaches and the shell does not
# obey.
_TERMINAL = r'''
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
if sys.argv[1] == "leader":
    os.execvp(sys.argv[2], sys.argv[2:])
signal.signal(signal.SIGINT, lambda *_: None)
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
os.waitpid(pid, 0)
'''


class Terminal:
    """A pseudo-terminal: its program's output as read so far, and the
    keyboard's interrupt."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.text = ''
        self.ended = False

    def read(self, timeout):
        """Reads what is there within timeout; False once every program on
        the terminal has closed it."""
        if self.ended:
            return False
        if select.select([self.master], [], [], timeout)[0]:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b''
            if not data:
                self.ended = True
                return False
            self.text += data.decode(errors='replace')
        return True

    def wait_for(self, pattern):
        """The match of pattern in the output, once it has come."""
        end = time.monotonic() + TIMEOUT
        while not re.search(pattern, self.text):
            left = end - time.monotonic()
            if left <= 0 or not self.read(left):
                raise AssertionError('no %r in the terminal:\n%s' % (pattern, self.text))
        return re.search(pattern, self.text)

    def read_to_end(self):
        end = time.monotonic() + TIMEOUT
        while self.read(max(0, end - time.monotonic())):
            if time.monotonic() > end:
                raise AssertionError('the terminal stayed open:\n' + self.text)

    def interrupt(self):
        """Types the terminal's interrupt character (Ctrl-C)."""
        os.write(self.master, termios.tcgetattr(self.master)[6][termios.VINTR])

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


# Who else runs it: nobody when the tests run as root.
USER, _ = unprivileged_user()


class RunCommandStop(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='ftprun-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cases = 0

    def start(self, form, user):
        """The run command on a terminal of its own, in form ("leader" or
        "shell"), run as user (None: as the tests), over the vqftpd built
        already; answers the terminal and the port it serves on."""
        self.cases += 1
        tmp = self.tmp = os.path.join(self.dir, 'case%d' % self.cases)
        os.mkdir(tmp)
        top = SOURCE
        if user is not None:
            # The script and the simulator where user can read them.
            top = os.path.join(tmp, 'tree')
            os.makedirs(os.path.join(top, 'scripts'))
            shutil.copy(os.path.join(SOURCE, 'scripts', 'run'), os.path.join(top, 'scripts'))
            shutil.copytree(os.path.join(SOURCE, 'tools', 'vqdsim'),
                            os.path.join(top, 'tools', 'vqdsim'),
                            ignore=shutil.ignore_patterns('__pycache__'))
        give_to(user, tmp)
        env = dict(server_env(tmp), VQ_RUN_PORT='0', VQFTPSTOPWAIT=str(STOP_WAIT),
                   VQ_RUN_PROGRAM=place_program(tmp, user))
        terminal = Terminal()
        self.addCleanup(terminal.close)
        proc = spawn([sys.executable, '-c', _TERMINAL, form] +
                     as_user(['bash', os.path.join(top, 'scripts', 'run')], user),
                     cwd=tmp, env=env, stdin=terminal.slave, stdout=terminal.slave,
                     stderr=terminal.slave)
        self.addCleanup(end_group, proc)
        os.close(terminal.slave)
        terminal.slave = -1
        port = int(terminal.wait_for(r'vqftpd serves the sample depot on 127\.0\.0\.1:(\d+)')
                   .group(1))
        terminal.wait_for('Press Ctrl-C to stop')
        return proc, terminal, port

    def state_dir(self):
        """The state directory the script made in its temporary directory."""
        made, = glob.glob(os.path.join(self.tmp, 'vqftpd-run.*'))
        return made

    def log_path(self):
        return os.path.join(self.state_dir(), 'vqftpd.log')

    def start_upload(self, port):
        """ann's upload of a new file, running: part of its data sent and
        the data connection kept open."""
        f = ftplib.FTP()
        f.connect('127.0.0.1', port, timeout=TIMEOUT)
        self.addCleanup(f.close)
        f.login('ann', 'ann-pass')
        f.voidcmd('TYPE I')
        data = f.transfercmd('STOR cut.bin')
        self.addCleanup(data.close)
        data.sendall(b'c' * (1 << 20))
        return f

    def test_a_second_ctrl_c_during_the_stop_is_answered_and_the_stop_completes(self):
        users = [None] + ([USER] if USER else [])
        for user in users:
            for form in ('leader', 'shell'):
                with self.subTest(form=form, user=user or 'the tests\' own'):
                    proc, terminal, port = self.start(form, user)
                    ann = self.start_upload(port)
                    terminal.interrupt()
                    terminal.wait_for('stopping vqftpd')
                    # vqftpd has begun its stop, and waits for the upload.
                    wait_for(lambda: 'Stopping: ' in read_text(self.log_path()), 'the stop')
                    terminal.interrupt()
                    # The stop cuts the upload once its wait has passed.
                    with self.assertRaises(ftplib.error_temp) as told:
                        ann.voidresp()
                    self.assertTrue(str(told.exception).startswith('426'), told.exception)
                    terminal.read_to_end()
                    proc.wait(timeout=TIMEOUT)
                    state_dir = self.state_dir()
                    dump = os.path.join(state_dir, 'depot-state.json')
                    self.assertTrue(os.path.exists(dump), terminal.text)
                    with open(dump, encoding='utf-8') as f:
                        state = json.load(f)
                    self.assertEqual(opened(state), [])
                    self.assertNotIn('//depot/cut.bin', state['files'])
                    self.assertIn("stopped. Logs and the depot's final state: " + state_dir,
                                  terminal.text)
                    self.assertIn('still stopping: vqftpd gives running transfers %d seconds'
                                  % STOP_WAIT, terminal.text)


if __name__ == '__main__':
    unittest.main()
