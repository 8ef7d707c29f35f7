#!/usr/bin/env python3
"""Bytes of database and of server log per anonymous like: N likes of new articles from one
client, the growth of the database file (with its journal) and of the log divided by N.
  like_bytes.py PORT DB_PATH LOG_PATH [N]
Prints "<db bytes per like> <log bytes per like>"."""
import http.client
import json
import os
import sys

port, db_path, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
n = int(sys.argv[4]) if len(sys.argv) > 4 else 2000


def size(p):
    return os.path.getsize(p) if os.path.exists(p) else 0


conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
db0, log0 = size(db_path) + size(db_path + "-journal"), size(log_path)
for i in range(n):
    conn.request("POST", "/api/likes", json.dumps({"post_id": "bytes-%06d" % i}),
                 {"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit("like_bytes: answered %d" % r.status)
db1, log1 = size(db_path) + size(db_path + "-journal"), size(log_path)
print("%.0f %.0f" % ((db1 - db0) / n, (log1 - log0) / n))
