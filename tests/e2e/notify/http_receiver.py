#!/usr/bin/python3
"""A webhook receiver on loopback for the notification tests.

Usage: http_receiver.py PORT LOG SECRET [--fail N] [--status CODE] [--hang]

Each request is one JSON line in LOG: method, path, headers, body, and whether the
X-Wrenfold-Signature header is the HMAC-SHA256 under SECRET of the X-Wrenfold-Timestamp value,
".", the X-Wrenfold-Delivery value, "." and the body. The first N requests
(or all, with N = -1) are answered CODE (default 503); --hang accepts requests and never
answers them.
"""
import argparse
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args_parser = argparse.ArgumentParser()
args_parser.add_argument("port", type=int)
args_parser.add_argument("log")
args_parser.add_argument("secret")
args_parser.add_argument("--fail", type=int, default=0)
args_parser.add_argument("--status", type=int, default=503)
args_parser.add_argument("--hang", action="store_true")
args = args_parser.parse_args()

lock = threading.Lock()
seen = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        global seen
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        signed = (self.headers.get("X-Wrenfold-Timestamp", "") + "." +
                  self.headers.get("X-Wrenfold-Delivery", "") + ".").encode() + body
        want = "sha256=" + hmac.new(args.secret.encode(), signed, hashlib.sha256).hexdigest()
        got = self.headers.get("X-Wrenfold-Signature", "")
        with lock:
            seen += 1
            n = seen
            with open(args.log, "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "signature_valid": hmac.compare_digest(want, got),
                }) + "\n")
        if args.hang:
            time.sleep(3600)
            return
        status = args.status if (args.fail < 0 or n <= args.fail) else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


# Port 0 lets the system pick a free port; the line "ready PORT" tells the test which.
server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
sys.stdout.write("ready %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
