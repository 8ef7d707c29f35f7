#!/usr/bin/env python3
"""Instructions of a callgrind file by component, per request.

    callgrind_components.py FILE REQUESTS [--top N] [--debug REGEX]

Each function's own instructions go to the innermost component on its call path: SQLite
(everything in libsqlite3), the allocator and locks (split by whether SQLite or our code
called them), JSON, time formatting and parsing, the statement log, the request log, reading
rows into records, the rest of the data layer, the handler, and the HTTP engine. Call edges
carry the instructions callgrind counted on them; a function called from several places
passes its instructions to each caller in that proportion. Call cycles are merged into one
node first, so recursion is counted once. --top lists the functions with the most own
instructions; --debug shows the calls out of the functions that match."""
import re, sys
from collections import defaultdict

path, requests = sys.argv[1], int(sys.argv[2])
top = int(sys.argv[sys.argv.index("--top") + 1]) if "--top" in sys.argv else 0

names = {"ob": {}, "fl": {}, "fn": {}}
kind = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
        "fn": "fn", "cfn": "fn"}
def name(k, v):
    m = re.match(r"\((\d+)\)(?: (.*))?$", v)
    if not m:
        return v
    tab = names[kind[k]]
    if m.group(2) is not None:
        tab[m.group(1)] = m.group(2)
    return tab[m.group(1)]

self_cost = defaultdict(int)
edges = defaultdict(lambda: defaultdict(int))
obj_of = {}
cur_ob = cur_fn = None
c_ob = c_fn = None
pending_call = False
with open(path) as f:
    for line in f:
        line = line.rstrip("\n")
        if not line or line[0] == "#":
            continue
        if "=" in line and re.match(r"^[a-z]+=", line):
            k, v = line.split("=", 1)
            if k in ("ob", "cob", "fl", "fi", "fe", "cfi", "cfl", "fn", "cfn"):
                n = name(k, v)
                if k == "ob": cur_ob = n
                elif k == "fn":
                    cur_fn = (cur_ob, n); obj_of[cur_fn] = cur_ob; c_ob = None
                elif k == "cob": c_ob = n
                elif k == "cfn":
                    c_fn = (c_ob if c_ob is not None else cur_ob, n)
                continue
            if k == "calls":
                pending_call = True
            continue
        if line[0] in "0123456789+-*":
            parts = line.split()
            if len(parts) < 2:
                continue
            cost = int(parts[1])
            if pending_call:
                edges[cur_fn][c_fn] += cost
                pending_call = False
                c_ob = None
            else:
                self_cost[cur_fn] += cost

total = sum(self_cost.values())
funcs = set(self_cost) | set(edges) | {g for e in edges.values() for g in e}

# Recursive groups (strongly connected components) are collapsed into one node each, so a
# call cycle's instructions are counted once.
index = {}; low = {}; onstack = set(); stack = []; comp = {}; counter = [0]
def tarjan(v0):
    work = [(v0, iter(edges.get(v0, {})))]
    index[v0] = low[v0] = counter[0]; counter[0] += 1; stack.append(v0); onstack.add(v0)
    while work:
        v, it = work[-1]
        advanced = False
        for w in it:
            if w not in index:
                index[w] = low[w] = counter[0]; counter[0] += 1; stack.append(w); onstack.add(w)
                work.append((w, iter(edges.get(w, {}))))
                advanced = True
                break
            elif w in onstack:
                low[v] = min(low[v], index[w])
        if advanced:
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[v])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop(); onstack.discard(w); members.append(w)
                if w == v: break
            for m in members: comp[m] = v
for fn in funcs:
    if fn not in index:
        tarjan(fn)
members = defaultdict(list)
for fn, c in comp.items(): members[c].append(fn)
cself = defaultdict(int); cedges = defaultdict(lambda: defaultdict(int))
for fn in funcs:
    c = comp[fn]
    cself[c] += self_cost.get(fn, 0)
    for g, cost in edges.get(fn, {}).items():
        if comp[g] != c:
            cedges[c][comp[g]] += cost
incl = {c: cself[c] + sum(cedges[c].values()) for c in members}

