#!/usr/bin/env python3
"""A webhook that hangs, against the Release server on 127.0.0.1 with default notification
settings (10 s per attempt, queue of 1000): the loopback receivers of tests/e2e/notify, one
webhook receiver that accepts requests and never answers, one SMTP server for the blogger.

  mail delay   3 comments, one after the other: seconds from each comment's answer until the
               blogger's mail about it arrived.
  flood        N comments (default 10,000) as fast as one client posts them: lines on
               standard error about dropped notifications, and how many of the N mails the
               blogger got within 30 s after the last answer.

  bench/notify_attack.py [N]        (builds build/wrenfold first)
  BENCH_BINARY=path bench/notify_attack.py [N]   (another build of the server)
"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, wait_for_health

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECEIVERS = os.path.join(ROOT, "tests", "e2e", "notify")


def receiver(script, *args):
    p = subprocess.Popen(["/usr/bin/python3", "-W", "ignore", os.path.join(RECEIVERS, script),
                          "0", *args], stdout=subprocess.PIPE)
    line = p.stdout.readline().decode()
    if not line.startswith("ready "):
        sys.exit("%s did not start" % script)
    return p, int(line.split()[1])


def lines(path):
    try:
        with open(path) as f:
            return [l for l in f.read().splitlines() if l]
    except FileNotFoundError:
        return []


class Client:
    """One keep-alive connection to the server."""

    def __init__(self, port, token=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.token = token

    def post(self, path, body):
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        self.conn.request("POST", path, json.dumps(body), headers)
        r = self.conn.getresponse()
        return r.status, r.read()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    binary = os.environ.get("BENCH_BINARY", "")
    if not binary:
        binary = os.path.join(ROOT, "build", "wrenfold")
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "wrenfold"],
                       check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="wrenfold-notify-attack-")
    hooks, mails = os.path.join(work, "hooks.jsonl"), os.path.join(work, "mails.jsonl")
    hook, hook_port = receiver("http_receiver.py", hooks, "secret", "--hang")
    smtp, smtp_port = receiver("smtp_receiver.py", mails)
    port = free_port()
    env = dict(os.environ, JWT_SECRET="bench-secret-" + "x" * 32, SERVER_MODE="release",
               PORT=str(port), DB_PATH=os.path.join(work, "attack.db"),
               NOTIFY_WEBHOOK_URL="http://127.0.0.1:%d/hook" % hook_port,
               NOTIFY_WEBHOOK_SECRET="secret", NOTIFY_EMAIL="owner@example.com",
               SMTP_URL="smtp://127.0.0.1:%d" % smtp_port, SMTP_FROM="Blog <blog@example.com>",
               NOTIFY_DRAIN_MS="1000")
    err_path = os.path.join(work, "stderr.log")
    server = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                              stderr=open(err_path, "wb"))
    try:
        if not wait_for_health(port, 200):
            sys.exit("the server did not start")
        status, body = Client(port).post("/api/auth/register", {
            "username": "bench", "email": "bench@example.com", "password": "bench-pass"})
        client = Client(port, json.loads(body)["token"])

        delays = []
        for i in range(3):
            client.post("/api/comments", {"post_id": "hello", "content": "delay %d" % i})
            answered = time.monotonic()
            while len(lines(mails)) <= i and time.monotonic() - answered < 45:
                time.sleep(0.01)
            delays.append(time.monotonic() - answered if len(lines(mails)) > i else None)
        print("mail delay: %s" % ", ".join("%.2f s" % d if d is not None else "none in 45 s"
                                           for d in delays))

        before = len(lines(mails))
        start = time.monotonic()
        for i in range(count):
            status, _ = client.post("/api/comments", {"post_id": "hello", "content": "f%d" % i})
            if status != 201:
                sys.exit("comment %d answered %d" % (i, status))
        took = time.monotonic() - start
        end = time.monotonic() + 30
        while len(lines(mails)) - before < count and time.monotonic() < end:
            time.sleep(0.05)
        got = len(lines(mails)) - before
        drop_lines = [l for l in lines(err_path)
                      if "dropped" in l or "no room to retry" in l or "retry list full" in l]
        print("flood: %d comments in %.1f s; %d drop line(s) on standard error; %d of %d "
              "mails within 30 s" % (count, took, len(drop_lines), got, count))
        for l in drop_lines[:3]:
            print("  " + l)
    finally:
        server.terminate()
        server.wait(timeout=60)
        for p in (hook, smtp):
            p.terminate()
            p.wait(timeout=30)


if __name__ == "__main__":
    main()
