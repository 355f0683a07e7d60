#!/usr/bin/env python3
"""A Kafka broker stand-in on 127.0.0.1 that speaks only the start of a client's
connection, and says on standard output what it saw, one line per event.

    broker_standin.py tls CERT KEY   TLS: "clienthello", then "handshake ok" or
                                     "handshake failed: <reason>"; then closes.
    broker_standin.py sasl           Plain TCP: answers ApiVersions ("apiversions v<N>"),
                                     SaslHandshake ("mechanism <name>"; only PLAIN is
                                     taken) and a PLAIN SaslAuthenticate ("plain user=<u>
                                     password=<p>"), which it refuses.

The first line is "listening on <port>". Connections are served one after the other until
the stand-in is stopped, or for 60 s at most.
"""
import socket
import ssl
import struct
import sys
import time

LIFETIME = 60


def say(text):
    print(text, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    size = struct.unpack(">i", read_exact(conn, 4))[0]
    payload = read_exact(conn, size)
    api_key, version, correlation = struct.unpack(">hhi", payload[:8])
    client_len = struct.unpack(">h", payload[8:10])[0]
    body = payload[10 + max(client_len, 0):]
    return api_key, version, correlation, body


def send(conn, correlation, body):
    conn.sendall(struct.pack(">ii", len(body) + 4, correlation) + body)


def kafka_string(text):
    raw = text.encode()
    return struct.pack(">h", len(raw)) + raw


def api_versions_reply(version):
    supported = [(18, 0, 3), (17, 0, 1), (36, 0, 1)]  # ApiVersions, SaslHandshake, SaslAuthenticate
    if version >= 3:  # compact array (length + 1), tagged fields after each entry and the body
        body = struct.pack(">h", 0) + bytes([len(supported) + 1])
        body += b"".join(struct.pack(">hhh", *api) + b"\x00" for api in supported)
        return body + struct.pack(">i", 0) + b"\x00"
    body = struct.pack(">hi", 0, len(supported))
    body += b"".join(struct.pack(">hhh", *api) for api in supported)
    return body + (struct.pack(">i", 0) if version >= 1 else b"")


def serve_sasl(conn):
    while True:
        api_key, version, correlation, body = read_request(conn)
        if api_key == 18:
            say(f"apiversions v{version}")
            send(conn, correlation, api_versions_reply(version))
        elif api_key == 17:
            length = struct.unpack(">h", body[:2])[0]
            mechanism = body[2:2 + length].decode()
            say(f"mechanism {mechanism}")
            error = 0 if mechanism == "PLAIN" else 33  # UNSUPPORTED_SASL_MECHANISM
            send(conn, correlation, struct.pack(">hi", error, 1) + kafka_string("PLAIN"))
            if error:
                return
        elif api_key == 36:
            length = struct.unpack(">i", body[:4])[0]
            _authzid, user, password = body[4:4 + length].split(b"\0")
            say(f"plain user={user.decode()} password={password.decode()}")
            # SASL_AUTHENTICATION_FAILED, with a message, no auth bytes.
            send(conn, correlation, struct.pack(">h", 58) + kafka_string("denied by the stand-in")
                 + struct.pack(">i", 0) + (struct.pack(">q", 0) if version >= 1 else b""))
            return
        else:
            say(f"request {api_key} v{version}")
            return


def serve_tls(conn, context):
    first = conn.recv(3, socket.MSG_PEEK)
    if first[:1] == b"\x16" and first[1:2] == b"\x03":
        say("clienthello")
    try:
        tls = context.wrap_socket(conn, server_side=True)
        say("handshake ok")
        tls.close()
    except (ssl.SSLError, OSError) as e:
        say(f"handshake failed: {e}")


def main():
    mode = sys.argv[1]
    context = None
    if mode == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.5)
    say(f"listening on {listener.getsockname()[1]}")
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(5)
        try:
            serve_tls(conn, context) if mode == "tls" else serve_sasl(conn)
        except (EOFError, OSError, ValueError, struct.error):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
