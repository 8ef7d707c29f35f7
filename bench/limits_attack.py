#!/usr/bin/env python3
"""Ways around the rate limits, against the Release server on 127.0.0.1 with RATE_LIMIT=on and
the default rates, pinned like bench/attack.py (the server on the first quarter of the usable
CPUs, or BENCH_CPUS; this script on the others). Clients are told apart by X-Forwarded-For,
which the server believes from the loopback peer.

  one /64       15 logins from 15 addresses of one IPv6 /64: how many were refused
  spellings     15 logins cycling through five spellings of one IPv6 address
  mapped        10 logins from 198.51.100.7, then 5 from ::ffff:198.51.100.7
  flood         an address uses up its 10 password checks; then 10,000 junk logins (a body
                without a password, answered 400 without bcrypt) from 10,000 new addresses;
                then the first address tries 10 more passwords: how many were checked
  guest flood   10,000 guest comments from one address: how many were stored, in how long,
                and how much the database grew

  bench/limits_attack.py                 (builds build/wrenfold first)
  BENCH_BINARY=path bench/limits_attack.py   (another build of the server, e.g. an older one)
"""
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from attack import call, cpu_sets
from benchlib import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def statuses_of(port, requests, threads=16):
    """Sends (path, body, address) requests over `threads` keep-alive connections; returns a
    status -> count dict and the wall time."""
    counts = {}
    lock = threading.Lock()

    def worker(part):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = {}
        for path, body, address in part:
            conn.request("POST", path, body=json.dumps(body),
                         headers={"Content-Type": "application/json",
                                  "X-Forwarded-For": address})
            r = conn.getresponse()
            r.read()
            mine[r.status] = mine.get(r.status, 0) + 1
        conn.close()
        with lock:
            for k, v in mine.items():
                counts[k] = counts.get(k, 0) + v

    parts = [requests[i::threads] for i in range(threads)]
    start = time.monotonic()
    workers = [threading.Thread(target=worker, args=(p,)) for p in parts if p]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return dict(sorted(counts.items())), time.monotonic() - start


def logins(addresses, password="guess"):
    return [("/api/auth/login", {"username": "alice", "password": password}, a)
            for a in addresses]


def in_order(port, addresses):
    """The statuses of logins sent one after another, in order."""
    got = []
    for req in logins(addresses):
        got.append(call(port, "POST", req[0], req[1], {"X-Forwarded-For": req[2]})[0])
    return got


def main():
    server_cpus, own_cpus = cpu_sets()
    binary = os.environ.get("BENCH_BINARY", "")
    if not binary:
        binary = os.path.join(ROOT, "build", "wrenfold")
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "wrenfold"],
                       check=True, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, own_cpus)
    work = tempfile.mkdtemp(prefix="wrenfold-limits-")
    port = free_port()
    db = os.path.join(work, "limits.db")
    env = dict(os.environ, JWT_SECRET="bench-secret", SERVER_MODE="release", PORT=str(port),
               DB_PATH=db, TRUSTED_PROXIES="127.0.0.1", RATE_LIMIT="on",
               GUEST_COMMENTS="on", SQL_LOG="off")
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
        print("server %s on CPUs %s, log %s" % (binary, server_cpus, log.name))
        status, _ = call(port, "POST", "/api/auth/register",
                         {"username": "alice", "email": "alice@example.com",
                          "password": "alice-pass"}, {"X-Forwarded-For": "192.0.2.200"})
        assert status == 201, status

        got = in_order(port, ["2001:db8:64:64::%x" % (i + 1) for i in range(15)])
        print("one /64: 15 logins, %d refused (429)" % got.count(429))

        spellings = ["2001:DB8:5::1", "2001:db8:5::1", "2001:0db8:0005:0000:0000:0000:0000:0001",
                     "2001:db8:5:0:0:0:0:1", "2001:db8:5::0.0.0.1"]
        got = in_order(port, spellings * 3)
        print("spellings: 15 logins under 5 spellings, %d refused" % got.count(429))

        got = in_order(port, ["198.51.100.7"] * 10 + ["::ffff:198.51.100.7"] * 5)
        print("mapped: 10 logins as 198.51.100.7, then of 5 as ::ffff:198.51.100.7 %d refused"
              % got[10:].count(429))

        victim = "198.51.100.9"
        got = in_order(port, [victim] * 11)
        print("flood: the victim's 11 guesses before: %d checked, %d refused"
              % (got.count(401), got.count(429)))
        junk = [("/api/auth/login", {"username": "x"}, "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255,
                                                                       i & 255))
                for i in range(10000)]
        counts, secs = statuses_of(port, junk)
        print("flood: 10,000 junk logins from new addresses in %.2f s: %s" % (secs, counts))
        got = in_order(port, [victim] * 10)
        print("flood: the victim's 10 guesses after: %d checked, %d refused"
              % (got.count(401), got.count(429)))

        size_before = os.path.getsize(db) + (os.path.getsize(db + "-wal")
                                             if os.path.exists(db + "-wal") else 0)
        guests = [("/api/comments/guest",
                   {"post_id": "p", "content": "spam %d" % i, "nickname": "g%d" % i,
                    "email": "g%d@example.com" % i}, "203.0.113.66") for i in range(10000)]
        counts, secs = statuses_of(port, guests)
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            stored = conn.execute("SELECT COUNT(*) FROM comments").fetchone()[0]
            accounts = conn.execute("SELECT COUNT(*) FROM users").fetchone()[0]
        size_after = os.path.getsize(db) + (os.path.getsize(db + "-wal")
                                            if os.path.exists(db + "-wal") else 0)
        print("guest flood: 10,000 guest comments from one address in %.2f s: %s; %d comments "
              "and %d accounts stored; database and WAL grew %.1f MB"
              % (secs, counts, stored, accounts, (size_after - size_before) / 1e6))
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
