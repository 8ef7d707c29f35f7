#!/usr/bin/env python3
"""The growth scenario: the read endpoints at 1,000,000 comments over 1,000 articles and
1,000,000 micro-posts (files from growth_seed.py, copied so the cached ones stay as made),
p50 of sequential requests from one client, and the time of the first request of each (the
server's result cache still empty for it); the same article's comment list in a file holding
only it; the exact feed total counted directly on the same file.
  growth_run.py SERVER_CPUS CACHE_DIR WORK_DIR [SECONDS]
Prints one "name p50_ms" line per measure (and "name_first ms" for the first requests,
"name_after_write ms" for the first request after another process wrote one micro-post). For a before/after comparison GROWTH_SERVER names
another server binary and GROWTH_DROP_INDEX=1 removes the added look-up index from the copy."""
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.request

from benchlib import free_port, wait_for_health

cpus, cache, work = sys.argv[1], sys.argv[2], sys.argv[3]
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
large, solo = subprocess.run([sys.executable, os.path.join(here, "growth_seed.py"), cache],
                             check=True, capture_output=True, text=True).stdout.split()


def start(path):
    port = free_port()
    env = dict(os.environ, JWT_SECRET="growth", SERVER_MODE="release", PORT=str(port),
               DB_PATH=path, TZ="UTC")
    log = open(path + ".log", "wb")
    server = os.environ.get("GROWTH_SERVER") or os.path.join(root, "build", "wrenfold")
    proc = subprocess.Popen(["taskset", "-c", cpus, server],
                            env=env, stdout=log, stderr=subprocess.STDOUT)
    # The first start on a copy may build the look-up index.
    if wait_for_health(port, 1200):
        return proc, port
    raise SystemExit("growth_run: the server did not start")


def once(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t = time.monotonic()
    conn.request("GET", path)
    r = conn.getresponse()
    r.read()
    conn.close()
    return (time.monotonic() - t) * 1000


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
            raise SystemExit("growth_run: %s answered %d" % (path, r.status))
        times.append((time.monotonic() - t) * 1000)
    times.sort()
    return times[(len(times) - 1) // 2]


def copy(src):
    dst = os.path.join(work, os.path.basename(src))
    shutil.copyfile(src, dst)
    if os.environ.get("GROWTH_DROP_INDEX") == "1":
        db = sqlite3.connect(dst)
        db.execute("DROP INDEX IF EXISTS micro_posts_public")
        db.close()
    return dst


reads = [("comments_p1", "/api/comments?post_id=post-0001"),
         ("comments_p5", "/api/comments?post_id=post-0001&page=5"),
         ("like_status", "/api/likes?post_id=post-0001"),
         ("feed_p1", "/api/micros"),
         ("feed_p100", "/api/micros?page=100"),
         ("feed_author", "/api/micros?user_id=7"),
         ("micro_one", "/api/micros/500000"),
         ("heatmap_year", "/api/micros/heatmap?year=2026"),
         ("heatmap_author", "/api/micros/heatmap?user_id=7"),
         ("heatmap_all", "/api/micros/heatmap?year=0"),
         ("stats", "/api/micros/stats")]

def after_write(port, target, db):
    """p50 of the first request after each of 21 writes of one micro-post by another
    process (every kept result is then stale)."""
    times = []
    for i in range(21):
        db.execute("INSERT INTO micro_posts (created_at, updated_at, user_id, content, images, "
                   "tags, is_public) VALUES (strftime('%Y-%m-%d %H:%M:%f000+00:00'), "
                   "strftime('%Y-%m-%d %H:%M:%f000+00:00'), 7, 'written between reads', '[]', "
                   "'[]', 1)")
        times.append(once(port, target))
    times.sort()
    return times[len(times) // 2]


after_writes = {"feed_p1", "feed_author", "heatmap_year", "heatmap_all", "stats"}

path = copy(large)
proc, port = start(path)
try:
    for name, target in reads:
        print("%s_first %.2f" % (name, once(port, target)), flush=True)
        p50(port, target)  # warm
        print("%s %.2f" % (name, p50(port, target)), flush=True)
    writer = sqlite3.connect(path, isolation_level=None, timeout=30)
    for name, target in reads:
        if name in after_writes:
            print("%s_after_write %.2f" % (name, after_write(port, target, writer)), flush=True)
    writer.close()
finally:
    proc.terminate()
    proc.wait()

# The exact total of the feed, counted directly on the same file, the same CPUs.
count = subprocess.run(
    ["taskset", "-c", cpus, sys.executable, "-c",
     "import sqlite3,sys,time\n"
     "db=sqlite3.connect(sys.argv[1])\n"
     "q='SELECT count(*) FROM micro_posts WHERE is_public = 1 AND deleted_at IS NULL'\n"
     "db.execute(q).fetchall()\n"
     "ts=[]\n"
     "for _ in range(9):\n"
     "  t=time.perf_counter(); db.execute(q).fetchall(); ts.append((time.perf_counter()-t)*1000)\n"
     "ts.sort(); print('%.2f' % ts[4])\n", path], check=True, capture_output=True, text=True)
print("feed_count_direct %s" % count.stdout.strip(), flush=True)
os.remove(path)

path = copy(solo)
proc, port = start(path)
try:
    p50(port, reads[0][1])
    print("solo_comments_p1 %.2f" % p50(port, reads[0][1]), flush=True)
finally:
    proc.terminate()
    proc.wait()
os.remove(path)
