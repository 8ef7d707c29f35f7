#!/usr/bin/env python3
"""Concurrent clients doing the same thing at once, and the time a refused login takes.
Starts SERVER (default build/wrenfold) on a fresh database in test mode and prints:
  register-name / register-email: 32 registrations of one user name / one e-mail address
  micro-like: 100 like toggles of one micro-post by one user
  article-like: 200 visitors liking one article (distinct like_count values; 200 = each answer
                carries the count its own toggle committed)
  login-ms: median and max of 20 refused logins each with a wrong password, an unknown name
  races.py [SERVER]"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

from benchlib import free_port

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "wrenfold")


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read().decode()
    conn.close()
    return r.status, data


def at_once(n, fn):
    answers = [None] * n
    gate = threading.Barrier(n)

    def run(i):
        gate.wait()
        answers[i] = fn(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def statuses(answers):
    return " ".join("%d:%d" % kv for kv in sorted(Counter(s for s, _ in answers).items()))


def main():
    work = tempfile.mkdtemp(prefix="wrenfold-races-")
    port = free_port()
    env = {"PATH": os.environ.get("PATH", ""), "JWT_SECRET": "races", "SERVER_MODE": "test",
           "PORT": str(port), "DB_PATH": os.path.join(work, "races.db"),
           "TRUSTED_PROXIES": "127.0.0.1"}
    with open(os.path.join(work, "out.log"), "w") as log:
        server = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
    try:
        for _ in range(300):
            try:
                if request(port, "GET", "/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)

        def register(body):
            return lambda i: request(port, "POST", "/api/auth/register", body(i))

        print("register-name", statuses(at_once(32, register(lambda i: json.dumps(
            {"username": "racer", "email": "r%d@example.com" % i, "password": "secret123"})))))
        print("register-email", statuses(at_once(32, register(lambda i: json.dumps(
            {"username": "sharer%d" % i, "email": "s@example.com", "password": "secret123"})))))

        status, body = request(port, "POST", "/api/auth/register", json.dumps(
            {"username": "fan", "email": "fan@example.com", "password": "secret123"}))
        auth = {"Authorization": "Bearer " + json.loads(body)["token"]}
        status, body = request(port, "POST", "/api/micros",
                               json.dumps({"content": "hot", "is_public": True}), auth)
        like_path = "/api/micros/%d/like" % json.loads(body)["id"]
        print("micro-like", statuses(at_once(100, lambda i: request(
            port, "POST", like_path, "", auth))))

        answers = at_once(200, lambda i: request(
            port, "POST", "/api/likes", '{"post_id":"popular"}',
            {"X-Forwarded-For": "10.9.%d.%d" % (i // 250, 1 + i % 250)}))
        counts = [json.loads(b)["like_count"] for s, b in answers if s == 200]
        print("article-like", statuses(answers), "distinct-counts:%d" % len(set(counts)))

        def timed(name):
            body = json.dumps({"username": name, "password": "not-the-password"})
            start = time.monotonic()
            request(port, "POST", "/api/auth/login", body)
            return (time.monotonic() - start) * 1000

        wrong, unknown = [], []
        for _ in range(20):
            wrong.append(timed("fan"))
            unknown.append(timed("nobody-here"))
        for name, ms in (("wrong-password", wrong), ("unknown-name", unknown)):
            ms.sort()
            print("login-ms %s median %.1f max %.1f" % (name, ms[len(ms) // 2], ms[-1]))
    finally:
        server.terminate()
        server.wait()


main()
