#!/usr/bin/env python3
"""Holds the database's write lock from another process for SECONDS while WRITES article-like
toggles are sent to the server at once, so they queue behind the lock. From the first second
on, reads PATH one request after another until a second before the lock is released, and
prints "reads <p50 ms> <max ms> <count>" and "writes <status>:<count> ...".
  locked.py DB PORT SECONDS WRITES PATH"""
import collections
import sqlite3
import sys
import threading
import time
import urllib.error
import urllib.request

path, port, seconds, writes, read_path = (sys.argv[1], int(sys.argv[2]), float(sys.argv[3]),
                                          int(sys.argv[4]), sys.argv[5])
base = "http://127.0.0.1:%d" % port
db = sqlite3.connect(path, isolation_level=None, timeout=10)
db.execute("BEGIN IMMEDIATE")
held = time.monotonic()
statuses = collections.Counter()
lock = threading.Lock()


def call(req):
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            r.read()
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception:
        return "error"


def toggle(i):
    req = urllib.request.Request(
        base + "/api/likes", data=b'{"post_id":"bench-locked"}', method="POST",
        headers={"Content-Type": "application/json",
                 "X-Forwarded-For": "10.200.%d.%d" % (i // 256, i % 256)})
    status = call(req)
    with lock:
        statuses[status] += 1


threads = [threading.Thread(target=toggle, args=(i,)) for i in range(writes)]
for t in threads:
    t.start()
time.sleep(max(0.0, held + 1 - time.monotonic()))
times = []
while time.monotonic() < held + seconds - 1 or not times:
    start = time.monotonic()
    call(urllib.request.Request(base + read_path))
    times.append((time.monotonic() - start) * 1000)
db.execute("ROLLBACK")
for t in threads:
    t.join()
times.sort()
print("reads %.2f %.2f %d" % (times[(len(times) - 1) // 2], times[-1], len(times)), flush=True)
print("writes " + " ".join("%s:%d" % (k, v) for k, v in sorted(statuses.items(), key=str)),
      flush=True)
