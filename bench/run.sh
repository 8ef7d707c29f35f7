#!/usr/bin/env bash
# Load scenarios against a seeded Release server on 127.0.0.1, with same-run baselines
# (nginx for the fixed /health answer, sqlite_ceiling for the statements, bcrypt_ceiling).
# The server and every baseline run on the same CPU set; wrk and the helpers on the others.
# Settings: BENCH_SECONDS (10), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64),
# BENCH_CPUS (the server's CPU list for taskset; default: the first quarter of the CPUs),
# BENCH_THREADS (wrk threads; default: the other CPUs, at most 8),
# BENCH_PRELOAD (a shared library preloaded into the server only, e.g. another malloc),
# BENCH_GROWTH (1; 0 skips the growth scenario), BENCH_SITEWIDE (1; 0 skips the reads across
# articles on the growth file), BENCH_MICRO_FIND (1; 0 skips micro-post search), BENCH_CACHE
# (where their seeded files are kept; default ~/.cache/wrenfold-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

need=()
for p in wrk nginx-light python3 util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
conns=${BENCH_CONNECTIONS:-64}

# The server's CPUs and the others, as taskset lists; one line each: list, count.
read -r server_cpus ncpu wrk_cpus nwrk first_cpu < <(python3 - "${BENCH_CPUS:-}" <<'PY'
import os, sys
usable = sorted(os.sched_getaffinity(0))
def expand(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return sorted(c for c in out if c in usable)
chosen = expand(sys.argv[1]) if sys.argv[1] else usable[:max(1, len(usable) // 4)]
others = [c for c in usable if c not in chosen] or chosen
fmt = lambda cs: ",".join(map(str, cs))
print(fmt(chosen), len(chosen), fmt(others), len(others), chosen[0])
PY
)
threads=${BENCH_THREADS:-$(( nwrk < 8 ? nwrk : 8 ))}
preload=${BENCH_PRELOAD:-}
if [ -n "$preload" ] && [ ! -f "$preload" ]; then
  echo "BENCH_PRELOAD: no such file: $preload" >&2
  exit 1
fi
pin() { taskset -c "$server_cpus" "$@"; }
load() { taskset -c "$wrk_cpus" "$@"; }

cmake --build build -j"$(nproc)" --target bcrypt_ceiling sqlite_ceiling >/dev/null

work=$(mktemp -d /tmp/wrenfold-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
nginx_port=$(free_port)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  local master
  master=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$master" ] && kill "$master" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# start_server CPU-LIST: the server on those CPUs, on the bench database, logs appended.
start_server() {
  JWT_SECRET=bench-secret SERVER_MODE=release PORT=$port DB_PATH="$work/bench.db" \
    TRUSTED_PROXIES=127.0.0.1 ADMIN_PASSWORD=bench-admin \
    taskset -c "$1" env ${preload:+LD_PRELOAD="$preload"} build/wrenfold >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.05
  done
}
start_server "$server_cpus"
rss_start=$(rss_kib "$server_pid")
token=$(python3 bench/seed.py "$port")
export BENCH_TOKEN=$token

# nginx answering the same /health bytes, access log on, one worker per server CPU.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $ncpu;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"Wrenfold API is running","status":"ok"}';
    }
  }
}
NGINX
# taskset itself, not the pin function: a function run with & is a subshell, so $! would be
# the subshell's pid and the cleanup would leave nginx running.
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print 0; else print a[int((NR+1)/2)]}'; }
to_ms() { # wrk latency like 1.23ms / 512.00us / 1.01s
  awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v}'
}
p_of() { awk -v q="$1" '$1==q {print $2}' "$2" | to_ms; }

