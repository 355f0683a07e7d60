#!/usr/bin/env python3
"""Opens N TCP connections to a TLS port and leaves each in one state, so that every
connection costs the server what that state costs. Writes the number held to READY_FILE,
then waits for RELEASE_FILE to appear (at most 10 minutes) and closes them all.
Modes (default hello):
  hello       one ClientHello, never the rest of the handshake
  half-hello  the first half of a ClientHello
  silent      nothing at all
  tls-idle    the whole handshake (ALPN http/1.1), then nothing
  h2-idle     the whole handshake (ALPN h2), the HTTP/2 preface and SETTINGS, the server's
              SETTINGS acknowledged, then nothing
  h2-used     as h2-idle, then 10 GET requests at once, all answered, then nothing
  slowloris   the whole handshake (ALPN http/1.1) and part of a request header
Usage: pending_handshakes.py HOST PORT N READY_FILE RELEASE_FILE [mode]"""
import os
import socket
import ssl
import sys
import time

host, port, count, ready, release = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                     sys.argv[4], sys.argv[5])
mode = sys.argv[6] if len(sys.argv) > 6 else "hello"


def context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


ctx = context(["h2", "http/1.1"])
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
hello_maker = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
try:
    hello_maker.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
SETTINGS_ACK = bytes([0, 0, 0, 4, 1, 0, 0, 0, 0])


def h2_settle(s):
    """Sends the preface and SETTINGS and acknowledges the server's SETTINGS; returns what
    followed them."""
    s.sendall(PREFACE)
    data = b""
    while True:
        while len(data) >= 9:
            length = int.from_bytes(data[0:3], "big")
            if len(data) < 9 + length:
                break
            kind, flags = data[3], data[4]
            data = data[9 + length:]
            if kind == 4 and not flags & 1:
                s.sendall(SETTINGS_ACK)
                return data
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk


def h2_requests(s, count, data):
    """Sends count GET / at once (streams 1, 3, ...) and reads until all are answered; data
    is what was read beyond the server's SETTINGS."""
    block = bytes([0x82, 0x87, 0x84, 0x41, 9]) + b"localhost"  # GET https / localhost
    frames = b""
    for i in range(count):
        frames += (len(block).to_bytes(3, "big") + bytes([1, 5]) +
                   (2 * i + 1).to_bytes(4, "big") + block)
    s.sendall(frames)
    ended = 0
    while ended < count:
        while len(data) >= 9:
            length = int.from_bytes(data[0:3], "big")
            if len(data) < 9 + length:
                break
            kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big")
            data = data[9 + length:]
            if kind in (0, 1) and flags & 1 and stream % 2 == 1:
                ended += 1
            elif kind == 3 or kind == 7:
                raise OSError("stream reset or connection ended")
        if ended < count:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed")
            data += chunk


def open_one():
    raw = socket.create_connection((host, port), timeout=10)
    if mode == "silent":
        return raw
    if mode in ("hello", "half-hello"):
        raw.sendall(hello if mode == "hello" else hello[:len(hello) // 2])
        return raw
    if mode == "h2-used":  # the requests go out at once, not after the ACK of what went before
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    alpn = ["h2"] if mode.startswith("h2-") else ["http/1.1"]
    s = context(alpn).wrap_socket(raw, server_hostname="localhost")
    if mode.startswith("h2-"):
        rest = h2_settle(s)
        if mode == "h2-used":
            h2_requests(s, 10, rest)
    elif mode == "slowloris":
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
    return s


held = []
for _ in range(count):
    try:
        held.append(open_one())
    except OSError:
        break
# Wait until the server has answered every hello: then each handshake holds its state.
if mode == "hello":
    for s in held:
        try:
            s.settimeout(5)
            s.recv(65536)
        except OSError:
            pass
time.sleep(1)
with open(ready, "w") as f:
    f.write(str(len(held)))
deadline = time.monotonic() + 600
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.1)
for s in held:
    s.close()
