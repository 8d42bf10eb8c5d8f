#!/usr/bin/env python3
"""vqdsim: a depot server simulator for tests.

  vqdsim.py [--listen [ssl:][HOST:]PORT] [--cert FILE --key FILE] [--log FILE]
            [--lowmark N] [--himark N]
  vqdsim.py --stdio [--log FILE] ...

With --listen (default 127.0.0.1:0) it serves each connection on a thread of
its own and prints the bound port number on a line of its own once it
listens; port 0 picks a free port.  An "ssl:" prefix serves TLS with the
certificate and key given by --cert and --key (PEM files).  It ends when its standard input reaches
end of file, so a test that started it only has to close the pipe.  With
--stdio it serves the one connection on its standard input and output (the
form a command-pipe client starts) and ends with it.
"""

import argparse
import os
import socket
import ssl
import sys
import threading

from channel import Channel
from commands import COMMANDS
from msglog import MessageLog
from session import Session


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


def serve_socket(args, log):
    tls = tls_context(args)
    host, port = parse_listen(args.listen)
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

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
        if tls is not None:
            try:
                sock = tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as exc:
                log.note(conn_id, 'tls handshake failed: %s' % exc)
                sock.close()
                return
        with sock:
            session = Session(Channel.for_socket(sock), COMMANDS, log,
                              conn_id, args.lowmark, args.himark)
            session.serve()
            if tls is not None:
                try:
                    sock.unwrap()  # a proper close notification
                except (ssl.SSLError, OSError):
                    pass

    threading.Thread(target=accept_loop, daemon=True).start()
    # Standard input's end is the signal to stop.
    while sys.stdin.buffer.read(4096):
        pass
    listener.close()


def serve_stdio(args, log):
    rfd, wfd = sys.stdin.fileno(), sys.stdout.fileno()
    # Nothing else may reach the connection.
    sys.stdout = sys.stderr
    session = Session(Channel.for_fds(rfd, wfd), COMMANDS, log, 1,
                      args.lowmark, args.himark)
    session.serve()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--listen', default='127.0.0.1:0')
    parser.add_argument('--stdio', action='store_true')
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--log')
    parser.add_argument('--lowmark', type=int, default=700)
    parser.add_argument('--himark', type=int, default=2000)
    args = parser.parse_args()
    log = MessageLog(args.log)
    if args.stdio:
        serve_stdio(args, log)
    else:
        serve_socket(args, log)
    return 0


if __name__ == '__main__':
    os.umask(0o077)
    sys.exit(main())