# run_wrk NAME URL [LUA] [CONNECTIONS] [WRK-THREADS] [TIMEOUT] -> medians over the rounds, kept for the table
declare -A RPS P50 P99 ERR RSS
run_wrk() {
  local name=$1 url=$2 lua=${3:-} c=${4:-$conns} t=${5:-$threads} timeout=${6:-30s}
  local args=(-t"$t" -c"$c" -d"${seconds}s" --timeout "$timeout" --latency)
  [ -n "$lua" ] && args+=(-s "$lua")
  : >"$work/$name.rps"; : >"$work/$name.p50"; : >"$work/$name.p99"; : >"$work/$name.err"
  for _ in $(seq 1 "$rounds"); do
    load wrk "${args[@]}" "$url" >"$work/$name.out" 2>&1 || true
    awk '/Requests\/sec/ {print $2}' "$work/$name.out" >>"$work/$name.rps"
    p_of 50% "$work/$name.out" >>"$work/$name.p50"
    p_of 99% "$work/$name.out" >>"$work/$name.p99"
    { awk '/Non-2xx/ {print $NF}' "$work/$name.out"; echo 0; } | head -1 >>"$work/$name.err"
  done
  RPS[$name]=$(median <"$work/$name.rps")
  P50[$name]=$(median <"$work/$name.p50")
  P99[$name]=$(median <"$work/$name.p99")
  ERR[$name]=$(awk '{s+=$1} END {print s+0}' "$work/$name.err")
  RSS[$name]=$([ "$name" = nginx_health ] && echo "-" || echo "$(( $(rss_kib "$server_pid") / 1024 ))MiB")
}

# The ceilings run on the server's CPUs with one thread per CPU, on the freshly seeded file,
# before the write scenarios grow it.
bcrypt=$(pin build/bcrypt_ceiling 5 "$ncpu")
# The comment-list ceiling runs the statements the server runs today; "earlier" is the set it
# ran before (autocommit, the plain reply look-up), printed for comparison with older runs;
# "plain" is today's set with the plain, unbounded reply look-up, for what the bound costs.
read -r read1 readn writen earlier1 earliern plain1 plainn < <(pin build/sqlite_ceiling "$work/bench.db" "$seconds" "$ncpu")

base="http://127.0.0.1:$port"
list="$base/api/comments?post_id=bench-article&page=1"
run_wrk nginx_health "http://127.0.0.1:$nginx_port/health"
run_wrk health "$base/health"
run_wrk comments_p1 "$list"
run_wrk comments_p3 "$base/api/comments?post_id=bench-article&page=3&page_size=20"
run_wrk like_status "$base/api/likes?post_id=bench-article"
run_wrk like_toggle "$base" bench/lua/likes.lua
run_wrk comment_create "$base" bench/lua/comment.lua
run_wrk micros "$base/api/micros"
run_wrk micro_stats "$base/api/micros/stats"
run_wrk micro_heatmap "$base/api/micros/heatmap"
run_wrk login "$base" bench/lua/login.lua

# The comment list from one client: idle, then while 256 connections send wrong-password logins.
list_path="/api/comments?post_id=bench-article&page=1"
read -r idle_p50 idle_max idle_n < <(load python3 bench/timed.py "$port" "$list_path" "$seconds")
load wrk -t"$threads" -c256 -d"$(( seconds + 2 ))s" --timeout 30s -s bench/lua/login_wrong.lua \
  "$base" >/dev/null 2>&1 &
flood_pid=$!
sleep 1
read -r flood_p50 flood_max flood_n < <(load python3 bench/timed.py "$port" "$list_path" "$seconds")
wait "$flood_pid" 2>/dev/null || true

# The comment list from one client while another process holds the write lock and 100 writes
# queue behind it: read one after another from the first second on, within the writes' busy
# timeout (locked.py times them).
load python3 bench/locked.py "$work/bench.db" "$port" 4 100 \
  "$list_path" >"$work/locked.out" 2>&1 || true
read -r locked_p50 locked_max locked_reads < <(awk '/^reads/ {print $2, $3, $4}' "$work/locked.out")
locked_writes=$(awk '/^writes/ {$1=""; print}' "$work/locked.out")

# /health from one client while logins keep the server's CPUs busy with bcrypt.
load wrk -t"$threads" -c"$conns" -d"$(( seconds + 2 ))s" -s bench/lua/login.lua "$base" >/dev/null 2>&1 &
login_pid=$!
sleep 1
load wrk -t1 -c1 -d"${seconds}s" --latency "$base/health" >"$work/health_login.out" 2>&1 || true
wait "$login_pid" || true
health_login_p99=$(p_of 99% "$work/health_login.out")

# 1,000 idle keep-alive connections.
rss_before_idle=$(rss_kib "$server_pid")
# taskset itself, so that $! is the script and the kill below ends it (see nginx above).
taskset -c "$wrk_cpus" python3 bench/idle.py "$port" 1000 < <(sleep 60) >"$work/idle.out" 2>&1 &
idle_pid=$!
for _ in $(seq 1 600); do
  grep -q ready "$work/idle.out" 2>/dev/null && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
