#!/usr/bin/env python3
"""Opens N keep-alive connections to the server, each served once, and holds them while the
caller measures the server; exits when its standard input closes."""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"}"):
        data += s.recv(4096)
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
