#!/usr/bin/env python3
"""A small keep-alive load for machines without wrk: PROCS processes with CONNS connections
each send PATH one request per connection at a time for SECONDS. Prints
"<req/s> <p50 ms> <p99 ms> <non-2xx>".
  load.py PORT PATH SECONDS [PROCS] [CONNS]
PATH "likes" sends like toggles instead: POST /api/likes, each request from another visitor
(X-Forwarded-For; the server must trust 127.0.0.1)."""
import multiprocessing
import os
import selectors
import socket
import sys
import time


def worker(port, path, seconds, conns, out):
    counter = [0]

    def request():
        if path != "likes":
            return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
        counter[0] += 1
        n = counter[0]
        body = '{"post_id":"bench-article"}'
        return ("POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "X-Forwarded-For: 10.%d.%d.%d\r\nContent-Length: %d\r\n\r\n%s"
                % (os.getpid() % 256, n // 256 % 256, n % 256, len(body), body)).encode()

    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        state[s] = [b"", time.monotonic()]
        s.send(request())
        sel.register(s, selectors.EVENT_READ)
    lat, bad = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(0.1):
            s = key.fileobj
            st = state[s]
            data = s.recv(1 << 20)
            if not data:
                sel.unregister(s)
                continue
            st[0] += data
            while True:
                buf = st[0]
                head_end = buf.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                head = buf[:head_end].decode("latin-1")
                length = 0
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.lower() == "content-length":
                        length = int(v)
                if len(buf) < head_end + 4 + length:
                    break
                st[0] = buf[head_end + 4 + length:]
                now = time.monotonic()
                lat.append((now - st[1]) * 1000)
                if not head.split(" ")[1].startswith("2"):
                    bad += 1
                st[1] = now
                s.send(request())
    out.put((lat, bad))


if __name__ == "__main__":
    port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    procs = int(sys.argv[4]) if len(sys.argv) > 4 else 6
    conns = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    q = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=worker, args=(port, path, seconds, conns, q))
          for _ in range(procs)]
    for p in ps:
        p.start()
    lat, bad = [], 0
    for _ in ps:
        l, b = q.get()
        lat += l
        bad += b
    for p in ps:
        p.join()
    lat.sort()
    n = len(lat)
    print("%.0f %.2f %.2f %d" % (n / seconds, lat[n // 2] if n else 0, lat[min(n - 1, n * 99 // 100)] if n else 0, bad))
