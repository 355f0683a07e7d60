#!/usr/bin/python3
"""SMS gateway stand-in for driving the service from outside, on loopback only.

Records every request exactly as its bytes arrived (request line, header lines, body) and
answers with bytes that a small reply script computes, so that replies the C++ stub cannot
give (a close without an answer, a missing reply, duplicate headers, broken gzip) can be
tried against the built service.

  gateway_standin.py PORT REPLY_SCRIPT RECORD_DIR [HOST]

RECORD_DIR/reqNNN holds the raw bytes of request NNN; RECORD_DIR/index one line per request:
its number, the client's port (which shows connection reuse) and the request line.

REPLY_SCRIPT is Python, read again for every request, so replies change without a restart.
It sees `req` (the raw bytes), `line` (the request line), `body`, `n` (request number) and
`time`, and sets:
  out    bytes to send; None: never answer (the connection stays open for ten minutes)
  close  True: close the connection after `out` (with out = b"": close without answering)
Example, the usual success reply:
  b = b'{"a":"SUCCESSFUL","id":"%d"}' % n
  out = b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n" % len(b) + b
"""
import os
import socket
import sys
import threading
import time


def serve(conn, client_port, script, record_dir, counter, lock):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            length = 0
            for header in lines[1:]:
                name, _, value = header.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(rest) < length:
                data = conn.recv(65536)
                if not data:
                    break
                rest += data
            body, buf = rest[:length], rest[length:]
            with lock:
                counter[0] += 1
                n = counter[0]
                raw = head + b"\r\n\r\n" + body
                with open(os.path.join(record_dir, "req%03d" % n), "wb") as f:
                    f.write(raw)
                with open(os.path.join(record_dir, "index"), "a") as f:
                    f.write("%d conn=%d %s\n" % (n, client_port, lines[0].decode(errors="replace")))
            scope = {"req": raw, "line": lines[0].decode(errors="replace"), "body": body, "n": n,
                     "time": time}
            with open(script) as f:
                exec(f.read(), scope)
            out = scope.get("out")
            if out is None:
                time.sleep(600)
                return
            conn.sendall(out)
            if scope.get("close"):
                conn.shutdown(socket.SHUT_RDWR)
                return
    except OSError as e:
        print("gateway stand-in:", e, file=sys.stderr)
    finally:
        conn.close()


def main():
    port, script, record_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    os.makedirs(record_dir, exist_ok=True)
    counter, lock = [0], threading.Lock()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(64)
    while True:
        conn, addr = listener.accept()
        threading.Thread(target=serve, args=(conn, addr[1], script, record_dir, counter, lock),
                         daemon=True).start()


if __name__ == "__main__":
    main()
