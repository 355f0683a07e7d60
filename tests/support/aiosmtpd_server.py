"""SMTP test peer built on aiosmtpd (run with /usr/bin/python3, which can import it).

Listens on HOST and a free port, prints "READY <port>" on standard output once it
accepts connections, and appends one JSON object per accepted message to RECORD:
mail_from, mail_options, rcpt_tos, data (base64 of the received bytes after the
transparency dots are removed), tls (whether STARTTLS was in force) and login.
With --cert/--key it offers STARTTLS and requires it; with --user/--password it offers
AUTH PLAIN (after STARTTLS when TLS is on) and requires a login. It stops on SIGTERM or
when its standard input closes (the test process went away).
"""

import argparse
import asyncio
import base64
import json
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    auth = args.user is not None

    class Recorder:
        async def handle_DATA(self, server, session, envelope):
            login = None
            if isinstance(session.auth_data, LoginPassword):
                login = session.auth_data.login.decode("utf-8", "replace")
            record = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "data": base64.b64encode(envelope.original_content).decode(),
                "tls": session.ssl is not None,
                "login": login,
            }
            with open(args.record, "a") as f:
                f.write(json.dumps(record) + "\n")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == (args.password or "").encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Recorder(), hostname="localhost", loop=loop, decode_data=False,
                    tls_context=tls, require_starttls=tls is not None,
                    authenticator=authenticator if auth else None,
                    auth_required=auth, auth_require_tls=tls is not None,
                    auth_exclude_mechanism=["LOGIN"])

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.bind((args.host, 0))
    sock.listen(16)
    server = loop.run_until_complete(loop.create_server(factory, sock=sock))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    try:
        loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read1(4096) or loop.stop())
    except OSError:
        pass  # standard input is not a pipe: run until SIGTERM
    print("READY", sock.getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
