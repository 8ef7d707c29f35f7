#!/usr/bin/env python3
"""The comment list with Markdown and votes on against the same list with them off.

Two Release servers on fresh databases, seeded alike through the API: one article with 50
top-level comments in Markdown (a third with two replies), every comment voted on by ten
accounts. Then, per server, the list's page 1 (as an anonymous reader, and as a signed-in
reader whose own votes it carries) under load, and the server's CPU time per request.

  reader_features.py SERVER_BINARY SERVER_CPUS LOAD_CPUS SECONDS CONNECTIONS [WRK_THREADS]

With wrk on the PATH the load is wrk's; without, Python clients in LOAD_CPUS (a rougher
figure: compare the CPU time per request then). Prints one line per list and mode, and the
ratios on to off."""
import http.client
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, wait_for_health

binary, server_cpus, load_cpus = sys.argv[1], sys.argv[2], sys.argv[3]
seconds, conns = int(sys.argv[4]), int(sys.argv[5])
threads = int(sys.argv[6]) if len(sys.argv) > 6 else 4
FEATURES = {"COMMENT_FORMAT": "markdown", "COMMENT_VOTES": "on"}
POST = "reader-bench"


def start(work, env_extra):
    port = free_port()
    env = {"PATH": os.environ.get("PATH", ""), "JWT_SECRET": "bench-secret",
           "SERVER_MODE": "release", "PORT": str(port), "TZ": "UTC",
           "DB_PATH": os.path.join(work, "wrenfold.db"), "ADMIN_PASSWORD": "bench-admin-1"}
    env.update(env_extra)
    log = open(os.path.join(work, "server.log"), "ab")
    proc = subprocess.Popen(["taskset", "-c", server_cpus, binary], env=env, stdout=log,
                            stderr=log)
    if not wait_for_health(port, 400):
        proc.kill()
        raise SystemExit("reader_features: the server did not start (%s)" % work)
    return proc, port


def call(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    if r.status >= 300:
        raise SystemExit("reader_features: %s %s answered %d %s" % (method, path, r.status, data))
    return json.loads(data or b"null")


def seed(port, votes):
    tokens = []
    for i in range(10):
        tokens.append(call(port, "POST", "/api/auth/register",
                           {"username": "rb%d" % i, "email": "rb%d@example.com" % i,
                            "password": "bench-password"})["token"])
    ids = []
    for i in range(50):
        text = ("**Comment %d** on the article, with `code`, a [link](https://example.com/%d)"
                "\n\n- one point\n- another point\n\n> and a quote" % (i, i))
        c = call(port, "POST", "/api/comments", {"post_id": POST, "content": text}, tokens[i % 10])
        ids.append(c["id"])
        if i % 3 == 0:
            for j in range(2):
                r = call(port, "POST", "/api/comments",
                         {"post_id": POST, "parent_id": c["id"], "content": "*reply* %d" % j},
                         tokens[(i + j + 1) % 10])
                ids.append(r["id"])
    if votes:
        for n, cid in enumerate(ids):
            for k, t in enumerate(tokens):
                call(port, "POST", "/api/comments/%d/vote" % cid, {"value": 1 if (n + k) % 4 else -1}, t)
    return tokens[0]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def python_client(args):
    port, path, token, until = args
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer " + token} if token else {}
    n = 0
    while time.time() < until:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        n += 1
    return n


def load(port, path, token):
    """Requests per second, and the count."""
    if shutil.which("wrk"):
        cmd = ["taskset", "-c", load_cpus, "wrk", "-t%d" % threads, "-c%d" % conns,
               "-d%ds" % seconds, "http://127.0.0.1:%d%s" % (port, path)]
        if token:
            cmd[4:4] = ["-H", "Authorization: Bearer " + token]
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
        total = [l for l in out.splitlines() if "requests in" in l]
        n = int(total[0].split()[0]) if total else 0
        return n / seconds, n
    workers = min(conns, max(1, len(load_cpus.split(","))) * 2)
    until = time.time() + seconds
    os.sched_setaffinity(0, {int(c) for c in expand(load_cpus)})
    with multiprocessing.Pool(workers) as pool:
        n = sum(pool.map(python_client, [(port, path, token, until)] * workers))
    return n / seconds, n


def expand(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


results = {}
for name, extra in (("off", {}), ("on", FEATURES)):
    work = tempfile.mkdtemp(prefix="wrenfold-reader-")
    proc, port = start(work, extra)
    try:
        token = seed(port, votes=name == "on")
        for mode, tk in (("anonymous", ""), ("signed-in", token)):
            path = "/api/comments?post_id=%s&page=1" % POST
            load(port, path, tk)  # warm-up
            before = cpu_seconds(proc.pid)
            rps, n = load(port, path, tk)
            cpu = cpu_seconds(proc.pid) - before
            results[(name, mode)] = (rps, cpu / max(n, 1) * 1e6)
            print("reader features %-3s %-9s: %8.0f req/s, %6.1f us server CPU per request"
                  % (name, mode, rps, results[(name, mode)][1]))
        if name == "on":
            best = "/api/comments?post_id=%s&page=1&sort=best" % POST
            before = cpu_seconds(proc.pid)
            rps, n = load(port, best, token)
            print("reader features on  sort=best : %8.0f req/s, %6.1f us server CPU per request"
                  % (rps, (cpu_seconds(proc.pid) - before) / max(n, 1) * 1e6))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)
for mode in ("anonymous", "signed-in"):
    off, on = results[("off", mode)], results[("on", mode)]
    print("reader features on/off, %s: throughput x%.2f, CPU per request x%.2f"
          % (mode, on[0] / off[0], on[1] / off[1]))
