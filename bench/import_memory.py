#!/usr/bin/env python3
"""Peak memory of a large Disqus import. Writes a generated export of SIZE MB (default 200:
2,000 threads, commenters from a pool of 20,000 addresses, a third of the comments replies
up to four deep, some spam and deleted ones), imports it with the Release admin tool into a
fresh database, and prints the time taken and the tool's peak resident set (VmHWM, from
wait4). The figure must stay under 64 MiB whatever the size: the file is streamed and
staged in SQLite, nothing is kept per comment in memory. A second import of the same file
shows the cost of finding everything already there. Exit status 1 when the peak is over.
  import_memory.py [SIZE_MB] [ADMIN_BINARY]   (default 200 build/wrenfold-admin)"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

LIMIT_KIB = 64 * 1024
size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build", "wrenfold-admin")
if not os.access(binary, os.X_OK):
    sys.exit(f"{binary} not found: build it with "
             "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target wrenfold-admin")

WORDS = ("the quick brown fox jumps over a lazy dog while readers of this blog argue about "
         "tabs spaces editors and whether the post is right or wrong").split()


def generate(path, target_bytes):
    rng = random.Random(7)
    threads = 2000
    comments = 0
    with open(path, "w", encoding="utf-8", buffering=1 << 20) as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                '<disqus xmlns="http://disqus.com" '
                'xmlns:dsq="http://disqus.com/disqus-internals">\n')
        for t in range(threads):
            f.write(f'<thread dsq:id="t{t}"><link>https://blog.example.com/{2010 + t % 12}/'
                    f'post-{t}/</link><title>Post {t}</title></thread>\n')
        recent = {}  # per thread: a few recent comment ids to reply to
        while f.tell() < target_bytes:
            comments += 1
            t = rng.randrange(threads)
            author = rng.randrange(20000)
            parent = ""
            pool = recent.setdefault(t, [])
            if pool and rng.random() < 0.33:
                parent = f'<parent dsq:id="p{rng.choice(pool)}"/>'
            pool.append(comments)
            if len(pool) > 8:
                pool.pop(0)
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(20, 90)))
            secs = 1262304000 + comments * 37
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(secs))
            f.write(f'<post dsq:id="p{comments}"><id/><message><![CDATA[<p>{words}</p>'
                    f'<p>&amp; more</p>]]></message><createdAt>{stamp}</createdAt>'
                    f'<isDeleted>{"true" if comments % 97 == 0 else "false"}</isDeleted>'
                    f'<isSpam>{"true" if comments % 53 == 0 else "false"}</isSpam>'
                    f'<author><email>reader{author}@example.com</email>'
                    f'<name>Reader {author}</name></author><ipAddress>192.0.2.1</ipAddress>'
                    f'<thread dsq:id="t{t}"/>{parent}</post>\n')
        f.write("</disqus>\n")
    return comments


def run(db, export):
    env = dict(os.environ, DB_PATH=db)
    start = time.monotonic()
    proc = subprocess.Popen([binary, "import-disqus", export], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read().decode()
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"import failed ({status}): {err}")
    summary = [line for line in out.splitlines() if line.startswith(("imported", "skipped"))]
    return elapsed, usage.ru_maxrss, summary


work = tempfile.mkdtemp(prefix="wrenfold-import-bench-")
try:
    export = os.path.join(work, "disqus.xml")
    t0 = time.monotonic()
    comments = generate(export, size_mb * 1024 * 1024)
    print(f"export: {os.path.getsize(export) / 2**20:.0f} MB, {comments} comments, "
          f"written in {time.monotonic() - t0:.0f} s")
    db = os.path.join(work, "wrenfold.db")
    worst = 0
    for label in ("first import", "second import"):
        elapsed, peak_kib, summary = run(db, export)
        worst = max(worst, peak_kib)
        print(f"{label}: {elapsed:.1f} s, peak RSS {peak_kib / 1024:.1f} MiB")
        for line in summary:
            print("  " + line)
    print(f"database: {os.path.getsize(db) / 2**20:.0f} MB")
    print(f"limit {LIMIT_KIB // 1024} MiB: {'ok' if worst < LIMIT_KIB else 'OVER'}")
    sys.exit(0 if worst < LIMIT_KIB else 1)
finally:
    shutil.rmtree(work, ignore_errors=True)
