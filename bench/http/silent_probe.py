"""Holds SILENT connections that send nothing against 127.0.0.1:PORT, then sends PROBES
requests one after another, each on a new connection with a 5 s limit, and prints
"answered <n> of <probes> slowest <s>": how many well-behaved clients still get in while
silent ones fill the listener's slots.

Usage: silent_probe.py PORT SILENT PROBES
"""
import socket
import sys
import time

port, silent_count, probes = (int(a) for a in sys.argv[1:4])
silent = []
for _ in range(silent_count):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    silent.append(s)
time.sleep(1.0)  # let the server accept what it will

answered, slowest = 0, 0.0
for _ in range(probes):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as p:
            p.sendall(b"GET /tidewell/v1/notification HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\n\r\n")
            if p.recv(16).startswith(b"HTTP/1.1 "):
                answered += 1
    except OSError:
        pass
    slowest = max(slowest, time.monotonic() - start)
print(f"answered {answered} of {probes} slowest {slowest:.2f}s")
for s in silent:
    s.close()
