#!/usr/bin/env python3
"""Held answers: clients that ask for a very large answer and never read it, against the Release
server on 127.0.0.1, pinned like bench/attack.py (the server on the first quarter of the
usable CPUs, or BENCH_CPUS; this script on the others), on the default settings.

The article "big" has 100 top-level comments with 100 replies each, every one 2,000 '<'
(six bytes each in JSON): its first page of 100 is an answer of about 125 MB. CLIENTS (24)
connections with a 4 KiB receive buffer send that request together and never read; for
HOLD_SECONDS (20) the script samples the server's resident size and counts the connections
the server closed, while a legitimate client reads a normal page (an article with 10 short
comments) every 200 ms and, once, the whole large page at full speed.

  bench/attack_held.py            (builds build/wrenfold first; prints one line per figure)
  BENCH_BINARY=path bench/attack_held.py   (another build of the server, e.g. an older one)
  CLIENTS=12 HOLD_SECONDS=30 bench/attack_held.py
"""
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

from attack import ROOT, call, connect, cpu_sets, rss_mib
from benchlib import free_port

TCP_ESTABLISHED = 1


def tcp_state(s):
    return struct.unpack("B", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


def seed(db_path, user_id):
    db = sqlite3.connect(db_path, timeout=30)
    text = "<" * 2000
    rows = []
    for i in range(100):
        rows.append((i + 1, "2026-01-01 00:%02d:%02d+00:00" % (i // 60, i % 60), "big", user_id,
                     None, text))
    next_id = 101
    for parent in range(1, 101):
        for _ in range(100):
            rows.append((next_id, "2026-01-02 00:00:00+00:00", "big", user_id, parent, text))
            next_id += 1
    for i in range(10):
        rows.append((next_id, "2026-01-03 00:00:%02d+00:00" % i, "small", user_id, None,
                     "a normal comment of a few words"))
        next_id += 1
    db.executemany("INSERT INTO comments (id, created_at, updated_at, post_id, user_id, "
                   "parent_id, content, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'approved')",
                   [(r[0], r[1], r[1], r[2], r[3], r[4], r[5]) for r in rows])
    db.commit()
    db.close()


def full_read(port, path):
    """Bytes of the whole answer to `path`, read at full speed."""
    s = connect(port)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path)
    got = 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    s.close()
    return got


def main():
    clients = int(os.environ.get("CLIENTS", "24"))
    hold = float(os.environ.get("HOLD_SECONDS", "20"))
    server_cpus, own_cpus = cpu_sets()
    binary = os.environ.get("BENCH_BINARY", "")
    if not binary:
        binary = os.path.join(ROOT, "build", "wrenfold")
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "wrenfold"],
                       check=True, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, own_cpus)
    work = tempfile.mkdtemp(prefix="wrenfold-held-")
    port = free_port()
    db_path = os.path.join(work, "held.db")
    env = dict(os.environ, JWT_SECRET="bench-secret", SERVER_MODE="release", PORT=str(port),
               DB_PATH=db_path)
    log = open(os.path.join(work, "server.log"), "wb")
    server = subprocess.Popen(["taskset", "-c", ",".join(map(str, server_cpus)), binary],
                              env=env, stdout=log, stderr=log)
    try:
        for _ in range(200):
            try:
                if call(port, "GET", "/health", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        print("server on CPUs %s, pid %d, log %s" % (server_cpus, server.pid, log.name))
        status, _ = call(port, "POST", "/api/auth/register",
                         {"username": "bench", "email": "bench@example.com",
                          "password": "bench-pass"})
        if status != 201:
            sys.exit("register failed: %d" % status)
        seed(db_path, 1)
        big_path = b"/api/comments?post_id=big&page_size=100"
        page = full_read(port, big_path)
        start = rss_mib(server.pid)
        print("large answer %.1f MB (head included); RSS before the attack %.1f MiB"
              % (page / 1e6, start))

        request = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % big_path
        held = []
        for _ in range(clients):
            s = connect(port, rcvbuf=4096)
            held.append(s)
        for s in held:
            s.sendall(request)
        attack_start = time.monotonic()

        stop = threading.Event()
        normal = {"ok": 0, "failed": 0, "max_ms": 0.0}

        def normal_reader():
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    status, body = call(port, "GET", "/api/comments?post_id=small", timeout=30)
                    ok = status == 200 and body.count(b"a normal comment") == 10
                except OSError:
                    ok = False
                normal["ok" if ok else "failed"] += 1
                normal["max_ms"] = max(normal["max_ms"], (time.monotonic() - t0) * 1000)
                stop.wait(0.2)

        reader = threading.Thread(target=normal_reader)
        reader.start()
        big_read = {}

        def big_reader():
            time.sleep(2)
            t0 = time.monotonic()
            big_read["bytes"] = full_read(port, big_path)
            big_read["s"] = time.monotonic() - t0

        big = threading.Thread(target=big_reader)
        big.start()

        peak = start
        closed_at = {}
        while time.monotonic() - attack_start < hold:
            peak = max(peak, rss_mib(server.pid))
            for i, s in enumerate(held):
                if i not in closed_at and tcp_state(s) != TCP_ESTABLISHED:
                    closed_at[i] = time.monotonic() - attack_start
            time.sleep(0.05)
        end_rss = rss_mib(server.pid)
        stop.set()
        reader.join()
        big.join()
        for s in held:
            s.close()
        time.sleep(3)
        after = rss_mib(server.pid)
        times = sorted(closed_at.values())
        print("%d clients never read the large answer: RSS peak %.1f MiB, at %.0f s %.1f MiB, "
              "3 s after they closed %.1f MiB" % (clients, peak, hold, end_rss, after))
        if times:
            print("closed by the server: %d of %d, the first after %.2f s, the last after %.2f s"
                  % (len(times), clients, times[0], times[-1]))
        else:
            print("closed by the server: 0 of %d" % clients)
        print("normal reader meanwhile: %d answers whole, %d failed, slowest %.1f ms"
              % (normal["ok"], normal["failed"], normal["max_ms"]))
        print("full-speed reader of the large answer meanwhile: %d of %d bytes in %.2f s"
              % (big_read.get("bytes", 0), page, big_read.get("s", 0)))
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
