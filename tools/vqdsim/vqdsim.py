#!/usr/bin/env python3
"""vqdsim: a depot server simulator for tests.

  vqdsim.py [--listen [ssl:][HOST:]PORT] [--cert FILE --key FILE] [--log FILE]
            [--command-log FILE] [--depot FILE] [--dump FILE] [--level N]
            [--unicode] [--nocase] [--security N] [--xfiles N] [--crypto]
            [--check-passwords]
            [--no-discover] [--forms tagged|data] [--address TEXT]
            [--output-errors] [--server-address ADDR] [--crypto-address ADDR]
            [--compress] [--lowmark N] [--himark N]
  vqdsim.py --stdio [--log FILE] ...

With --listen (default 127.0.0.1:0) it serves each connection on a thread of
its own and prints the bound port number on a line of its own once it
listens; port 0 picks a free port.  An "ssl:" prefix serves TLS with the
certificate and key given by --cert and --key (PEM files).  It ends when its
standard input reaches end of file, so a test that started it only has to
close the pipe.  With --stdio it serves the one connection on its standard
input and output (the form a command-pipe client starts) and ends with it.

--log writes every message received as a JSON line (msglog.py);
--command-log writes one JSON line per depot command run. --depot loads the
depot state from a JSON file (see depot.py); --dump names the file the state
is written to at the end, on SIGUSR1 and on the "dump" command. --level sets
the protocol level announced as "server2"; --unicode and --nocase announce a
Unicode and a case-insensitive server; --crypto sends "client-Crypto" before
every command; --check-passwords refuses commands of users with a password
until the connection proved it (login, or a Crypto answer); --no-discover
answers "discover" as an unknown command; --forms data sends forms as form
text instead of fields; --output-errors sends failures as
"client-OutputError" lines instead of messages; --server-address names
"serverAddress" in the ticket a login hands over; --crypto-address names
"serverAddress" in every "client-Crypto"; --compress asks every connection
for compression right after "protocol". --address is the server address
"info" reports.
"""

import argparse
import errno
import os
import signal
import socket
import ssl
import sys
import threading
import time

import cmd_auth
from channel import Channel
from commands import COMMANDS
from depot import Depot
from msglog import MessageLog
from session import Config, Server, Session


def parse_listen(text):
    if text.startswith('ssl:'):
        text = text[4:]
    host, _, port = text.rpartition(':')
    host = host.strip('[]') or '127.0.0.1'
    return host, int(port)


def tls_context(args):
    if not args.listen.startswith('ssl:'):
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


def address_text(sockname):
    host, port = sockname[0], sockname[1]
    if ':' in host:
        host = '[%s]' % host
    return '%s:%d' % (host, port)


def bind_again(listener, address):
    """Binds, and when a given port is taken waits a while for it: a
    simulator started again on the port of one that stopped (a restarted
    server) can find it held for a moment by the local end of some other
    program's connection."""
    deadline = time.monotonic() + 10
    while True:
        try:
            listener.bind(address)
            return
        except OSError as e:
            if (e.errno != errno.EADDRINUSE or not address[1] or
                    time.monotonic() > deadline):
                raise
        time.sleep(0.05)


def serve_socket(args, server):
    tls = tls_context(args)
    host, port = parse_listen(args.listen)
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bind_again(listener, (host, port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    log = server.log

    def accept_loop():
        conn_id = 0
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            conn_id += 1
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve_one, args=(sock, conn_id),
                             daemon=True).start()

    def serve_one(sock, conn_id):
        local = address_text(sock.getsockname())
        if tls is not None:
            try:
                sock = tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as exc:
                log.note(conn_id, 'tls handshake failed: %s' % exc)
                sock.close()
                return
        with sock:
            Session(Channel.for_socket(sock), server, conn_id,
                    local).serve()
            if tls is not None:
                try:
                    sock.unwrap()  # a proper close notification
                except (ssl.SSLError, OSError):
                    pass

    announce_lock = threading.Lock()

    def announce(line):
        with announce_lock:
            sys.stdout.write(line + '\n')
            sys.stdout.flush()

    server.announce = announce
    threading.Thread(target=accept_loop, daemon=True).start()
    # Standard input: a line "release" lets the held calls go on; its end
    # is the signal to stop (and releases them too).
    for line in sys.stdin.buffer:
        if line.strip() == b'release':
            server.release()
    server.release()
    listener.close()


def serve_stdio(args, server):
    rfd, wfd = sys.stdin.fileno(), sys.stdout.fileno()
    # Nothing else may reach the connection.
    sys.stdout = sys.stderr
    Session(Channel.for_fds(rfd, wfd), server, 1).serve()


def dump_on_signal(depot, path):
    """Writes the dump each time SIGUSR1 comes, on a thread of its own that
    waits for it. A handler would run only on the main thread, and only once
    that thread runs again: blocked reading standard input it may not, when
    the signal went to a connection's thread. Blocked here before any other
    thread starts, the signal stays pending for this one alone."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

    def wait_and_dump():
        while True:
            signal.sigwait({signal.SIGUSR1})
            depot.dump(path)

    threading.Thread(target=wait_and_dump, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--listen', default='127.0.0.1:0')
    parser.add_argument('--stdio', action='store_true')
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--log')
    parser.add_argument('--command-log')
    parser.add_argument('--depot')
    parser.add_argument('--dump')
    parser.add_argument('--level', type=int, default=57)
    parser.add_argument('--xfiles', type=int, default=7)
    parser.add_argument('--security', type=int, default=0)
    parser.add_argument('--unicode', action='store_true')
    parser.add_argument('--nocase', action='store_true')
    parser.add_argument('--crypto', action='store_true')
    parser.add_argument('--check-passwords', action='store_true')
    parser.add_argument('--no-discover', action='store_true')
    parser.add_argument('--forms', choices=('tagged', 'data'),
                        default='tagged')
    parser.add_argument('--address', default='depot.example:1666')
    parser.add_argument('--output-errors', action='store_true')
    parser.add_argument('--compress', action='store_true')
    parser.add_argument('--server-address')
    parser.add_argument('--crypto-address')
    parser.add_argument('--lowmark', type=int, default=700)
    parser.add_argument('--himark', type=int, default=2000)
    args = parser.parse_args()
    config = Config(level=args.level, xfiles=args.xfiles,
                    security=args.security, unicode=args.unicode,
                    nocase=args.nocase, crypto=args.crypto,
                    check_passwords=args.check_passwords,
                    discover=not args.no_discover, forms=args.forms,
                    address=args.address, dump=args.dump,
                    output_errors=args.output_errors, compress=args.compress,
                    server_address=args.server_address,
                    crypto_address=args.crypto_address,
                    lowmark=args.lowmark, himark=args.himark)
    depot = Depot.from_file(args.depot, args.nocase)
    server = Server(config, depot, MessageLog(args.log), COMMANDS,
                    cmd_auth.before_command, MessageLog(args.command_log))
    if args.dump:
        dump_on_signal(depot, args.dump)
    try:
        if args.stdio:
            serve_stdio(args, server)
        else:
            serve_socket(args, server)
    finally:
        if args.dump:
            depot.dump(args.dump)
    return 0


if __name__ == '__main__':
    os.umask(0o077)
    sys.exit(main())
