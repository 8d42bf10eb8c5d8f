"""The table of server commands that a "user-<command>" call runs.

Each handler takes the session and the received call; the session sends
"release" after it returns.  Later depot commands join the table.
"""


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


COMMANDS = {
    'echo': cmd_echo,
    'fail': cmd_fail,
    'bulk': cmd_bulk,
}
