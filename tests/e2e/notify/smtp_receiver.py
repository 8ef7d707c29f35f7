#!/usr/bin/python3
"""An SMTP server on loopback for the notification tests (aiosmtpd).

Usage: smtp_receiver.py PORT LOG [--user U --password P] [--starttls CERT KEY | --tls CERT KEY]

Each message is one JSON line in LOG: the envelope sender and recipients, the login used (or
null), the headers as parsed, each header's raw lines, and the decoded text body. With --user,
AUTH is required and only that login is accepted. --starttls offers STARTTLS and requires it
before anything else; --tls speaks TLS from the first byte (smtps). "tls" in LOG tells whether
the message came over TLS.
"""
import argparse
import email
import email.policy
import json
import logging
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("log")
parser.add_argument("--user")
parser.add_argument("--password")
parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
args = parser.parse_args()
lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain",))
        login = session.auth_data.login.decode() if session.auth_data is not None else None
        head = raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace")
        with lock, open(args.log, "a") as f:
            f.write(json.dumps({
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "login": login,
                "tls": session.ssl is not None or args.tls is not None,
                "headers": [[k, str(v)] for k, v in msg.items()],
                "raw_head": head,
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset(),
                "text": body.get_content().replace("\r\n", "\n") if body is not None else None,
            }) + "\n")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == args.user and auth_data.password.decode() == args.password
    # handled=False: the server answers 535 itself for a refused login.
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


# aiosmtpd warns on every connection that AUTH runs without TLS, which is the point here.
logging.getLogger("mail.log").setLevel(logging.ERROR)
kwargs = {}
if args.user:
    kwargs = dict(authenticator=authenticator, auth_required=True, auth_require_tls=False)
def context(pair):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pair[0], pair[1])
    return ctx


if args.starttls:
    kwargs.update(tls_context=context(args.starttls), require_starttls=True)
if args.tls:
    kwargs.update(ssl_context=context(args.tls))


class BoundController(Controller):
    """Serves on a socket bound beforehand, so port 0 (the system picks a free one) works."""

    def __init__(self, handler, sock, **kw):
        self._sock = sock
        super().__init__(handler, hostname="127.0.0.1", port=sock.getsockname()[1], **kw)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock,
                                       ssl=self.ssl_context)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", args.port))
controller = BoundController(Handler(), listener, **kwargs)
controller.start()
# The line "ready PORT" tells the test which port was picked.
sys.stdout.write("ready %d\n" % controller.port)
sys.stdout.flush()
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
