"""The table of server commands that a "user-<command>" call runs.

Each handler takes the session and the received call; the session sends
"release" after it returns.  This module holds the commands that exist for
tests of the connection itself ("echo", "fail", "bulk", "prompt", "input",
"callback", "dump") and joins the depot commands of the other modules into
one table.
"""

import cmd_auth
import cmd_files
import cmd_forms
import cmd_integ
import cmd_query
import cmd_submit


def pattern(size):
    """The test payload of `size` bytes: byte k is k mod 251."""
    block = bytes(range(251))
    return (block * (size // 251 + 1))[:size]


def cmd_echo(session, msg):
    """Sends every positional argument back as one line of output."""
    for arg in msg.args():
        session.send('client-OutputInfo', [('level', '0'), ('data', arg)])


def cmd_fail(session, msg):
    """Sends a line of output, then one error per argument naming it."""
    session.send('client-OutputInfo', [('level', '0'), ('data', 'failing')])
    for arg in msg.args() or [b'']:
        session.send_error('%path% - no such file(s).', severity=3,
                           generic=17, subsystem=6, unique=127,
                           values=[('path', arg)])


def cmd_bulk(session, msg):
    """Sends blocks of binary output under flow control.

    "compress" = "1" first switches the connection to compression; "data"
    is sent back as it came, else "size" bytes of the test pattern; "count"
    blocks (default 1).
    """
    if msg.text('compress') == '1':
        session.compress()
    data = msg.get('data')
    if data is None:
        data = pattern(int(msg.text('size', '0')))
    for _ in range(int(msg.text('count', '1'))):
        session.send('client-OutputBinary', [('data', data)])


def cmd_prompt(session, msg):
    """Asks the client the first argument as a prompt ("noecho" when the
    second is "noecho") and sends the answer back as output."""
    args = [a.decode('utf-8', 'replace') for a in msg.args()] or ['Answer: ']
    pairs = [('data', args[0]), ('confirm', 'dm-PromptAnswer')]
    if args[1:2] == ['noecho']:
        pairs.append(('noecho', ''))
    reply = session.call('client-Prompt', pairs, 'dm-PromptAnswer')
    session.send('client-OutputInfo', [('level', '0'),
                                       ('data', reply.get('data', b''))])


def cmd_input(session, msg):
    """Asks the client for input and sends it back as text output."""
    reply = session.call('client-InputData', [('confirm', 'dm-InputAnswer')],
                         'dm-InputAnswer')
    session.send('client-OutputText', [('data', reply.get('data', b''))])


def cmd_callback(session, msg):
    """Sends any client function: the first argument names it, the others
    are "name=value" variables (values are bytes, zero bytes included).
    With a "confirm" variable it waits for the answer (or for the function
    a "decline" variable names) and sends the answer's variables back, one
    "name=value" output line each. An argument "+" starts the next call of
    the same command, so that a multi-step exchange (a merge) can be sent."""
    args = msg.args()
    calls = [[]]
    for a in args:
        if a == b'+':
            calls.append([])
        else:
            calls[-1].append(a)
    for call in calls:
        if call:
            _callback_one(session, call)


def _callback_one(session, args):
    pairs = [tuple(a.split(b'=', 1)) for a in args[1:] if b'=' in a]
    answer = dict(pairs).get(b'confirm')
    func = args[0].decode('utf-8', 'replace')
    if answer is None:
        session.send(func, pairs)
        return
    answers = [answer.decode('utf-8', 'replace')]
    decline = dict(pairs).get(b'decline')
    if decline is not None:
        answers.append(decline.decode('utf-8', 'replace'))
    reply = session.call(func, pairs, *answers)
    for name, value in reply.pairs:
        session.send('client-OutputInfo', [
            ('level', '0'), ('data', name + b'=' + value)])


def cmd_dump(session, msg):
    """Writes the depot dump now (to the --dump file; a client never names
    the file)."""
    path = session.config.dump
    if path:
        session.server.depot.dump(path)
        session.send('client-OutputInfo', [('level', '0'),
                                           ('data', 'dumped ' + path)])


COMMANDS = {
    'echo': cmd_echo,
    'fail': cmd_fail,
    'bulk': cmd_bulk,
    'prompt': cmd_prompt,
    'input': cmd_input,
    'dump': cmd_dump,
    'callback': cmd_callback,
}
for _module in (cmd_query, cmd_forms, cmd_auth, cmd_files, cmd_submit,
                cmd_integ):
    COMMANDS.update(_module.COMMANDS)
