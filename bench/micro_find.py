#!/usr/bin/env python3
"""Micro-post search at 1,000,000 micro-posts (MICRO_FIND=on).
  micro_find.py SERVER_CPUS WORK_DIR [POSTS]

Seeds a file of POSTS micro-posts (default 1,000,000) by 200 authors, nine in ten public, with
12 words each from a vocabulary of 20,000 (word frequencies falling as 1/rank) and one to
three tags of 500, one of which ("travel") is on 1 % of the posts. Then, on the Release
server with the sqlite file copied:
- how long the first start with MICRO_FIND=on takes to build the tag table and the index;
- p50 of page 1 of the 1 % tag, of a two-word search (newest first and by relevance), and of
  the tag list;
- publishing: POSTs of one client per second with and without MICRO_FIND, on the same file.
Prints one "name value" line per figure."""
import http.client
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

from benchlib import free_port, wait_for_health

cpus, work = sys.argv[1], sys.argv[2]
POSTS = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
server = os.path.join(root, "build", "wrenfold")
os.makedirs(work, exist_ok=True)


def start(path, find, wait=3600):
    port = free_port()
    env = dict(os.environ, JWT_SECRET="bench", SERVER_MODE="release", PORT=str(port), DB_PATH=path,
               TZ="UTC", SQL_LOG="off", MICRO_FIND="on" if find else "off")
    env.pop("ADMIN_PASSWORD", None)
    proc = subprocess.Popen(["taskset", "-c", cpus, server], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.monotonic()
    if not wait_for_health(port, int(wait / 0.05)):
        proc.kill()
        raise SystemExit("micro_find: the server did not start")
    return proc, port, time.monotonic() - t


def stop(proc):
    proc.terminate()
    proc.wait()


def words():
    rnd = random.Random(5)
    letters = "abcdefghijklmnopqrstuvwxyz"
    seen, out = set(), []
    while len(out) < 20000:
        w = "".join(rnd.choice(letters) for _ in range(rnd.randint(4, 9)))
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def seed(path):
    if os.path.exists(path):
        os.remove(path)
    proc, _, _ = start(path, False)
    stop(proc)
    vocab = words()
    weights = [1.0 / (r + 1) for r in range(len(vocab))]
    tags = ["travel"] + ["tag%03d" % i for i in range(1, 500)]
    rnd = random.Random(9)
    db = sqlite3.connect(path)
    t = "2026-01-01 00:00:00.000000+00:00"
    db.executemany("INSERT INTO users (created_at,updated_at,username,email,password,role) "
                   "VALUES (?,?,?,?,'','user')",
                   ((t, t, "u%03d" % u, "u%03d@example.invalid" % u) for u in range(1, 201)))

    def rows():
        batch = 10000
        for base in range(0, POSTS, batch):
            picked = rnd.choices(vocab, weights=weights, k=12 * batch)
            for k in range(batch):
                i = base + k + 1
                if i > POSTS:
                    return
                secs = i * 94608000 // POSTS
                when = "%04d-%02d-%02d %02d:%02d:%02d.000000+00:00" % (
                    2024 + secs // 31536000, 1 + (secs // 2628000) % 12, 1 + (secs // 86400) % 28,
                    (secs // 3600) % 24, (secs // 60) % 60, secs % 60)
                mine = rnd.sample(tags[1:], rnd.randint(0, 2))
                if i % 100 == 0:
                    mine.append("travel")
                yield (i, when, when, rnd.randint(1, 200), " ".join(picked[12 * k:12 * k + 12]),
                       json.dumps(mine), 1 if rnd.random() < 0.9 else 0)

    db.executemany("INSERT INTO micro_posts (id,created_at,updated_at,user_id,content,images,tags,"
                   "is_public) VALUES (?,?,?,?,?,'[]',?,?)", rows())
    db.commit()
    db.close()
    return vocab


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t = time.monotonic()
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    if r.status != 200:
        raise SystemExit("micro_find: %s answered %d %s" % (path, r.status, body[:200]))
    return (time.monotonic() - t) * 1000, body


def p50(port, paths, n=200):
    times = [get(port, paths[i % len(paths)])[0] for i in range(n)]
    return statistics.median(times)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def publish_rate(port, pid, seconds=5.0):
    """Posts per second of one client, and the server's CPU milliseconds per post."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = json.dumps({"username": "bench%d" % port, "email": "b%d@example.invalid" % port,
                       "password": "secret123"})
    conn.request("POST", "/api/auth/register", body, {"Content-Type": "application/json"})
    token = json.loads(conn.getresponse().read())["token"]
    rnd = random.Random(3)
    vocab = words()
    cpu = cpu_seconds(pid)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        post = json.dumps({"content": " ".join(rnd.choices(vocab[:2000], k=12)),
                           "tags": ["travel", "tag%03d" % rnd.randint(1, 499)], "is_public": True})
        conn.request("POST", "/api/micros", post,
                     {"Content-Type": "application/json", "Authorization": "Bearer " + token})
        r = conn.getresponse()
        r.read()
        if r.status != 201:
            raise SystemExit("micro_find: publishing answered %d" % r.status)
        n += 1
    conn.close()
    return n / seconds, (cpu_seconds(pid) - cpu) * 1000 / n


seeded = os.path.join(work, "seeded-%d.db" % POSTS)
if not os.path.exists(seeded):
    t = time.monotonic()
    seed(seeded + ".tmp")
    os.replace(seeded + ".tmp", seeded)
    print("seed_s %.0f" % (time.monotonic() - t))
vocab = words()



def fresh_copy(name):
    """A copy of the seeded file; a journal left by a killed run would roll back into it."""
    path = os.path.join(work, name)
    for leftover in (path + "-journal", path + "-wal", path + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    shutil.copy(seeded, path)
    return path


plain = fresh_copy("plain.db")

copy = fresh_copy("find.db")
proc, port, migrate_s = start(copy, True)
print("migration_s %.1f" % migrate_s)
print("tag_page1_ms %.2f" % p50(port, ["/api/micros/search?tag=travel"]))
print("tag_page1_other_case_ms %.2f" % p50(port, ["/api/micros/search?tag=Travel&page=1"]))
rnd = random.Random(11)
# Two words of the 20th to 200th most used: each on roughly 0.6 % to 6 % of the posts, both
# together on some hundreds; and of the 200th to 2,000th, on a few.
pairs = ["%s+%s" % (vocab[rnd.randint(20, 200)], vocab[rnd.randint(20, 200)]) for _ in range(50)]
rare = ["%s+%s" % (vocab[rnd.randint(200, 2000)], vocab[rnd.randint(200, 2000)])
        for _ in range(50)]
totals = [json.loads(get(port, "/api/micros/search?q=" + p)[1])["pagination"]["total"]
          for p in pairs]
print("two_words_matches_median %d" % statistics.median(totals))
print("two_words_ms %.2f" % p50(port, ["/api/micros/search?q=" + p for p in pairs]))
print("two_rare_words_ms %.2f" % p50(port, ["/api/micros/search?q=" + p for p in rare]))
print("two_word_prefixes_ms %.2f" % p50(port, ["/api/micros/search?q=%s+%s" % (
    p.split("+")[0][:4], p.split("+")[1][:4]) for p in pairs]))
print("two_words_relevance_ms %.2f" % p50(port, ["/api/micros/search?sort=relevance&q=" + p
                                                    for p in pairs]))
print("two_words_and_tag_ms %.2f" % p50(port, ["/api/micros/search?tag=travel&q=" + p
                                                  for p in pairs]))
print("tag_list_first_ms %.2f" % get(port, "/api/micros/tags")[0])
print("tag_list_ms %.2f" % p50(port, ["/api/micros/tags"], 20))
stop(proc)
# Publishing, with and without the setting, in turns on the two copies.
# The rate follows the disk's commits on a shared machine; the server's CPU time per post is
# the steadier measure of what the triggers add.
rates = {True: [], False: []}
cpu_ms = {True: [], False: []}
for find in (False, True, False, True, False, True):
    proc, port, _ = start(copy if find else plain, find)
    rate, cpu = publish_rate(port, proc.pid)
    rates[find].append(rate)
    cpu_ms[find].append(cpu)
    stop(proc)
for find, name in ((False, "off"), (True, "on")):
    print("publish_%s_per_s %.0f (%s)" % (name, statistics.median(rates[find]),
                                          ", ".join("%.0f" % r for r in rates[find])))
    print("publish_%s_cpu_ms %.2f (%s)" % (name, statistics.median(cpu_ms[find]),
                                           ", ".join("%.2f" % c for c in cpu_ms[find])))
print("publish_on_vs_off %.3f" % (statistics.median(rates[True]) / statistics.median(rates[False])))
print("publish_cpu_on_vs_off %.3f" % (statistics.median(cpu_ms[True]) / statistics.median(cpu_ms[False])))
restart_proc, _, restart_s = start(copy, True)
stop(restart_proc)
print("later_start_s %.2f" % restart_s)
print("file_mb_off %.0f" % (os.path.getsize(plain) / 1e6))
print("file_mb_on %.0f" % (os.path.getsize(copy) / 1e6))
