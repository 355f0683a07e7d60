#!/usr/bin/env python3
"""Opens N keep-alive connections, makes one request on each, then holds them all open.
Writes the number held to READY_FILE and sleeps until killed (at most 10 minutes)."""
import socket
import sys
import time

host, port, count, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
held = []
for _ in range(count):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        held.append(s)
    except OSError:
        break
with open(ready, "w") as f:
    f.write(str(len(held)))
time.sleep(600)
