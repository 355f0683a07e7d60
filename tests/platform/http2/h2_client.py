#!/usr/bin/python3
"""An HTTP/2 client of frames for the server tests (Debian's python3-h2 and python3-hpack).

Modes, each printing one JSON object on standard output:
  reset-loop   streams of HEADERS, DATA with END_STREAM and RST_STREAM(CANCEL) in a loop
  held-bodies  many POSTs with large bodies at once, sending whatever flow control allows
  uploads      concurrent POSTs to /echo, each checked against its echo
  bursts       --rounds rounds of such uploads, bodies of their own, --pause seconds after
               each
  hpack-bomb   a 4 kB header taken into the dynamic table, then header blocks of 16 kB that
               refer to it thousands of times each (tens of MB decoded per block)
  header-budget  the same table entry, then POSTs whose headers refer to it --refs times
               each (just under the header limit decoded), bodies left open
  stream-limit once SETTINGS is acknowledged both ways, one stream more than the server's
               limit, all held open by the handler
The last two write frames of their own (h2 would not send them) and read frames raw.
Every wait is bounded; the client never runs longer than --seconds (plus connecting).
"""
import argparse
import json
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack


class Client:
    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.sock.settimeout(0.05)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.closed = False       # nothing more to read
        self.send_closed = False  # nothing more can be sent
        self.error = None
        self.resets = {}  # error code -> count
        self.reset_streams = set()
        self.raw = bytearray()
        self.goaway = None
        self.responses = {}  # stream id -> status
        self.bodies = {}
        self.ended = set()
        self.flush()

    def flush(self):
        self.send(self.conn.data_to_send())

    def send(self, data):
        if data and not self.send_closed:
            try:
                self.sock.settimeout(10)
                self.sock.sendall(data)
            except OSError as e:
                self.error = repr(e)
                self.send_closed = True

    def receive(self, wait):
        """What has arrived, waiting at most `wait`; nothing when none has or once closed."""
        if self.closed:
            return None
        self.sock.settimeout(wait if wait > 0 else 0.001)
        try:
            data = self.sock.recv(1 << 20)
        except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            return None
        except OSError as e:
            self.error = repr(e)
            self.closed = True
            return None
        if not data:
            self.error = "closed by the server"
            self.closed = True
            return None
        return data

    def pump(self, wait=0.05):
        """Reads what has arrived (waiting at most `wait`) and handles its events."""
        data = self.receive(wait)
        if data is None:
            return
        self.count_frames(data)
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            self.error = repr(e)
            self.closed = True
            return
        for e in events:
            if isinstance(e, h2.events.StreamReset):
                self.reset_streams.add(e.stream_id)
            elif isinstance(e, h2.events.ResponseReceived):
                self.responses[e.stream_id] = dict(e.headers).get(b":status", b"").decode()
            elif isinstance(e, h2.events.DataReceived):
                self.bodies.setdefault(e.stream_id, bytearray()).extend(e.data)
                self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                self.ended.add(e.stream_id)
        self.flush()

    def count_frames(self, data):
        """Counts RST_STREAM codes and takes the GOAWAY code from the raw frames: h2 hides
        frames on streams this client has reset."""
        self.raw += data
        while len(self.raw) >= 9:
            length = int.from_bytes(self.raw[0:3], "big")
            if len(self.raw) < 9 + length:
                return
            kind, payload = self.raw[3], self.raw[9:9 + length]
            del self.raw[:9 + length]
            if kind == 3 and length == 4:
                code = int.from_bytes(payload, "big")
                self.resets[code] = self.resets.get(code, 0) + 1
            elif kind == 7 and length >= 8:
                self.goaway = int.from_bytes(payload[4:8], "big")

    def drain(self, seconds=2):
        """Reads until the server closes (or the time is up)."""
        end = time.monotonic() + seconds
        while not self.closed and time.monotonic() < end:
            self.pump()

    def headers(self, path, method="POST"):
        return [(":method", method), (":scheme", "https"), (":authority", "localhost"),
                (":path", path)]


FRAME_HEADERS, FRAME_RST, FRAME_SETTINGS, FRAME_PING, FRAME_GOAWAY = 1, 3, 4, 6, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def raw_frame(kind, flags, sid, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") +
            payload)


