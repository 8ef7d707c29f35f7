#!/usr/bin/env bash
# The server behind nginx over HTTPS, configured with deploy/nginx/wrenfold.conf.
#   tests/deploy/proxy_test.sh SERVER_BINARY            the API checks through the proxy
#   tests/deploy/proxy_test.sh SERVER_BINARY --browser  the Chromium widget test on that origin
#   tests/deploy/proxy_test.sh SERVER_BINARY --split    deploy/nginx/wrenfold-split.conf: pages
#                                                       and API on two origins
# Makes a self-signed certificate with openssl, runs nginx and the server on free loopback
# ports, and prints "N passed, N failed". Exit 77 (skipped) when nginx or openssl is missing.
set -uo pipefail
binary=$(realpath "$1")
mode=${2:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)
conf_src=$repo/deploy/nginx/wrenfold.conf
[ "$mode" = "--split" ] && conf_src=$repo/deploy/nginx/wrenfold-split.conf

for tool in nginx openssl curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found (scripts/install-deps installs it): skipped"
    exit 77
  fi
done

work=$(mktemp -d /tmp/wrenfold-proxy-XXXXXX)
chmod 755 "$work"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The pages nginx serves: the widget's files with the browser test's page as the index.
mkdir -p "$work/site"
cp "$repo"/examples/widget/* "$work/site/"
cp "$repo/tests/browser/page.html" "$work/site/index.html"
chmod -R a+rX "$work/site"

passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
expect_eq() {  # expect_eq NAME GOT WANT
  if [ "$2" = "$3" ]; then ok; else fail "$1: got [$2], want [$3]"; fi
}
expect_has() {  # expect_has NAME TEXT NEEDLE
  case "$2" in *"$3"*) ok ;; *) fail "$1: [$3] not in [$2]" ;; esac
}
finish() {
  echo "$passed passed, $failed failed"
  if [ $failed -ne 0 ]; then
    echo "--- server stderr ---"; tail -20 "$work/server.err"
    echo "--- server stdout (tail) ---"; tail -20 "$work/server.out"
    echo "--- nginx error log ---"; tail -20 "$work/nginx/error.log" 2>/dev/null
    exit 1
  fi
  exit 0
}

# A port the kernel hands out as free right now (bound to port 0 and released), so neither a
# listener nor an outgoing connection holds it; a race with another test is caught by the
# start retries.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- the certificate: self-signed for 127.0.0.1 and the two names of the split set-up ---
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:blog.example.com,DNS:api.example.com" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || { fail "openssl req"; finish; }

# --- the server ---
# The split set-up's pages origin; its port is nginx's, known only later, so the free port
# for nginx's HTTPS is chosen here.
https_port=$(free_port)
split_env=()
[ "$mode" = "--split" ] && split_env=(CORS_ORIGINS="https://blog.example.com:$https_port")
start_server() {
  local attempt
  for attempt in 1 2 3 4 5; do
    api_port=$(free_port)
    [ "$api_port" = "$https_port" ] && continue
    env -i PATH="$PATH" "${split_env[@]}" TZ=UTC \
      JWT_SECRET=proxy-test-secret-0123456789abcdef SERVER_MODE=test PORT="$api_port" \
      DB_PATH="$work/data/wrenfold.db" ADMIN_PASSWORD=admin-secret-1 \
      TRUSTED_PROXIES=127.0.0.1 IP_HASH_SALT=proxy-test-salt \
      "$binary" >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 1 300); do
      kill -0 "$server_pid" 2>/dev/null || break
      # Another test's server may answer on a port this one then fails to bind: ours must
      # still be running a moment later.
      if curl -fs "http://127.0.0.1:$api_port/health" >/dev/null 2>&1; then
        sleep 0.3
        kill -0 "$server_pid" 2>/dev/null && return 0
        break
      fi
      sleep 0.05
    done
    kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
    grep -q "address already in use" "$work/server.err" || return 1
  done
  return 1
}
start_server || { fail "the server did not start"; finish; }

# --- nginx with the deployed file, paths and ports substituted ---
# Each substitution must find its text, so the test notices when the file changes shape.
substitute() {  # substitute FILE FROM TO
  grep -qF -- "$2" "$1" || { fail "${conf_src#"$repo"/} has no [$2]"; return 1; }
  FROM=$2 TO=$3 perl -0pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$1"
}
start_nginx() {
  local attempt conf=$work/nginx/wrenfold.conf
  mkdir -p "$work/nginx"
  for attempt in 1 2 3 4 5; do
    if [ "$attempt" -gt 1 ]; then
      https_port=$(free_port)
      # The split set-up's server names nginx's port in CORS_ORIGINS: it restarts with the new one.
      if [ "$mode" = "--split" ]; then
        split_env=(CORS_ORIGINS="https://blog.example.com:$https_port")
        kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
        start_server || return 1
      fi
    fi
    http_port=$(free_port)
    cp "$conf_src" "$conf"
    substitute "$conf" "listen 443 ssl;" "listen 127.0.0.1:$https_port ssl;" &&
    substitute "$conf" "listen [::]:443 ssl;" "" &&
    substitute "$conf" "listen 80;" "listen 127.0.0.1:$http_port;" &&
    substitute "$conf" "listen [::]:80;" "" &&
    substitute "$conf" "server 127.0.0.1:8080;" "server 127.0.0.1:$api_port;" &&
    substitute "$conf" "/etc/letsencrypt/live/blog.example.com/fullchain.pem" "$work/cert.pem" &&
    substitute "$conf" "/etc/letsencrypt/live/blog.example.com/privkey.pem" "$work/key.pem" &&
    substitute "$conf" "root  /var/www/blog;" "root  $work/site;" || return 1
    if [ "$mode" = "--split" ]; then
      substitute "$conf" "/etc/letsencrypt/live/api.example.com/fullchain.pem" "$work/cert.pem" &&
      substitute "$conf" "/etc/letsencrypt/live/api.example.com/privkey.pem" "$work/key.pem" &&
      substitute "$conf" '"https://blog.example.com" $http_origin;' \
        "\"https://blog.example.com:$https_port\" \$http_origin;" || return 1
    fi
    # The widget run registers and logs in far more often than a reader: the limits are
    # this script's own checks, not the browser's.
    if [ "$mode" = "--browser" ]; then
      substitute "$conf" "rate=10r/m;" "rate=100r/s;" &&
      substitute "$conf" "rate=2r/s;" "rate=100r/s;" || return 1
    fi
    local user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat >"$work/nginx/nginx.conf" <<NGINX
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $conf;
}
NGINX
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" 2>>"$work/nginx/start.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      if curl -s -o /dev/null --cacert "$work/cert.pem" "https://127.0.0.1:$https_port/"; then
        sleep 0.3
        kill -0 "$nginx_pid" 2>/dev/null && return 0
        break
      fi
      sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=""
    grep -q "Address already in use" "$work/nginx/error.log" "$work/nginx/start.log" 2>/dev/null || return 1
  done
  return 1
}
start_nginx || { fail "nginx did not start"; cat "$work/nginx/start.log" 2>/dev/null; finish; }
origin="https://127.0.0.1:$https_port"
echo "server on 127.0.0.1:$api_port, nginx at $origin"

if [ "$mode" = "--browser" ]; then
  if ! grep -q -- "--origin" "$repo/tests/browser/run.mjs"; then
    echo "tests/browser/run.mjs has no --origin mode yet: skipped"
    exit 77
  fi
  # Chromium, node and the npm packages come from scripts/install-deps --tests; CTest runs
  # this after the browser_deps check.
  "$repo/scripts/install-deps" --tests --check || exit 1
  export BUILD_DIR=${BUILD_DIR:-$repo/build-test}
  node "$repo/tests/browser/run.mjs" "$binary" --origin "$origin"
  exit $?
fi

# One request through the proxy; prints the status, the headers and the body.
# https VISITOR_ADDRESS METHOD PATH [CURL ARGS...]
https() {
  local from=$1 method=$2 path=$3
  shift 3
  curl -s -i --cacert "$work/cert.pem" --interface "$from" -X "$method" "$@" "$origin$path"
}
status_of() { head -1 | awk '{print $2}'; }
body_of() { tr -d '\r' | sed '1,/^$/d'; }
header_of() { tr -d '\r' | grep -i "^$1:" | head -1 | sed 's/^[^:]*: *//'; }