rss_idle=$(rss_kib "$server_pid")
grep -q ready "$work/idle.out" || { echo "idle connections failed:"; cat "$work/idle.out"; }
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true

# Bytes of database and of log per anonymous like (the statement log on, as by default).
read -r like_db_bytes like_log_bytes < <(load python3 bench/like_bytes.py "$port" "$work/bench.db" \
  "$work/server.log" 2000)

# The disk's own rate for the journal's commit pattern, on the server's CPUs and file system.
commit_rate=$(pin python3 bench/commit_loop.py "$work" "$seconds")

# The comment list with the server restarted on one CPU (its pools sized for one).
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
start_server "$first_cpu"
run_wrk list_1cpu "$list"
# Like toggles on the one CPU: the tail and the longest request (wrk's Max), with wrk's
# timeouts counted at 2 s.
run_wrk like_1cpu "$base" bench/lua/likes.lua "$conns" "$threads" 2s
like1_max=$(awk '$1=="Latency" {print $4}' "$work/like_1cpu.out" | to_ms)
like1_timeouts=$(awk '/Socket errors/ {gsub(",", ""); for (i = 1; i < NF; i++) if ($i == "timeout") print $(i+1)}' \
  "$work/like_1cpu.out" | head -1)

kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

# The growth scenario: a server of its own on a copy of the cached 1M-row files.
declare -A GROW
if [ "${BENCH_GROWTH:-1}" != 0 ]; then
  cache=${BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wrenfold-bench}
  load python3 bench/growth_run.py "$server_cpus" "$cache" "$work" "$seconds" >"$work/growth.out"
  while read -r name value; do GROW[$name]=$value; done <"$work/growth.out"
fi
# The reads across articles on the same 1M-comment file (BENCH_SITEWIDE=0 skips them).
declare -A SITE
if [ "${BENCH_GROWTH:-1}" != 0 ] && [ "${BENCH_SITEWIDE:-1}" != 0 ]; then
  load python3 bench/sitewide_run.py "$server_cpus" "$cache" "$work" "$seconds" >"$work/sitewide.out"
  while read -r name value; do SITE[$name]=$value; done <"$work/sitewide.out"
fi

# Micro-post search at 1,000,000 micro-posts (MICRO_FIND=on); its seeded file is kept too.
if [ "${BENCH_MICRO_FIND:-1}" != 0 ]; then
  find_dir=${BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wrenfold-bench}/micro-find
  load python3 bench/micro_find.py "$server_cpus" "$find_dir" >"$work/micro_find.out"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
# row NAME BASELINE-NAME BASELINE-RATE BASELINE-P99
row() {
  local n=$1
  printf '| %-15s | %9.0f | %7.2f | %8.2f | %7s | %6s | %-13s | %6s | %7s |\n' "$n" "${RPS[$n]}" \
    "${P50[$n]}" "${P99[$n]}" "${ERR[$n]}" "${RSS[$n]}" "$2" "$(ratio "${RPS[$n]}" "$3")" "$4"
}
echo "server CPUs: $server_cpus ($ncpu); wrk CPUs: $wrk_cpus, $threads threads;" \
  "connections: $conns; ${seconds}s x $rounds rounds (medians)"
echo "server RSS after start: $(( rss_start / 1024 ))MiB${preload:+ (preloaded: $preload)}"
echo
echo "| scenario        |     req/s |  p50 ms |   p99 ms | non-2xx |    RSS | baseline      |  ratio | base p99 |"
echo "|-----------------|-----------|---------|----------|---------|--------|---------------|--------|----------|"
row nginx_health - "" -
row health nginx_health "${RPS[nginx_health]}" "${P99[nginx_health]}"
row comments_p1 "sqlite x$ncpu" "$readn" -
row comments_p3 "sqlite x$ncpu" "$readn" -
row like_status - "" -
row like_toggle "sqlite writes" "$writen" -
row comment_create "sqlite writes" "$writen" -
row micros - "" -
row micro_stats - "" -
row micro_heatmap - "" -
row login bcrypt "$bcrypt" -
row list_1cpu "sqlite x1" "$read1" -
row like_1cpu - "" -
echo
echo "baselines on the server's CPUs: bcrypt ${bcrypt}/s ($ncpu threads); sqlite comment-list reads" \
  "${read1}/s (1 thread), ${readn}/s ($ncpu threads); like toggles ${writen}/s;" \
  "the earlier comment-list statements ${earlier1}/s (1 thread), ${earliern}/s ($ncpu threads);" \
  "with the plain reply look-up ${plain1}/s (1 thread), ${plainn}/s ($ncpu threads):" \
  "the bound costs x$(ratio "$plain1" "$read1") (1 thread), x$(ratio "$plainn" "$readn")"
