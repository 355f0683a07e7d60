#!/usr/bin/python3
"""A development SMTP submission server on this machine (Debian's aiosmtpd).

Offers STARTTLS with the given certificate and AUTH PLAIN for the one given login, and
requires both before a message is taken, as a real submission server does. Every message
it takes is printed as one line on standard output and then forgotten:

    dev smtp: mail to <rcpt>, subject "<subject>": <first line of the text>

    dev_smtp.py [--host 127.0.0.1] [--cert PEM --key PEM] [--user U --password P] [PORT]

PORT defaults to 2525; 0 picks a free one. Prints "dev smtp: listening on HOST:PORT"
first, and "dev smtp: stopped" last after SIGINT or SIGTERM. Run it with /usr/bin/python3:
Debian's aiosmtpd is installed for that interpreter only.
"""

import argparse
import asyncio
import email
import email.policy
import logging
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


# aiosmtpd sets its own legacy field on every successful login and warns about it.
logging.getLogger("mail.log").addFilter(
    lambda record: "login_data is deprecated" not in record.getMessage())


def say(line):
    # One write per line: print() writes the line break apart, and the run script's
    # other programs share this output.
    sys.stdout.write("dev smtp: " + line + "\n")
    sys.stdout.flush()


def first_text_line(message):
    """The first line of the message's plain text; empty when there is none."""
    part = message.get_body(preferencelist=("plain",)) or message
    if part.is_multipart():
        return ""
    encoding = str(part.get("Content-Transfer-Encoding", "")).lower()
    # The service sends 8-bit UTF-8 text without a charset, read as such already; only a
    # transfer encoding still needs undoing.
    text = part.get_payload()
    if encoding in ("base64", "quoted-printable"):
        try:
            text = part.get_content()
        except (KeyError, LookupError, ValueError):
            pass
    lines = str(text).splitlines()
    return lines[0] if lines else ""


class Printer:
    async def handle_DATA(self, server, session, envelope):
        # The service sends 8-bit UTF-8 headers and text; read them as such.
        raw = envelope.original_content.decode("utf-8", "replace")
        message = email.message_from_string(raw, policy=email.policy.default)
        subject = str(message.get("Subject", ""))
        say(f'mail to {", ".join(envelope.rcpt_tos)}, subject "{subject}": '
            f"{first_text_line(message)}")
        return "250 OK: printed"


def main():
    p = argparse.ArgumentParser(description="development SMTP server")
    p.add_argument("port", nargs="?", type=int, default=2525)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert", help="certificate chain (PEM) for STARTTLS")
    p.add_argument("--key", help="private key (PEM) of the certificate")
    p.add_argument("--user", help="the one login accepted by AUTH PLAIN")
    p.add_argument("--password", default="")
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    def check_login(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if not ok:
            login = getattr(auth_data, "login", b"").decode("utf-8", "replace")
            say(f"refused the login {login!r} ({mechanism})")
        return AuthResult(success=ok, handled=False)

    def connection():
        return SMTP(Printer(), hostname="localhost", decode_data=False,
                    tls_context=tls, require_starttls=tls is not None,
                    authenticator=check_login if args.user else None,
                    auth_required=args.user is not None,
                    auth_require_tls=tls is not None,
                    auth_exclude_mechanism=["LOGIN"])

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    try:
        server = loop.run_until_complete(
            loop.create_server(connection, host=args.host, port=args.port, family=family,
                               reuse_address=True))
    except OSError as e:
        print(f"dev smtp: cannot listen on {args.host}:{args.port}: {e.strerror}",
              file=sys.stderr)
        sys.exit(1)
    for signo in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signo, loop.stop)
    port = server.sockets[0].getsockname()[1]
    say(f"listening on {args.host}:{port}")
    try:
        loop.run_forever()
    finally:
        server.close()
    say("stopped")


if __name__ == "__main__":
    main()