ALLOC = re.compile(r"^(malloc|free|calloc|realloc|cfree|_int_malloc|_int_free|_int_realloc|malloc_consolidate|sysmalloc|unlink_chunk.*|tcache_.*|arena_get2.*|__libc_malloc|__libc_free|_int_free_merge_chunk|_int_free_create_chunk|_int_free_maybe_consolidate.*|systrim.*|__default_morecore|mtrim|operator new\(.*|operator delete\(.*)$")
LOCK = re.compile(r"(pthread_mutex_(un)?lock|__lll_lock|futex|pthread_cond_|__pthread_mutex|lll_mutex|pthread_rwlock|__GI___pthread_mutex)")
# Our own components by function name, the first that matches wins (after SQLite, the
# allocator and locks, which are told apart by library or by name first).
NAMED = [(re.compile(p), name) for p, name in [
    (r"models::(FormatRFC3339To|FormatStoredTo|FormatLogTo)", "time: format"),
    (r"models::ParseStored|Row::TimeAt|Row::OptTime", "time: parse"),
    (r"logStatement|logError|appendSql\b|beginEntry|endEntry", "statement log"),
    (r"middleware::RequestLogger|FormatRequestLog|FormatLatency|QuoteLogText|RequestLogTime",
     "request log"),
    (r"Context::Next\(\)", "chain"),
    (r"json::|models::WriteColumns|::WriteJSON|handlers::AnswerList", "json"),
    (r"readRecord|selectRows<[^>]*>\(.*\)::\{lambda|Row::(Text|Int|Uint|IsNull|OptUint)",
     "rows into records"),
    (r"middleware::CORS", "cors"),
]]
LATER = [(re.compile(p), name) for p, name in [
    (r"handlers::|binding::|server::Assemble", "handler"),
    (r"http::|boost::beast|boost::asio", "http/engine"),
]]
SYSCALL = re.compile(r"^(__)?(write|writev|send|sendmsg|recv|read|epoll|__GI___libc_write|__libc_send)")
DATA_LAYER = re.compile(r"^(database::|utils::Result<.*> database::|void database::)")
def label(fn):
    ob, n = fn
    if ob and "libsqlite3" in ob:
        return "sqlite"
    if ALLOC.match(n):
        return "allocator"
    if LOCK.search(n):
        return "locks"
    for pattern, name in NAMED:
        if pattern.search(n):
            return name
    if DATA_LAYER.search(n) or "database::" in n.split("(")[0]:
        return "data layer"
    for pattern, name in LATER:
        if pattern.search(n):
            return name
    if ob and "libc.so" in ob and SYSCALL.search(n):
        return "system-call stubs"
    return None

# Innermost labelled ancestor; memoised distribution per (function, incoming label).
memo = {}
sys.setrecursionlimit(100000)
def clabel(c):
    labs = [label(m) for m in members[c]]
    labs = [l for l in labs if l]
    return labs[0] if labs else None
def dist(fn, lab, stack):
    key = (fn, lab)
    if key in memo:
        return memo[key]
    own = clabel(fn) or lab
    if own in ("allocator", "locks") and lab:
        own = "%s (%s)" % (own, "sqlite" if lab.startswith("sqlite") or lab.startswith("allocator (sqlite") or lab.startswith("locks (sqlite") else "ours")
    out = defaultdict(float)
    out[own] += cself.get(fn, 0)
    stack.add(fn)
    for g, c in cedges.get(fn, {}).items():
        if g in stack:
            continue  # recursion: its instructions are counted in the activation on the stack
        if incl.get(g, 0) == 0:
            out[own] += c
            continue
        d = dist(g, own, stack)
        scale = c / incl[g]
        for k, v in d.items():
            out[k] += v * scale
    stack.discard(fn)
    memo[key] = out
    return out

callers = defaultdict(int)
for fn, e in cedges.items():
    for g in e:
        callers[g] += 1
roots = [c for c in members if callers[c] == 0]
result = defaultdict(float)
for r in roots:
    for k, v in dist(r, "other (asio, threads, libc)", set()).items():
        result[k] += v
print("total %d instructions, %d per request (attributed %d)" % (total, total / requests, sum(result.values()) / requests))
for k, v in sorted(result.items(), key=lambda kv: -kv[1]):
    print("%-28s %10.0f  %5.1f%%" % (k, v / requests, 100 * v / total))
if top:
    print("\nown instructions per request, top %d" % top)
    for fn, c in sorted(self_cost.items(), key=lambda kv: -kv[1])[:top]:
        print("%9.0f  %s  [%s]" % (c / requests, fn[1][:110], (fn[0] or "").split("/")[-1]))
if "--debug" in sys.argv:
    pat = sys.argv[sys.argv.index("--debug") + 1]
    for fn in funcs:
        if re.search(pat, fn[1]):
            print("%12d incl %12d self  %s [%s]" % (incl[comp[fn]], self_cost.get(fn, 0), fn[1][:100], fn[0]))
            for g, c in sorted(edges.get(fn, {}).items(), key=lambda kv: -kv[1])[:8]:
                print("      -> %12d %s [%s] known=%s" % (c, g[1][:80], g[0], g in incl and (g in self_cost or g in edges)))
