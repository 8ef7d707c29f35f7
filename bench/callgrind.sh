#!/usr/bin/env bash
# Instructions per comment-list request, by component, for the server and for the same
# statements run directly on SQLite (bench/sqlite_ceiling --requests), under valgrind's
# callgrind: noise-free where wall-clock rates on a shared machine move by x2.
#   bench/callgrind.sh [SERVER_BINARY] [REQUESTS]   (defaults: build/wrenfold, 500)
# The server is seeded through its API (bench/seed.py) and restarted under callgrind on the
# seeded file; after 100 requests to warm it up its counters are zeroed, REQUESTS sequential
# keep-alive requests run, and the counters are dumped. The ceiling runs 100 and 100+REQUESTS
# lists; their difference is divided by REQUESTS. System calls and waiting are not
# instructions: confirm with wrk (bench/run.sh).
# Settings: CALLGRIND_CPUS (the server's CPUs for taskset, default: all),
# CALLGRIND_PATH (the request, default page 1 of the seeded article).
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/wrenfold}
n=${2:-500}
path=${CALLGRIND_PATH:-/api/comments?post_id=bench-article&page=1}
cpus=${CALLGRIND_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')}
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
cmake --build build --target sqlite_ceiling >/dev/null

work=$(mktemp -d /tmp/wrenfold-callgrind-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start [PREFIX...]: the server on the work file, under the given command (none: as is).
start() {
  port=$(free_port)
  JWT_SECRET=bench-secret SERVER_MODE=release PORT=$port DB_PATH="$work/bench.db" \
    TRUSTED_PROXIES=127.0.0.1 ADMIN_PASSWORD=bench-admin \
    taskset -c "$cpus" "$@" "$server" >>"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the server did not answer /health" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=""; }
# get COUNT: sequential keep-alive requests of $path, each answered 200.
get() {
  python3 - "$port" "$path" "$1" <<'PY'
import http.client, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
for _ in range(n):
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
PY
}

start
python3 bench/seed.py "$port" >/dev/null
stop
cp "$work/bench.db" "$work/seeded.db"

start valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$work/server.%p"
get 100
callgrind_control -z "$pid" >/dev/null
get "$n"
callgrind_control -d "$pid" >/dev/null
stop
echo "== server: $server, $n requests of $path"
python3 bench/callgrind_components.py "$(ls "$work"/server.*.1)" "$n"

for count in 100 $((100 + n)); do
  cp "$work/seeded.db" "$work/ceiling.db"
  valgrind --tool=callgrind --callgrind-out-file="$work/ceiling.$count" \
    build/sqlite_ceiling "$work/ceiling.db" --requests "$count" >/dev/null 2>&1
  python3 bench/callgrind_components.py "$work/ceiling.$count" 1 >"$work/ceiling.$count.txt"
done
echo "== ceiling: the same statements on SQLite, per list ((100+$n) minus 100 lists)"
python3 - "$work/ceiling.100.txt" "$work/ceiling.$((100 + n)).txt" "$n" <<'PY'
import re, sys
def read(p):
    d = {}
    for line in open(p):
        m = re.match(r"total (\d+)", line)
        if m:
            d["total"] = int(m.group(1))
        m = re.match(r"^(\S.*?)\s{2,}(\d+)\s+[\d.]+%$", line.rstrip())
        if m:
            d[m.group(1).strip()] = int(m.group(2))
    return d
a, b, n = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3])
for k in sorted(b, key=lambda k: -b[k]):
    print("%-28s %10.0f" % (k, (b[k] - a.get(k, 0)) / n))
PY
