#!/usr/bin/env python3
"""Seeds the growth files straight into the server's schema and keeps them between runs.
  growth_seed.py CACHE_DIR    prints the paths of the large file and of the solo file

The large file: 1,000 users; 1,000,000 comments over 1,000 articles (four in five
top-level, the rest replies within the same article, one in a hundred soft-deleted);
1,000,000 micro-posts over the last three years by 200 authors (nine in ten public, one in a
hundred soft-deleted), 300,000 micro-post likes. The solo file holds only article
"post-0001" with its comments and the same users, as the reference for one article's cost.
The schema is the one the server creates: the Release server is started once on each empty
file, so the cache is rebuilt when the schema's text changes."""
import datetime
import hashlib
import os
import random
import sqlite3
import subprocess
import sys
import time
import urllib.request

from benchlib import free_port, wait_for_health

VERSION = "1"
COMMENTS = int(os.environ.get("GROWTH_COMMENTS", "1000000"))
MICROS = int(os.environ.get("GROWTH_MICROS", "1000000"))
ARTICLES = 1000
USERS = 1000
AUTHORS = 200
SOLO = "post-0001"

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
server = os.path.join(root, "build", "wrenfold")


def make_schema(path):
    """Lets the server create its schema in a new file, then stops it."""
    port = free_port()
    env = dict(os.environ, JWT_SECRET="growth", SERVER_MODE="release", PORT=str(port),
               DB_PATH=path, SQL_LOG="off")
    env.pop("ADMIN_PASSWORD", None)
    proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if wait_for_health(port, 400):
            return
        raise SystemExit("growth_seed: the server did not start")
    finally:
        proc.terminate()
        proc.wait()


def schema_key():
    tmp = os.path.join(cache, "schema-probe.db")
    for p in (tmp, tmp + "-journal"):
        if os.path.exists(p):
            os.remove(p)
    make_schema(tmp)
    db = sqlite3.connect(tmp)
    text = "\n".join(r[0] or "" for r in db.execute("SELECT sql FROM sqlite_master ORDER BY name"))
    db.close()
    os.remove(tmp)
    return hashlib.sha256((VERSION + str(COMMENTS) + str(MICROS) + text).encode()).hexdigest()[:16]


def stored(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.%f") + "+00:00"


def seed_users(db, now):
    t = stored(now - datetime.timedelta(days=1200))
    db.executemany(
        "INSERT INTO users (created_at,updated_at,username,email,password,nickname,avatar,role,bio) "
        "VALUES (?,?,?,?,'',?,'','user','')",
        ((t, t, "u%04d" % u, "u%04d@example.invalid" % u, "User %d" % u) for u in range(1, USERS + 1)))


def comment_rows(rnd, now, only=None):
    """(id, created_at, post_id, user_id, parent_id, deleted_at) in id order."""
    per_article = {}
    start = now - datetime.timedelta(days=1000)
    step = 1000 * 86400 / max(COMMENTS, 1)
    for i in range(1, COMMENTS + 1):
        article = "post-%04d" % rnd.randrange(1, ARTICLES + 1)
        t = start + datetime.timedelta(seconds=i * step)
        parent = None
        ids = per_article.setdefault(article, [])
        if ids and rnd.random() < 0.2:
            parent = ids[rnd.randrange(len(ids))]
        else:
            ids.append(i)
        deleted = stored(t + datetime.timedelta(hours=1)) if rnd.random() < 0.01 else None
        if only is None or article == only:
            yield (i, stored(t), article, rnd.randrange(1, USERS + 1), parent, deleted)


def seed_comments(db, rnd, now, only=None):
    db.executemany(
        "INSERT INTO comments (id,created_at,updated_at,deleted_at,post_id,user_id,parent_id,content,"
        "status) VALUES (?,?,?,?,?,?,?,?,'approved')",
        ((i, t, t, d, a, u, p, "comment %d on %s" % (i, a)) for i, t, a, u, p, d in
         comment_rows(rnd, now, only)))


def seed_micros(db, rnd, now):
    start = now - datetime.timedelta(days=3 * 365)
    step = 3 * 365 * 86400 / max(MICROS, 1)

    def rows():
        for i in range(1, MICROS + 1):
            t = stored(start + datetime.timedelta(seconds=i * step))
            deleted = t if rnd.random() < 0.01 else None
            yield (i, t, t, deleted, rnd.randrange(1, AUTHORS + 1), "micro %d" % i,
                   1 if rnd.random() < 0.9 else 0)

    db.executemany(
        "INSERT INTO micro_posts (id,created_at,updated_at,deleted_at,user_id,content,images,tags,"
        "is_public) VALUES (?,?,?,?,?,?,'[]','[\"tag\"]',?)", rows())
    likes = set()
    while len(likes) < MICROS * 3 // 10:
        likes.add((rnd.randrange(1, MICROS + 1), rnd.randrange(1, USERS + 1)))
    t = stored(now)
    db.executemany("INSERT INTO micro_post_likes (created_at,micro_post_id,user_id) VALUES (?,?,?)",
                   ((t, m, u) for m, u in sorted(likes)))


def build(path, solo):
    tmp = path + ".tmp"
    for p in (tmp, tmp + "-journal"):
        if os.path.exists(p):
            os.remove(p)
    make_schema(tmp)
    db = sqlite3.connect(tmp, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("BEGIN")
    now = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)
    seed_users(db, now)
    seed_comments(db, random.Random(1), now, SOLO if solo else None)
    if not solo:
        seed_micros(db, random.Random(2), now)
    db.execute("COMMIT")
    db.close()
    os.replace(tmp, path)


cache = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "wrenfold-bench")
os.makedirs(cache, exist_ok=True)
key = schema_key()
large = os.path.join(cache, "growth-%s.db" % key)
solo = os.path.join(cache, "solo-%s.db" % key)
for path, is_solo in ((large, False), (solo, True)):
    if not os.path.exists(path):
        started = time.monotonic()
        print("growth_seed: seeding %s" % path, file=sys.stderr, flush=True)
        build(path, is_solo)
        print("growth_seed: %.0f s" % (time.monotonic() - started), file=sys.stderr, flush=True)
print(large)
print(solo)
