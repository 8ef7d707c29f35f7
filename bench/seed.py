#!/usr/bin/env python3
"""Seeds a running server through its API: 20 users, one article with 50 top-level
comments (some with replies) by 10 authors, 200 public micro-posts with likes.
Prints a token of the first user."""
import json
import sys
import urllib.request

base = "http://127.0.0.1:%s" % sys.argv[1]


def call(method, path, body=None, token=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")


tokens = []
for i in range(20):
    r = call("POST", "/api/auth/register",
             {"username": "bench%d" % i, "email": "bench%d@example.com" % i,
              "password": "bench-password", "nickname": "Bench %d" % i})
    tokens.append(r["token"])

for i in range(50):
    c = call("POST", "/api/comments",
             {"post_id": "bench-article", "content": "comment %d on the article" % i},
             tokens[i % 10])
    if i % 3 == 0:
        for j in range(2):
            call("POST", "/api/comments",
                 {"post_id": "bench-article", "parent_id": c["id"],
                  "content": "reply %d to comment %d" % (j, i)}, tokens[(i + j + 1) % 10])

for i in range(200):
    m = call("POST", "/api/micros",
             {"content": "micro-post %d" % i, "tags": ["bench", "t%d" % (i % 7)],
              "images": [], "is_public": True}, tokens[i % 20])
    for j in range(i % 4):
        call("POST", "/api/micros/%d/like" % m["id"], None, tokens[(i + j + 1) % 20])

print(tokens[0])
