#!/usr/bin/python3
"""Loopback peers for the network tests, written on Python's standard library
alone, so that a misreading of the wire shared by our client and our own test
servers cannot pass unseen.

  wire_peer.py tls --cert FILE --key FILE [--forward HOST:PORT] [--ccm-only]
      A TLS server on 127.0.0.1: after the handshake it forwards the plain
      bytes to HOST:PORT (a TLS terminator in front of a proxy), or echoes them.
      With --ccm-only it speaks TLS 1.2 with the AES-CCM suites alone, which
      OpenSSL's default client list leaves out and GnuTLS offers (an ECDSA
      certificate is needed).
  wire_peer.py tcp [--greeting TEXT]
      A TCP server on 127.0.0.1 and on ::1 that sends TEXT as soon as a client
      connects, then echoes.

Each prints the port it listens on (tcp: the IPv4 port, then the IPv6 port) as
one line on standard output once it accepts connections, and serves until it
is terminated.
"""

import argparse
import socket
import ssl
import sys
import threading

IDLE_SECONDS = 120


def close_quietly(*socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def echo(conn):
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    except OSError:
        pass
    finally:
        close_quietly(conn)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        close_quietly(src, dst)


def forward(conn, target):
    try:
        upstream = socket.create_connection(target, timeout=IDLE_SECONDS)
    except OSError:
        close_quietly(conn)
        return
    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
    pump(conn, upstream)


def accept_forever(listener, handle):
    while True:
        conn, _ = listener.accept()
        conn.settimeout(IDLE_SECONDS)
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def listen(family, host):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen(64)
    return s


def run_tls(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.ccm_only:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES256-CCM")
    target = None
    if args.forward:
        host, _, port = args.forward.rpartition(":")
        target = (host, int(port))

    def handle(raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            # The client refused the certificate, or went away.
            close_quietly(raw)
            return
        if target:
            forward(conn, target)
        else:
            echo(conn)

    listener = listen(socket.AF_INET, "127.0.0.1")
    print(listener.getsockname()[1], flush=True)
    accept_forever(listener, handle)


def run_tcp(args):
    greeting = args.greeting.encode()

    def handle(conn):
        try:
            conn.sendall(greeting)
        except OSError:
            close_quietly(conn)
            return
        echo(conn)

    v4 = listen(socket.AF_INET, "127.0.0.1")
    v6 = listen(socket.AF_INET6, "::1")
    threading.Thread(target=accept_forever, args=(v6, handle), daemon=True).start()
    print(v4.getsockname()[1], v6.getsockname()[1], flush=True)
    accept_forever(v4, handle)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="kind", required=True)
    tls = sub.add_parser("tls")
    tls.add_argument("--cert", required=True)
    tls.add_argument("--key", required=True)
    tls.add_argument("--forward")
    tls.add_argument("--ccm-only", action="store_true")
    tcp = sub.add_parser("tcp")
    tcp.add_argument("--greeting", default="")
    args = parser.parse_args()
    if args.kind == "tls":
        run_tls(args)
    else:
        run_tcp(args)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
