#!/usr/bin/env python3
"""Opens N TCP connections to a TLS port and sends one ClientHello on each, never the
rest of the handshake, so that every connection is a pending handshake on the server
(with "silent" last, sends nothing at all). Writes the number held to READY_FILE, then
waits for RELEASE_FILE to appear (at most 10 minutes) and closes them all.
Usage: pending_handshakes.py HOST PORT N READY_FILE RELEASE_FILE [silent]"""
import os
import socket
import ssl
import sys
import time

host, port, count, ready, release = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                     sys.argv[4], sys.argv[5])
silent = len(sys.argv) > 6 and sys.argv[6] == "silent"
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2", "http/1.1"])
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
hello_maker = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
try:
    hello_maker.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()

held = []
for _ in range(count):
    try:
        s = socket.create_connection((host, port), timeout=5)
        if not silent:
            s.sendall(hello)
        held.append(s)
    except OSError:
        break
# Wait until the server has answered every hello: then each handshake holds its state.
for s in [] if silent else held:
    try:
        s.settimeout(5)
        s.recv(65536)
    except OSError:
        pass
if silent:
    time.sleep(1)
with open(ready, "w") as f:
    f.write(str(len(held)))
deadline = time.monotonic() + 600
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.1)
for s in held:
    s.close()
