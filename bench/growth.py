#!/usr/bin/env python3
"""How the cost of the reading endpoints grows with the data. For each size, starts the
Release server on a fresh database, inserts SIZE top-level comments on one article (a third
with a reply) and SIZE micro-posts spread over the last year (each with a like), times the
comment list, the feed (first and last page of 20), the heatmap and the stats from one
client, and prints the query plan of every statement one request of each ran.
  growth.py [SIZE ...]   (default 1000 10000 100000); GROWTH_CPUS pins the server."""
import datetime
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchlib import free_port, wait_for_health

sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cpus = os.environ.get("GROWTH_CPUS", "")


def stored(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.%f") + "000+00:00"


def seed(path, n):
    db = sqlite3.connect(path, isolation_level=None, timeout=30)
    db.execute("BEGIN")
    now = datetime.datetime.now(datetime.timezone.utc)
    for u in range(1, 11):
        db.execute("INSERT INTO users (created_at,updated_at,username,email,password,nickname,role) "
                   "VALUES (?,?,?,?,?,?, 'user')",
                   (stored(now), stored(now), "g%d" % u, "g%d@example.com" % u, "x", "G %d" % u))
    rnd = random.Random(n)
    for i in range(n):
        t = stored(now - datetime.timedelta(seconds=n - i))
        cur = db.execute("INSERT INTO comments (created_at,updated_at,post_id,user_id,content,status) "
                         "VALUES (?,?,'growth',?,?,'approved')", (t, t, 1 + i % 10, "comment %d" % i))
        if i % 3 == 0:
            db.execute("INSERT INTO comments (created_at,updated_at,post_id,user_id,parent_id,content,"
                       "status) VALUES (?,?,'growth',?,?,?,'approved')",
                       (t, t, 1 + (i + 1) % 10, cur.lastrowid, "reply to %d" % i))
    for i in range(n):
        t = stored(now - datetime.timedelta(seconds=rnd.randrange(365 * 86400)))
        cur = db.execute("INSERT INTO micro_posts (created_at,updated_at,user_id,content,images,tags,"
                         "is_public) VALUES (?,?,?,?,'[]','[\"g\"]',1)",
                         (t, t, 1 + i % 10, "micro %d" % i))
        db.execute("INSERT INTO micro_post_likes (created_at,micro_post_id,user_id) VALUES (?,?,?)",
                   (t, cur.lastrowid, 1 + i % 10))
    db.execute("COMMIT")
    return db


def timed(port, path, seconds=1.5):
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end or len(times) < 3:
        start = time.monotonic()
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path)) as r:
            r.read()
        times.append((time.monotonic() - start) * 1000)
    times.sort()
    return times[len(times) // 2]


def statements(log_path, offset):
    with open(log_path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", "replace")
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [m.group(1) for m in re.finditer(r"\[rows:[^\]]*\] (SELECT[^\n]*)", text)]


for n in sizes:
    work = tempfile.mkdtemp(prefix="wrenfold-growth-")
    port = free_port()
    log_path = os.path.join(work, "server.log")
    env = dict(os.environ, JWT_SECRET="growth", SERVER_MODE="release", PORT=str(port),
               DB_PATH=os.path.join(work, "g.db"))
    cmd = ([("taskset"), "-c", cpus] if cpus else []) + [os.path.join(root, "build", "wrenfold")]
    log = open(log_path, "wb")
    server = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_health(port, 200)
        db = seed(env["DB_PATH"], n)
        last = (n + 19) // 20
        paths = [("comments first", "/api/comments?post_id=growth&page=1"),
                 ("comments last", "/api/comments?post_id=growth&page=%d" % last),
                 ("feed first", "/api/micros?page=1"),
                 ("feed last", "/api/micros?page=%d" % last),
                 ("heatmap", "/api/micros/heatmap"),
                 ("stats", "/api/micros/stats")]
        for name, path in paths:
            log.flush()
            timed(port, path, 0.2)  # warm
            plan_from = os.path.getsize(log_path)
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path)) as r:
                r.read()
            time.sleep(0.05)
            sqls = statements(log_path, plan_from)
            ms = timed(port, path)
            print("%7d | %-14s | %8.2f ms" % (n, name, ms), flush=True)
            if n == sizes[-1]:
                for sql in sqls:
                    plan = "; ".join(r[3] for r in db.execute("EXPLAIN QUERY PLAN " + sql))
                    print("        plan: %s\n          <- %s" % (plan, sql[:160]), flush=True)
    finally:
        server.terminate()
        server.wait()
        log.close()
        subprocess.run(["rm", "-rf", work])
