#!/usr/bin/env python3
"""Attack scenarios against the Release server on 127.0.0.1, pinned like bench/run.sh (the
server on the first quarter of the usable CPUs, or BENCH_CPUS; this script on the others):

  slow readers  12 clients ask for the largest feed page (50 micro-posts with content, 20
                images and 20 tags at their length limits, all '<') and never read: resident
                size at start, at its peak while they hold on, and after they close.
  slow bodies   256 connections: half send a chunked head and 32 body bytes, half announce
                a 1 MiB Content-Length and send 1,000 bytes; then nothing. A legitimate
                login's latency while they are open.
  login queue   3,000 connections from one address each send a wrong login at once; the
                latency of a legitimate login from another address meanwhile, and how the
                3,000 were answered.

  bench/attack.py            (builds build/wrenfold first; prints one line per figure)
  BENCH_BINARY=path bench/attack.py   (another build of the server, e.g. an older one)
"""
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchlib import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_sets():
    usable = sorted(os.sched_getaffinity(0))
    text = os.environ.get("BENCH_CPUS", "")
    if text:
        chosen = set()
        for part in text.split(","):
            a, _, b = part.partition("-")
            chosen.update(range(int(a), int(b or a) + 1))
        chosen = sorted(c for c in chosen if c in usable)
    else:
        chosen = usable[: max(1, len(usable) // 4)]
    others = [c for c in usable if c not in chosen] or chosen
    return chosen, others


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def call(port, method, path, body=None, headers=None, timeout=120):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                 method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def timed_login(port, headers=None):
    start = time.monotonic()
    status, _ = call(port, "POST", "/api/auth/login",
                     {"username": "bench", "password": "bench-pass"}, headers)
    return (time.monotonic() - start) * 1000, status


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def slow_readers(port, pid):
    page = call(port, "GET", "/api/micros?page_size=50")[1]
    start = rss_mib(pid)
    readers = []
    for _ in range(12):
        s = connect(port, rcvbuf=4096)
        s.sendall(b"GET /api/micros?page_size=50 HTTP/1.1\r\nHost: x\r\n\r\n")
        readers.append(s)
    peak = start
    end = time.monotonic() + 15
    while time.monotonic() < end:
        peak = max(peak, rss_mib(pid))
        time.sleep(0.1)
    held = rss_mib(pid)
    for s in readers:
        s.close()
    time.sleep(3)
    after = rss_mib(pid)
    print("slow readers: page %.1f MB; RSS start %.1f MiB, peak %.1f MiB, after 15 s %.1f MiB, "
          "3 s after they closed %.1f MiB" % (len(page) / 1e6, start, peak, held, after))


def slow_bodies(port):
    attackers = []
    for i in range(256):
        s = connect(port)
        if i % 2 == 0:
            s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                      b"\r\n\r\n20\r\n" + b"c" * 32)
        else:
            s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576"
                      b"\r\n\r\n" + b"l" * 1000)
        attackers.append(s)
    time.sleep(0.5)
    # Within the 5 s grace of the minimum rate: every attacker is still open.
    times = [timed_login(port) for _ in range(8)]
    for s in attackers:
        s.close()
    ms = sorted(t for t, _ in times)
    print("slow bodies: login during 256 held bodies: p50 %.1f ms, max %.1f ms, statuses %s"
          % (ms[len(ms) // 2], ms[-1], sorted({st for _, st in times})))


def login_queue(port):
    want = 3000 + 512
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    body = json.dumps({"username": "bench", "password": "wrong-password"}).encode()
    request = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(3000):
        s = connect(port)
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, bytearray())
        socks.append(s)
    # The legitimate client comes through the trusted proxy with an address of its own.
    times = [timed_login(port, {"X-Forwarded-For": "198.51.100.1"}) for _ in range(5)]
    statuses = {}
    open_count = len(socks)
    deadline = time.monotonic() + 300
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            chunk = key.fileobj.recv(65536)
            if chunk:
                key.data.extend(chunk)
                continue
            line = bytes(key.data).split(b"\r\n", 1)[0].split()
            code = line[1].decode() if len(line) > 1 else "none"
            statuses[code] = statuses.get(code, 0) + 1
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_count -= 1
    ms = sorted(t for t, _ in times)
    print("login queue: legitimate login during 3,000 queued from one address: p50 %.1f ms, "
          "max %.1f ms; the 3,000 answered %s" % (ms[len(ms) // 2], ms[-1],
                                                 dict(sorted(statuses.items()))))


def main():
    server_cpus, own_cpus = cpu_sets()
    binary = os.environ.get("BENCH_BINARY", "")
    if not binary:
        binary = os.path.join(ROOT, "build", "wrenfold")
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "wrenfold"],
                       check=True, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, own_cpus)
    work = tempfile.mkdtemp(prefix="wrenfold-attack-")
    port = free_port()
    env = dict(os.environ, JWT_SECRET="bench-secret", SERVER_MODE="release", PORT=str(port),
               DB_PATH=os.path.join(work, "attack.db"), TRUSTED_PROXIES="127.0.0.1")
    log = open(os.path.join(work, "server.log"), "wb")
    server = subprocess.Popen(["taskset", "-c", ",".join(map(str, server_cpus)),
                               binary],
                              env=env, stdout=log, stderr=log)
    try:
        for _ in range(200):
            try:
                if call(port, "GET", "/health", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        print("server on CPUs %s, pid %d, log %s" % (server_cpus, server.pid, log.name))
        status, body = call(port, "POST", "/api/auth/register",
                            {"username": "bench", "email": "bench@example.com",
                             "password": "bench-pass"})
        token = json.loads(body)["token"]
        micro = {"content": "<" * 2000, "images": ["<" * 2000] * 20, "tags": ["<" * 100] * 20,
                 "is_public": True}
        for _ in range(50):
            status, body = call(port, "POST", "/api/micros", micro,
                                {"Authorization": "Bearer " + token})
            if status != 201:
                sys.exit("seeding failed: %d %s" % (status, body[:200]))
        slow_readers(port, server.pid)
        slow_bodies(port)
        login_queue(port)
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