if [ "$mode" = "--split" ]; then
  pages="https://blog.example.com:$https_port"
  api="https://api.example.com:$https_port"
  # at URL VISITOR_ADDRESS METHOD [CURL ARGS...]: both names resolve to this machine.
  at() {
    local url=$1 from=$2 method=$3
    shift 3
    curl -s -i --cacert "$work/cert.pem" --interface "$from" \
      --resolve "blog.example.com:$https_port:127.0.0.1" --resolve "api.example.com:$https_port:127.0.0.1" \
      -X "$method" "$@" "$url"
  }
  r=$(at "$pages/" 127.0.0.1 GET)
  expect_eq "the pages origin serves the page" "$(status_of <<<"$r")" 200
  expect_has "the page is the widget's" "$r" "data-wrenfold"
  expect_eq "pages may be framed by themselves only" "$(header_of Content-Security-Policy <<<"$r")" "frame-ancestors 'self'"
  expect_eq "HSTS on the pages" "$(header_of Strict-Transport-Security <<<"$r")" "max-age=31536000"
  r=$(at "$pages/api/comments?post_id=p" 127.0.0.1 GET)
  expect_eq "the pages origin has no API" "$(status_of <<<"$r")" 404
  r=$(at "$api/health" 127.0.0.1 GET)
  expect_eq "health on the API origin" "$(status_of <<<"$r") $(body_of <<<"$r")" \
    '200 {"message":"Wrenfold API is running","status":"ok"}'
  expect_eq "API answers are never framed" "$(header_of Content-Security-Policy <<<"$r")" "frame-ancestors 'none'"
  expect_eq "nosniff on the API" "$(header_of X-Content-Type-Options <<<"$r")" "nosniff"

  if grep -q CORS_ORIGINS "$repo/internal/config/config.cpp"; then
    r=$(at "$api/api/comments" 127.0.0.1 OPTIONS -H "Origin: $pages" \
          -H "Access-Control-Request-Method: POST" -H "Access-Control-Request-Headers: content-type,authorization")
    expect_eq "preflight from the pages" "$(status_of <<<"$r")" 204
    expect_eq "preflight allows the pages" "$(header_of Access-Control-Allow-Origin <<<"$r")" "$pages"
    r=$(at "$api/api/auth/login" 127.0.0.1 POST -H "Origin: $pages" -H "Content-Type: application/json" \
          --data '{"username":"admin","password":"admin-secret-1"}')
    expect_eq "login from the pages" "$(status_of <<<"$r")" 200
    expect_eq "login answer allows the pages" "$(header_of Access-Control-Allow-Origin <<<"$r")" "$pages"
    r=$(at "$api/api/comments?post_id=p" 127.0.0.1 GET -H "Origin: https://evil.example")
    expect_eq "another site is refused" "$(status_of <<<"$r")" 403
  else
    echo "this build has no CORS_ORIGINS: the cross-origin checks are left out"
  fi

  # nginx's own 429 names the pages' origin, so the widget can read it; not another's.
  for i in $(seq 1 7); do
    at "$api/api/auth/login" 127.0.0.9 POST -H "Origin: $pages" --data '{"username":"x","password":"y"}' >/dev/null
  done
  r=$(at "$api/api/auth/login" 127.0.0.9 POST -H "Origin: $pages" --data '{"username":"x","password":"y"}')
  expect_eq "logins over the limit" "$(status_of <<<"$r") $(body_of <<<"$r")" '429 {"error":"too many requests"}'
  expect_eq "the 429 allows the pages" "$(header_of Access-Control-Allow-Origin <<<"$r")" "$pages"
  r=$(at "$api/api/auth/login" 127.0.0.9 POST -H "Origin: https://evil.example" --data '{"username":"x","password":"y"}')
  expect_eq "the 429 allows no other site" "$(status_of <<<"$r") [$(header_of Access-Control-Allow-Origin <<<"$r")]" "429 []"
  finish
