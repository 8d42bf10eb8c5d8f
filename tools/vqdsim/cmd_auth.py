"""Passwords, tickets and the login exchange: "login", "logout", the
"client-Crypto" challenge before commands, the password check and the
check that a workspace with a "Host" is used from that host alone.

A password never travels in clear.  hash(p) is the MD5 digest of p as 32
upper-case hexadecimal digits; MD5(a + b) is the digest of the bytes of a
followed by those of b.  At protocol level 29 and above the answers also
mix in the server's address as the client sees it ("host:port").

- login: "client-Prompt" with "digest" = a challenge c; the client answers
  "data" = MD5(hash(password) + c), then MD5(that + address) from level 29.
  On success "client-SetPassword" hands over a new ticket ("data2" =
  "login").
- client-Crypto: "token" = t; the client answers "token" = MD5(t + h) with
  h its ticket or hash(password) (a 32-digit password is taken as it is),
  then MD5(that + address) from level 29; "token2" likewise for a second
  password.
"""

import hashlib
import os

import messages

# Commands that run without a proven password.
OPEN_COMMANDS = {'login', 'logout', 'info', 'discover', 'echo', 'fail',
                 'bulk', 'prompt', 'input', 'dump', 'callback'}

# Commands that read or change a workspace's files, opened files or
# changelists: refused from any host but the workspace's "Host" when it has
# one (host names compared without case).
WORKSPACE_COMMANDS = {'sync', 'add', 'edit', 'delete', 'revert', 'lock',
                      'unlock', 'reopen', 'opened', 'change', 'submit',
                      'integ', 'integrate', 'resolve', 'move'}


def md5(text):
    if isinstance(text, str):
        text = text.encode('utf-8')
    return hashlib.md5(text).hexdigest().upper()


def is_hash(text):
    return len(text) == 32 and all(c in '0123456789abcdefABCDEF'
                                   for c in text)


def new_secret():
    return os.urandom(16).hex().upper()


def peer_address(session, reply):
    """The address the client saw; from the socket, else the reply's
    "daddr" (a client on pipes knows no address)."""
    daddr = reply.text('daddr') if reply is not None else None
    if session.local_address is not None:
        if daddr is not None and daddr != session.local_address:
            session.server.depot.violation(
                kind='daddr', sent=daddr, expected=session.local_address)
        return session.local_address
    return daddr


def mix_address(session, value, address):
    if session.config.level >= 29 and address:
        return md5(value + address)
    return value


def login_answer(session, password, challenge, address):
    """What a client must answer to a login challenge."""
    a = md5(password)
    if challenge:
        a = md5(a + challenge)
    return mix_address(session, a, address)


def crypto_answer(session, secret, token, address):
    h = secret if is_hash(secret) else md5(secret)
    return mix_address(session, md5(token + h), address)


def secrets_of(user):
    """Every secret that proves `user`: tickets and the password hash."""
    out = list(user.tickets)
    if user.password:
        out.append(md5(user.password))
    return out


def crypto(session, user):
    """Sends "client-Crypto" and checks the answer; True when it proves
    `user` (a user object or None)."""
    token = new_secret()
    pairs = [('token', token), ('confirm', 'dm-Crypto')]
    if session.config.crypto_address:
        pairs.append(('serverAddress', session.config.crypto_address))
    if user is not None:
        pairs.append(('user', user.name))
    reply = session.call('client-Crypto', pairs, 'dm-Crypto')
    address = peer_address(session, reply)
    answers = {reply.text('token', ''), reply.text('token2', '')} - {''}
    ok = user is not None and any(
        crypto_answer(session, s, token, address) in answers
        for s in secrets_of(user))
    session.server.depot.crypto_results.append({
        'user': user.name if user is not None else reply.text('user', ''),
        'token': 'ok' if ok else 'bad' if answers else 'empty'})
    return ok


def before_command(session, msg, name):
    """Runs before every command: the Crypto challenge when asked for, and
    the password check.  False refuses the command (message sent)."""
    config = session.config
    user_name = msg.text('user') or 'nouser'
    user = session.server.depot.user(user_name)
    proven = False
    if config.crypto:
        proven = crypto(session, user)
    if not host_allowed(session, msg, name):
        return False
    if not config.check_passwords or name in OPEN_COMMANDS:
        return True
    if user is None:
        session.message(messages.PASSWORD_NEEDED)
        return False
    if not user.password or proven or user.name in session.logged_in:
        return True
    session.message(messages.PASSWORD_NEEDED)
    return False


def host_allowed(session, msg, name):
    if name not in WORKSPACE_COMMANDS:
        return True
    ws = session.server.depot.workspace(msg.text('client') or '')
    if ws is None or not ws.host:
        return True
    if (msg.text('host') or '').lower() == ws.host.lower():
        return True
    session.message(messages.WRONG_HOST, client=ws.name, host=ws.host)
    return False


def cmd_login(session, msg):
    """login [-s]: asks for the password with a challenge, hands over a
    ticket."""
    depot = session.server.depot
    name = msg.text('user') or 'nouser'
    user = depot.user(name)
    args = [a.decode() for a in msg.args()]
    if user is None and session.config.check_passwords:
        session.message(messages.NO_SUCH_USER, user=name)
        return
    if user is None or not user.password:
        session.message(messages.LOGIN_NOT_NEEDED)
        return
    if '-s' in args:
        if user.name in session.logged_in:
            session.message(messages.LOGGED_IN, user=user.name)
        else:
            session.message(messages.PASSWORD_NEEDED)
        return
    challenge = new_secret()
    reply = session.call('client-Prompt', [
        ('data', messages.ENTER_PASSWORD), ('noecho', ''),
        ('digest', challenge), ('user', user.name),
        ('confirm', 'dm-Login')], 'dm-Login')
    want = login_answer(session, user.password, challenge,
                        peer_address(session, reply))
    if reply.text('data', '') != want:
        session.message(messages.BAD_PASSWORD)
        return
    ticket = new_secret()
    user.tickets.append(ticket)
    session.logged_in.add(user.name)
    pairs = [('data', ticket), ('data2', 'login'), ('user', user.name)]
    if session.config.server_address:
        pairs.append(('serverAddress', session.config.server_address))
    session.send('client-SetPassword', pairs)
    session.message(messages.LOGGED_IN, user=user.name)


def cmd_logout(session, msg):
    depot = session.server.depot
    name = msg.text('user') or 'nouser'
    user = depot.user(name)
    if user is not None:
        user.tickets.clear()
        session.logged_in.discard(user.name)
        session.send('client-SetPassword', [('data', ''),
                                            ('data2', 'logout'),
                                            ('user', user.name)])
    session.message(messages.LOGGED_OUT, user=name)


COMMANDS = {
    'login': cmd_login,
    'logout': cmd_logout,
}