echo "comment list, one client: idle p50 ${idle_p50} ms (max ${idle_max}, ${idle_n} reads);" \
  "during 256 wrong-password logins p50 ${flood_p50} ms (max ${flood_max}, ${flood_n} reads):" \
  "x$(ratio "$flood_p50" "$idle_p50")"
echo "comment list, one client, another process holding the write lock with 100 writes queued:" \
  "${locked_reads} reads, p50 ${locked_p50} ms, max ${locked_max} ms; the writes answered${locked_writes}"
echo "comment list on one CPU, $conns connections: p99/p50 $(ratio "${P99[list_1cpu]}" "${P50[list_1cpu]}")"
echo "like toggles on one CPU, $conns connections: p99/p50 $(ratio "${P99[like_1cpu]}" "${P50[like_1cpu]}")," \
  "longest ${like1_max} ms (last round), ${like1_timeouts:-0} over 2 s"
echo "/health p99 from one client during the login load: ${health_login_p99} ms"
echo "1,000 idle keep-alive connections: +$(( (rss_idle - rss_before_idle) / 1024 ))MiB RSS"
echo "anonymous like: ${like_db_bytes} bytes of database and ${like_log_bytes} bytes of log each"
echo "disk's own commit pattern (journal, fdatasync, dir fsync, database, fdatasync, unlink):" \
  "${commit_rate}/s; like toggles at $(ratio "${RPS[like_toggle]}" "$commit_rate") of it"
if [ "${BENCH_GROWTH:-1}" != 0 ]; then
  echo
  echo "growth: 1,000,000 comments over 1,000 articles, 1,000,000 micro-posts; p50 ms, one client"
  echo "(first: the endpoint's first request, before the server kept any of its results;"
  echo " after write: p50 of the first request after another process wrote one micro-post)"
  echo "| endpoint | p50 ms | first ms | after write ms |"
  echo "|---|---|---|---|"
  for n in comments_p1 comments_p5 like_status feed_p1 feed_p100 feed_author micro_one \
           heatmap_year heatmap_author heatmap_all stats solo_comments_p1 feed_count_direct; do
    echo "| $n | ${GROW[$n]:-} | ${GROW[${n}_first]:-} | ${GROW[${n}_after_write]:-} |"
  done
  echo "comment list at 1M / the same article alone: x$(ratio "${GROW[comments_p1]:-}" "${GROW[solo_comments_p1]:-}");" \
    "feed page 1 / its exact total counted directly: x$(ratio "${GROW[feed_p1]:-}" "${GROW[feed_count_direct]:-}")"
fi
if [ ${#SITE[@]} -gt 0 ]; then
  echo
  echo "across articles at 1,000,000 comments (POST_SUMMARY, RECENT_COMMENTS, USER_BLOCKING on);" \
    "p50 ms, one client; hidden: one account's comments hidden"
  echo "| endpoint | p50 ms | hidden ms |"
  echo "|---|---|---|"
  for n in summary_100 summary_1 recent_50 site_feed comments_p1; do
    echo "| $n | ${SITE[$n]:-} | ${SITE[${n}_hidden]:-} |"
  done
  echo "summary of 100 ids / its statement run directly (hidden): x$(ratio "${SITE[summary_100_hidden]:-}" "${SITE[summary_100_direct]:-}")"
fi
echo
echo "comment list with Markdown and votes on against off (goal: within 10 %):"
python3 bench/reader_features.py build/wrenfold "$server_cpus" "$wrk_cpus" "$seconds" "$conns" "$threads"
if [ "${BENCH_MICRO_FIND:-1}" != 0 ]; then
  echo
  echo "micro-post search at 1,000,000 micro-posts (MICRO_FIND=on; p50 ms, one client):"
  sed 's/^/  /' "$work/micro_find.out"
fi
echo "server log: $(wc -l <"$work/server.log") lines in $work/server.log"