fi

# The blog's page and the widget's files on the origin.
page=$(https 127.0.0.1 GET /)
expect_eq "GET / status" "$(status_of <<<"$page")" 200
expect_has "GET / is the widget page" "$page" "data-wrenfold"
js=$(https 127.0.0.1 GET /wrenfold.js)
expect_eq "GET /wrenfold.js status" "$(status_of <<<"$js")" 200
expect_has "GET /wrenfold.js type" "$(header_of Content-Type <<<"$js")" "javascript"

# The API on the same origin: a browser's request with that Origin passes without CORS headers.
r=$(https 127.0.0.1 GET "/api/comments?post_id=proxy-post" -H "Origin: $origin")
expect_eq "same-origin GET status" "$(status_of <<<"$r")" 200
expect_has "same-origin GET body" "$(body_of <<<"$r")" '"pagination"'
expect_eq "same-origin GET has no CORS header" "$(header_of Access-Control-Allow-Origin <<<"$r")" ""
r=$(https 127.0.0.1 POST /api/auth/login -H "Origin: $origin" -H "Content-Type: application/json" \
      --data '{"username":"admin","password":"admin-secret-1"}')
expect_eq "same-origin login status" "$(status_of <<<"$r")" 200
expect_has "same-origin login token" "$(body_of <<<"$r")" '"token":"'
# Another site's page is still refused.
r=$(https 127.0.0.1 POST /api/auth/login -H "Origin: https://evil.example" \
      --data '{"username":"admin","password":"admin-secret-1"}')