def hpack_int(value, prefix_bits, first):
    """An HPACK integer whose first byte carries `first` above its prefix."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


# :method GET, :scheme https, :path / from the static table, :authority without indexing.
STATIC_GET = b"\x82\x87\x84\x01\x09localhost"


class RawPeer:
    """Frames read and written as bytes over the client's TLS socket (after h2 has sent the
    preface and its SETTINGS): acknowledges the server's SETTINGS, decodes response
    headers, counts resets and keeps the GOAWAY."""

    def __init__(self, c):
        self.c = c
        self.decoder = hpack.Decoder()
        self.decoder.max_allowed_table_size = 1 << 16
        self.buf = bytearray()
        self.statuses = {}  # stream id -> status
        self.resets = {}    # stream id -> code
        self.goaway_last = None
        self.settings_seen = False
        self.settings = {}  # the server's SETTINGS, by identifier
        self.pings = 0

    def send(self, data):
        self.c.send(data)

    def pump(self, wait=0.05):
        c = self.c
        data = c.receive(wait)
        if data is None:
            return
        self.buf += data
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(self.buf[9:9 + length])
            del self.buf[:9 + length]
            if kind == FRAME_SETTINGS and not flags & ACK:
                self.settings_seen = True
                for at in range(0, length - 5, 6):
                    self.settings[int.from_bytes(payload[at:at + 2], "big")] = int.from_bytes(
                        payload[at + 2:at + 6], "big")
                self.send(raw_frame(FRAME_SETTINGS, ACK, 0))
            elif kind == FRAME_PING and flags & ACK:
                self.pings += 1
            elif kind == FRAME_HEADERS:
                fields = dict(self.decoder.decode(payload))
                self.statuses[sid] = fields.get(":status", "")
            elif kind == FRAME_RST and length == 4:
                code = int.from_bytes(payload, "big")
                self.resets[sid] = code
                c.resets[code] = c.resets.get(code, 0) + 1
            elif kind == FRAME_GOAWAY and length >= 8:
                self.goaway_last = int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF
                c.goaway = int.from_bytes(payload[4:8], "big")

    def until(self, done, seconds):
        end = time.monotonic() + seconds
        while not done() and not self.c.closed and time.monotonic() < end:
            self.pump()
        return done()

    def settle(self):
        """Both SETTINGS acknowledged: ours by the server before it answers our PING."""
        self.until(lambda: self.settings_seen, 5)
        self.send(raw_frame(FRAME_PING, 0, 0, b"settled!"))
        self.until(lambda: self.pings > 0, 5)


def fill_table(peer):
    """Stream 1: a GET whose 4 kB field "x-bomb" enters the dynamic table (index 62)."""
    value = b"a" * 4000  # with its name and 32, just within a 4 kB dynamic table
    first = STATIC_GET + b"\x40" + hpack_int(6, 7, 0) + b"x-bomb" + hpack_int(len(value), 7, 0) + value
    peer.send(raw_frame(FRAME_HEADERS, END_STREAM | END_HEADERS, 1, first))
    peer.until(lambda: 1 in peer.statuses, 5)


def hpack_bomb(c, args):
    peer = RawPeer(c)
    peer.settle()
    fill_table(peer)
    bomb = STATIC_GET + b"\xbe" * (16000 - len(STATIC_GET))  # index 62: x-bomb
    sent = 0
    for i in range(args.streams):
        if c.closed or c.send_closed or c.goaway is not None:
            break
        peer.send(raw_frame(FRAME_HEADERS, END_STREAM | END_HEADERS, 3 + 2 * i, bomb))
        sent += 1
        peer.pump(0)
    peer.until(lambda: False, args.seconds)
    return {"first": peer.statuses.get(1), "bombs": sent,
            "refused": sum(1 for v in peer.statuses.values() if v == "431"),
            "goaway_last": peer.goaway_last}


def header_budget(c, args):
    peer = RawPeer(c)
    peer.settle()
    fill_table(peer)
    # :method POST, :scheme https, :path /, :authority; no END_STREAM: the bodies stay open.
    block = b"\x83\x87\x84\x01\x09localhost" + b"\xbe" * args.refs
    sent = 0
    for i in range(args.streams):
        if c.closed or c.send_closed or c.goaway is not None:
            break
        peer.send(raw_frame(FRAME_HEADERS, END_HEADERS, 3 + 2 * i, block))
        sent += 1
        peer.pump(0)
    peer.until(lambda: False, args.seconds)
    return {"first": peer.statuses.get(1), "opened": sent,
            "refused": sum(1 for v in peer.resets.values() if v == 7),
            "max_header_list_size": peer.settings.get(6), "goaway_last": peer.goaway_last}


def stream_limit(c, args):
    peer = RawPeer(c)
    peer.settle()
    encoder = hpack.Encoder()
    ids = [1 + 2 * i for i in range(args.streams)]
    request = [(":method", "GET"), (":scheme", "https"), (":path", args.path),
               (":authority", "localhost")]
    for sid in ids:
        peer.send(raw_frame(FRAME_HEADERS, END_STREAM | END_HEADERS, sid, encoder.encode(request)))
    # The test lets the held handlers go once they are all in.
    peer.until(lambda: len(peer.statuses) + len(peer.resets) >= len(ids), args.seconds)
    return {"answered": sum(1 for v in peer.statuses.values() if v == "200"),
            "refused": sum(1 for v in peer.resets.values() if v == 7),
            "last_refused": max((s for s, v in peer.resets.items() if v == 7), default=0),
            "goaway_last": peer.goaway_last}


def reset_loop(c, args):
    opened = 0
    deadline = time.monotonic() + args.seconds
    while opened < args.streams and time.monotonic() < deadline and not c.send_closed:
        if c.goaway is not None or c.closed:
            break
        sid = c.conn.get_next_available_stream_id()
        try:
            c.conn.send_headers(sid, c.headers(args.path))
            c.conn.send_data(sid, b"x", end_stream=True)
            c.conn.reset_stream(sid)
        except h2.exceptions.ProtocolError:
            break
        opened += 1
        c.flush()
        if opened % 50 == 0:
            c.pump(0)
    c.drain()
    return {"opened": opened}


def held_bodies(c, args):
    chunk = b"b" * 16384
    left = {}
    for _ in range(args.streams):
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, c.headers(args.path) + [("content-length", str(args.body))])
        left[sid] = args.body
    c.flush()
    sent = 0
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline and not c.closed and not c.send_closed and c.goaway is None:
        progress = False
        for sid in list(left):
            if left[sid] == 0:
                continue
            try:
                room = min(c.conn.local_flow_control_window(sid), left[sid], len(chunk),
                           c.conn.max_outbound_frame_size)
            except (h2.exceptions.StreamClosedError, KeyError):
                left[sid] = 0
                continue
            if room <= 0 or sid in c.reset_streams:
                continue
            left[sid] -= room
            try:
                c.conn.send_data(sid, chunk[:room], end_stream=left[sid] == 0)
            except h2.exceptions.StreamClosedError:
                left[sid] = 0
                continue
            sent += room
            progress = True
        c.flush()
        c.pump(0 if progress else 0.05)
    c.drain(0.5)
    return {"sent": sent, "complete": sum(1 for v in left.values() if v == 0),
            "answered": sum(1 for v in c.responses.values() if v == "200")}


def upload_round(c, args, bodies):
    """Concurrent POSTs to args.path, one per body; returns how many were echoed whole."""
    left = {}  # stream id -> offset sent so far
    body_of = {}
    for body in bodies:
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, c.headers(args.path) + [("content-length", str(len(body)))])
        left[sid] = 0
        body_of[sid] = body
    c.flush()
    deadline = time.monotonic() + args.seconds
    while (time.monotonic() < deadline and not c.closed and not c.send_closed and
           not all(sid in c.ended for sid in left)):
        for sid in list(left):
            off, body = left[sid], body_of[sid]
            if off == len(body) or sid in c.reset_streams:
                continue
            try:
                room = min(c.conn.local_flow_control_window(sid), len(body) - off,
                           c.conn.max_outbound_frame_size)
            except (h2.exceptions.StreamClosedError, KeyError):
                left[sid] = len(body)
                continue
            if room > 0:
                try:
                    c.conn.send_data(sid, body[off:off + room], end_stream=off + room == len(body))
                except h2.exceptions.StreamClosedError:
                    room = len(body) - off
                left[sid] = off + room
        c.flush()
        c.pump(0.01)
    return sum(1 for sid in left
               if c.responses.get(sid) == "200" and bytes(c.bodies.get(sid, b"")) == body_of[sid])


def uploads(c, args):
    body = bytes((i * 7) % 251 for i in range(args.body))
    return {"echoed": upload_round(c, args, [body] * args.streams)}


def bursts(c, args):
    echoed = 0
    for r in range(args.rounds):
        bodies = [bytes((i * 7 + 13 * k + r) % 251 for i in range(args.body + 97 * k))
                  for k in range(args.streams)]
        echoed += upload_round(c, args, bodies)
        pause = time.monotonic() + args.pause  # the connection rests meanwhile
        while time.monotonic() < pause and not c.closed:
            c.pump(0.05)
    return {"echoed": echoed}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", required=True, choices=["reset-loop", "held-bodies", "uploads", "bursts",
                                              "hpack-bomb", "header-budget", "stream-limit"])
    p.add_argument("--path", default="/hold")
    p.add_argument("--streams", type=int, default=1000)
    p.add_argument("--body", type=int, default=1 << 20)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--refs", type=int, default=240)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--pause", type=float, default=1.5)
    args = p.parse_args()
    c = Client(args.port)
    result = {"reset-loop": reset_loop, "held-bodies": held_bodies, "uploads": uploads,
              "bursts": bursts,
              "hpack-bomb": hpack_bomb, "header-budget": header_budget,
              "stream-limit": stream_limit}[args.mode](c, args)
    result.update({"resets": c.resets, "goaway": c.goaway, "closed": c.closed,
                   "error": c.error})
    print(json.dumps(result), flush=True)
    try:
        c.sock.close()
    except OSError:
        pass


if __name__ == "__main__":
    main()
