#!/usr/bin/env python3
"""The reads across articles at 1,000,000 comments: the counts of 100 articles in one request
(and of one), the site's 50 newest comments and its comments feed, on a copy of the growth
scenario's cached file (growth_seed.py), with POST_SUMMARY, RECENT_COMMENTS, FEEDS and
USER_BLOCKING on; then the same with one account's comments hidden. One client, p50 ms; and
the summary's statement run directly on the same file (the ceiling of its cost).
  sitewide_run.py CPUS CACHE WORK [SECONDS]   prints "name value" lines."""
import os
import shutil
import sqlite3
import subprocess
import sys
import time

from benchlib import free_port, wait_for_health

cpus, cache, work = sys.argv[1], sys.argv[2], sys.argv[3]
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
large, _solo = subprocess.run([sys.executable, os.path.join(here, "growth_seed.py"), cache],
                              check=True, capture_output=True, text=True).stdout.split()


def start(path):
    port = free_port()
    env = dict(os.environ, JWT_SECRET="sitewide", SERVER_MODE="release", PORT=str(port),
               DB_PATH=path, TZ="UTC", POST_SUMMARY="on", RECENT_COMMENTS="on",
               USER_BLOCKING="on", FEEDS="on", PUBLIC_URL="https://blog.example.com")
    log = open(path + ".log", "wb")
    server = os.environ.get("SITEWIDE_SERVER") or os.path.join(root, "build", "wrenfold")
    proc = subprocess.Popen(["taskset", "-c", cpus, server],
                            env=env, stdout=log, stderr=subprocess.STDOUT)
    # The first start on a copy builds the newest-first index.
    if wait_for_health(port, 2400):
        return proc, port
    raise SystemExit("sitewide_run: the server did not start")


def p50(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end or len(times) < 5:
        t = time.monotonic()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit("sitewide_run: %s answered %d" % (path, r.status))
        times.append((time.monotonic() - t) * 1000)
    times.sort()
    return times[(len(times) - 1) // 2]


hundred = "&".join("post_id=post-%04d" % i for i in range(1, 101))
reads = [("summary_100", "/api/posts/summary?" + hundred),
         ("summary_1", "/api/posts/summary?post_id=post-0001"),
         ("recent_50", "/api/comments/recent?limit=50"),
         ("site_feed", "/api/feed/comments.atom"),
         ("comments_p1", "/api/comments?post_id=post-0001")]

path = os.path.join(work, "sitewide.db")
shutil.copyfile(large, path)
for hidden in (False, True):
    if hidden:
        db = sqlite3.connect(path)
        db.execute("INSERT INTO user_blocks (user_id, hide_comments, blocked_at) VALUES (7, 1, NULL)")
        db.commit()
        db.close()
    proc, port = start(path)
    try:
        for name, target in reads:
            p50(port, target)  # warm
            print("%s%s %.2f" % (name, "_hidden" if hidden else "", p50(port, target)), flush=True)
    finally:
        proc.terminate()
        proc.wait()

# The summary's statement alone, on the same file and CPUs, as the server runs it.
vals = ",".join("(%d,'post-%04d')" % (i, i) for i in range(1, 101))
top = ("top.parent_id IS NULL AND top.status = 'approved' AND top.deleted_at IS NULL AND "
       "top.user_id NOT IN (SELECT user_id FROM user_blocks WHERE hide_comments = 1)")
statement = (
    "WITH asked(pos,post_id) AS (VALUES %s) SELECT asked.post_id,"
    "(SELECT count(*) FROM comments AS top WHERE top.post_id = asked.post_id AND %s),"
    "(SELECT count(*) FROM comments AS reply WHERE reply.post_id = asked.post_id AND "
    "reply.parent_id IS NOT NULL AND reply.status = 'approved' AND reply.deleted_at IS NULL AND "
    "reply.user_id NOT IN (SELECT user_id FROM user_blocks WHERE hide_comments = 1) AND EXISTS "
    "(SELECT 1 FROM comments AS top WHERE top.id = reply.parent_id AND "
    "top.post_id = reply.post_id AND %s)),"
    "(SELECT count FROM like_counts WHERE like_counts.post_id = asked.post_id) "
    "FROM asked ORDER BY asked.pos") % (vals, top, top)
direct = subprocess.run(
    ["taskset", "-c", cpus, sys.executable, "-c",
     "import sqlite3,sys,time\n"
     "db=sqlite3.connect(sys.argv[1])\n"
     "db.execute(sys.argv[2]).fetchall()\n"
     "ts=[]\n"
     "for _ in range(9):\n"
     "  t=time.perf_counter(); db.execute(sys.argv[2]).fetchall(); ts.append((time.perf_counter()-t)*1000)\n"
     "ts.sort(); print('%.2f' % ts[4])\n", path, statement], check=True, capture_output=True, text=True)
print("summary_100_direct %s" % direct.stdout.strip(), flush=True)
os.remove(path)