expect_eq "foreign origin refused" "$(status_of <<<"$r")" 403

# Likes: two visitors behind the proxy are two, one visitor is one whatever it claims.
like() { https "$1" POST /api/likes -H "Origin: $origin" --data '{"post_id":"proxy-post"}' "${@:2}" | body_of; }
expect_eq "first visitor likes" "$(like 127.0.0.2)" '{"liked":true,"like_count":1}'
expect_eq "second visitor likes" "$(like 127.0.0.3)" '{"liked":true,"like_count":2}'
r=$(https 127.0.0.2 GET "/api/likes?post_id=proxy-post" -H "X-Forwarded-For: 198.51.100.7" | body_of)
expect_eq "first visitor with a forged X-Forwarded-For is still itself" "$r" '{"liked":true,"like_count":2}'
expect_eq "first visitor's second like is an unlike" \
  "$(like 127.0.0.2 -H "X-Forwarded-For: 203.0.113.9" -H "X-Real-IP: 203.0.113.9")" '{"liked":false,"like_count":1}'
log_line=$(grep '"/api/likes"' "$work/server.out" | head -1)
expect_has "the request log shows the visitor's address" "$log_line" "127.0.0.2"

# Trailing-slash redirects: at the root, and under the /blog prefix.
r=$(https 127.0.0.1 GET "/api/comments/?post_id=proxy-post")
expect_eq "redirect status" "$(status_of <<<"$r")" 301
expect_eq "redirect location" "$(header_of Location <<<"$r")" "/api/comments?post_id=proxy-post"
r=$(https 127.0.0.1 GET "/blog/api/comments/?post_id=proxy-post")
expect_eq "prefixed redirect status" "$(status_of <<<"$r")" 301
expect_eq "prefixed redirect keeps the prefix" "$(header_of Location <<<"$r")" "/blog/api/comments?post_id=proxy-post"
r=$(https 127.0.0.1 POST "/blog/api/likes/" --data '{"post_id":"x"}')
expect_eq "prefixed POST redirect" "$(status_of <<<"$r") $(header_of Location <<<"$r")" "307 /blog/api/likes"
r=$(https 127.0.0.1 GET "/blog/api/comments?post_id=proxy-post" -H "Origin: $origin")
expect_eq "the prefixed API answers" "$(status_of <<<"$r")" 200

# Plain HTTP is sent to HTTPS.
r=$(curl -s -i "http://127.0.0.1:$http_port/api/comments")
expect_eq "http redirects" "$(status_of <<<"$r")" 301
expect_has "http redirects to https" "$(header_of Location <<<"$r")" "https://127.0.0.1/api/comments"

# /health, for uptime checks.
r=$(https 127.0.0.1 GET /health)
expect_eq "health through the proxy" "$(status_of <<<"$r") $(body_of <<<"$r")" \
  '200 {"message":"Wrenfold API is running","status":"ok"}'

