#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# One client's TLS server for tls_check.exe, on a free loopback port, which
# it prints first:
#   tls_server.py MODE CERT KEY [CLIENT_CA] [tls1.2 | tls1.1 | tls1.0]
# MODE: echo (each line comes back in two records at once), greet (a line
# sent with the handshake's last bytes, and nothing more), deaf (reads
# nothing after the handshake), bye (ends the session at once, as TLS
# does: close_notify), midrecord
# (half a record, then the close), oversized (a record header past what TLS
# allows, and its bytes), silent (a port that says nothing), telnet (a
# telnet server's first bytes), dribble (a handshake record that never
# ends), hangup (a close at once), cut (half the first flight, then the
# close), renegotiate (openssl's server asks to renegotiate TLS 1.2 once
# the handshake is done). With CLIENT_CA, a client certificate it signed
# is required.
import socket
import ssl
import sys
import time

mode, cert, key = sys.argv[1:4]
client_ca = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "-" else None

if mode == "renegotiate":
    # Python's ssl cannot ask for it: openssl's own server, told to once
    # the handshake is done, under TLS 1.2 (1.3 has no renegotiation).
    import subprocess
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                               "-key", key, "-tls1_2", "-naccept", "1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        for said in server.stdout:
            if said.startswith("ACCEPT"):
                print(said.rsplit(":", 1)[1].strip(), flush=True)
            if said.startswith("CIPHER is"):
                server.stdin.write("r\n")
                server.stdin.flush()
                time.sleep(3)
                break
    finally:
        server.kill()
        server.wait()
    sys.exit(0)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
listener.settimeout(60)
conn, _ = listener.accept()
conn.settimeout(10)

if mode == "silent":
    time.sleep(6)
    sys.exit(0)
if mode == "telnet":
    conn.sendall(b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x2c")
    time.sleep(6)
    sys.exit(0)
if mode == "hangup":
    conn.close()
    sys.exit(0)
if mode == "dribble":
    conn.sendall(b"\x16\x03\x03\x40\x00")
    for _ in range(80):
        time.sleep(0.1)
        conn.sendall(b"\x00")
    sys.exit(0)

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
if "tls1.2" in sys.argv[4:]:
    context.maximum_version = ssl.TLSVersion.TLSv1_2
# An old server that speaks one version before 1.2 alone.
for name, version in (("tls1.0", "TLSv1"), ("tls1.1", "TLSv1_1")):
    if name in sys.argv[4:]:
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version = context.maximum_version = getattr(ssl.TLSVersion, version)
        context.set_ciphers("ALL:@SECLEVEL=0")
if client_ca:
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(client_ca)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_side=True)


def flush():
    data = outgoing.read()
    if data:
        conn.sendall(data)


def more():
    data = conn.recv(65536)
    if not data:
        sys.exit(0)
    incoming.write(data)


def until(step):
    while True:
        try:
            return step()
        except ssl.SSLWantReadError:
            flush()
            more()


if mode == "cut":
    # Half of its first flight, then the close.
    more()
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    first = outgoing.read()
    conn.sendall(first[: len(first) // 2])
    conn.close()
    sys.exit(0)

try:
    until(tls.do_handshake)
    if mode == "greet":
        # The line at once, in the same segment as the handshake's end.
        tls.write(b"hello, pad\n")
    flush()
except (ssl.SSLError, OSError) as e:
    flush()
    print("handshake:", e, file=sys.stderr)
    sys.exit(0)

if mode == "bye":
    try:
        tls.unwrap()
    except ssl.SSLWantReadError:
        pass
    flush()
    time.sleep(3)
    sys.exit(0)
if mode in ("greet", "deaf"):
    time.sleep(8)
    sys.exit(0)
if mode == "midrecord":
    tls.write(b"hello, pad\n")
    record = outgoing.read()
    conn.sendall(record[: len(record) // 2])
    conn.shutdown(socket.SHUT_WR)
    time.sleep(1)
    sys.exit(0)
if mode == "oversized":
    conn.sendall(b"\x17\x03\x03\xff\xff" + b"\x00" * 65535)
    time.sleep(2)
    sys.exit(0)

line = b""
try:
    while True:
        got = until(lambda: tls.read(4096))
        if not got:
            print("the client ended the session (close_notify)", file=sys.stderr)
            break
        line += got
        while b"\n" in line:
            first, line = line.split(b"\n", 1)
            tls.write(first[:3])
            tls.write(first[3:] + b"\n")
            flush()
except (ssl.SSLError, OSError, SystemExit):
    pass
