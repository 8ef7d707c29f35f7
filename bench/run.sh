#!/usr/bin/env bash
# Load scenarios against a seeded Release server on 127.0.0.1, with same-run baselines
# (nginx for the fixed /health answer, sqlite_ceiling for the statements, bcrypt_ceiling).
# Settings: BENCH_SECONDS (10), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64), BENCH_THREADS (cores, max 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

need=()
for p in wrk nginx-light python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
conns=${BENCH_CONNECTIONS:-64}
cores=$(nproc)
threads=${BENCH_THREADS:-$(( cores < 8 ? cores : 8 ))}

cmake --build build -j"$cores" --target bcrypt_ceiling sqlite_ceiling >/dev/null

work=$(mktemp -d /tmp/wrenfold-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
nginx_port=$(free_port)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

JWT_SECRET=bench-secret SERVER_MODE=release PORT=$port DB_PATH="$work/bench.db" \
  TRUSTED_PROXIES=127.0.0.1 ADMIN_PASSWORD=bench-admin \
  build/wrenfold >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
rss_start=$(rss_kib "$server_pid")
token=$(python3 bench/seed.py "$port")
export BENCH_TOKEN=$token

# nginx answering the same /health bytes, access log on.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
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
EOF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print 0; else print a[int((NR+1)/2)]}'; }
to_ms() { # wrk latency like 1.23ms / 512.00us / 1.01s
  awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v}'
}

# run_wrk NAME URL [LUA] -> one table row of medians over the rounds
declare -A RPS
run_wrk() {
  local name=$1 url=$2 lua=${3:-}
  local args=(-t"$threads" -c"$conns" -d"${seconds}s" --latency)
  [ -n "$lua" ] && args+=(-s "$lua")
  : >"$work/$name.rps"; : >"$work/$name.p50"; : >"$work/$name.p99"; : >"$work/$name.err"
  for _ in $(seq 1 "$rounds"); do
    wrk "${args[@]}" "$url" >"$work/$name.out" 2>&1 || true
    awk '/Requests\/sec/ {print $2}' "$work/$name.out" >>"$work/$name.rps"
    awk '$1=="50%" {print $2}' "$work/$name.out" | to_ms >>"$work/$name.p50"
    awk '$1=="99%" {print $2}' "$work/$name.out" | to_ms >>"$work/$name.p99"
    { awk '/Non-2xx/ {print $NF}' "$work/$name.out"; echo 0; } | head -1 >>"$work/$name.err"
  done
  local rps p50 p99 err rss
  rps=$(median <"$work/$name.rps"); p50=$(median <"$work/$name.p50"); p99=$(median <"$work/$name.p99")
  err=$(awk '{s+=$1} END {print s+0}' "$work/$name.err")
  rss=$([ "$name" = nginx_health ] && echo "-" || echo "$(( $(rss_kib "$server_pid") / 1024 ))MiB")
  RPS[$name]=$rps
  printf '| %-22s | %12.0f | %9.2f | %9.2f | %8s | %8s |\n' "$name" "$rps" "$p50" "$p99" "$err" "$rss"
}

# The ceilings run on the freshly seeded file, before the write scenarios grow it.
bcrypt=$(build/bcrypt_ceiling 5)
read -r read1 read8 write8 < <(build/sqlite_ceiling "$work/bench.db" "$seconds" "$threads")

base="http://127.0.0.1:$port"
echo "cores: $cores, wrk threads: $threads, connections: $conns, ${seconds}s x $rounds rounds (medians)"
echo "server RSS after start: $(( rss_start / 1024 ))MiB"
echo
echo "| scenario               |   requests/s |   p50 ms |   p99 ms | non-2xx |      RSS |"
echo "|------------------------|--------------|----------|----------|---------|----------|"
run_wrk nginx_health "http://127.0.0.1:$nginx_port/health"
run_wrk health "$base/health"
run_wrk comments_p1 "$base/api/comments?post_id=bench-article&page=1"
run_wrk comments_p3 "$base/api/comments?post_id=bench-article&page=3&page_size=20"
run_wrk like_status "$base/api/likes?post_id=bench-article"
run_wrk like_toggle "$base" bench/lua/likes.lua
run_wrk comment_create "$base" bench/lua/comment.lua
run_wrk micros "$base/api/micros"
run_wrk micro_stats "$base/api/micros/stats"
run_wrk micro_heatmap "$base/api/micros/heatmap"
run_wrk login "$base" bench/lua/login.lua

# /health from one client while logins keep every core busy with bcrypt.
wrk -t"$threads" -c"$conns" -d"$(( seconds + 2 ))s" -s bench/lua/login.lua "$base" >/dev/null 2>&1 &
login_pid=$!
sleep 1
wrk -t1 -c1 -d"${seconds}s" --latency "$base/health" >"$work/health_login.out" 2>&1 || true
wait "$login_pid" || true
health_login_p99=$(awk '$1=="99%" {print $2}' "$work/health_login.out" | to_ms)

# 1,000 idle keep-alive connections.
rss_before_idle=$(rss_kib "$server_pid")
python3 bench/idle.py "$port" 1000 < <(sleep 60) >"$work/idle.out" 2>&1 &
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

echo
echo "baselines: bcrypt ceiling ${bcrypt}/s; sqlite comment-list reads ${read1}/s (1 thread), ${read8}/s ($threads threads); like toggles ${write8}/s"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
echo "ratios: health/nginx $(ratio "${RPS[health]}" "${RPS[nginx_health]}")," \
  "comments/sqlite $(ratio "${RPS[comments_p1]}" "$read8")," \
  "reads 8-thread/1-thread (ceiling) $(ratio "$read8" "$read1")," \
  "like toggles/sqlite $(ratio "${RPS[like_toggle]}" "$write8")," \
  "login/bcrypt $(ratio "${RPS[login]}" "$bcrypt")"
echo "/health p99 during the login load: ${health_login_p99} ms"
echo "1,000 idle keep-alive connections: +$(( (rss_idle - rss_before_idle) / 1024 ))MiB RSS"
echo "server log: $(wc -l <"$work/server.log") lines in $work/server.log"