# The security headers on a page, an API answer, a miss and a redirect of the API.
for path in / "/api/comments?post_id=proxy-post" /no-such-page "/api/comments/?post_id=x"; do
  r=$(https 127.0.0.1 GET "$path")
  expect_eq "HSTS on $path" "$(header_of Strict-Transport-Security <<<"$r")" "max-age=31536000"
  expect_eq "nosniff on $path" "$(header_of X-Content-Type-Options <<<"$r")" "nosniff"
  expect_eq "Referrer-Policy on $path" "$(header_of Referrer-Policy <<<"$r")" "strict-origin-when-cross-origin"
  expect_eq "frame-ancestors on $path" "$(header_of Content-Security-Policy <<<"$r")" "frame-ancestors 'self'"
done

# Login and registration: a burst of 5 beyond the first, then 429 with the server's body.
statuses=""
for i in $(seq 1 8); do
  r=$(https 127.0.0.9 POST /api/auth/login -H "Origin: $origin" --data '{"username":"admin","password":"wrong-guess"}')
  statuses="$statuses $(status_of <<<"$r")"
  last=$r
done
# The first and the five of the burst pass; the eighth comes well within the 6 s of a token.
expect_eq "login guesses within the burst" "${statuses:0:24}" " 401 401 401 401 401 401"
expect_eq "the eighth guess is refused" "${statuses: -3}" "429"
expect_eq "the 429 body" "$(body_of <<<"$last")" '{"error":"too many requests"}'
expect_eq "the 429 says when to retry" "$(header_of Retry-After <<<"$last")" "60"
expect_eq "the 429 is JSON" "$(header_of Content-Type <<<"$last")" "application/json"
expect_eq "the 429 keeps the security headers" "$(header_of X-Content-Type-Options <<<"$last")" "nosniff"
r=$(https 127.0.0.9 POST /api/auth/register -H "Origin: $origin" \
      --data '{"username":"flooder","email":"f@example.com","password":"secret-1"}')
expect_eq "registration shares the login limit" "$(status_of <<<"$r")" 429
r=$(https 127.0.0.10 POST /api/auth/login -H "Origin: $origin" --data '{"username":"admin","password":"admin-secret-1"}')
expect_eq "another address logs in" "$(status_of <<<"$r")" 200
r=$(https 127.0.0.9 GET "/api/comments?post_id=proxy-post")
expect_eq "reads from the limited address still pass" "$(status_of <<<"$r")" 200

# Writes: likes from one address run into 429 after the burst; reads do not.
statuses=$(for i in $(seq 1 60); do
  https 127.0.0.11 POST /api/likes -H "Origin: $origin" --data "{\"post_id\":\"flood-$i\"}" | status_of
done | sort | uniq -c | awk '{print $2 "x" $1}' | tr '\n' ' ')
expect_has "likes beyond the burst are refused" "$statuses" "429x"
expect_has "likes within the burst pass" "$statuses" "200x"
r=$(https 127.0.0.11 GET "/api/likes?post_id=flood-1")
expect_eq "reads from the writing address pass" "$(status_of <<<"$r")" 200

# Requests in progress at once: 40 request heads whose bodies never come; beyond 32, 503.
conn=$(/usr/bin/python3 - "$https_port" "$work/cert.pem" <<'PY'
import socket, ssl, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
held, answers = [], []
for i in range(40):
    raw = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.12", 0))
    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    # A GET: the write limit must not answer first.
    s.sendall(b"GET /api/comments?post_id=p HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Length: 100\r\n\r\n")
    held.append(s)
    time.sleep(0.01)
time.sleep(0.5)
for s in held:
    s.settimeout(0.2)
    try:
        answers.append(s.recv(64).split(b" ")[1].decode())
    except Exception:
        answers.append("held")
print(" ".join(sorted(set(a + "x" + str(answers.count(a)) for a in answers))))
for s in held:
    s.close()
PY
)
expect_eq "requests held open by one address" "$conn" "503x8 heldx32"
r=$(https 127.0.0.12 GET "/api/comments?post_id=proxy-post")
expect_eq "the address is served again once they close" "$(status_of <<<"$r")" 200

finish
