#!/usr/bin/env bash
# make install into a scratch DESTDIR, then the installed unit through systemd-analyze verify.
#   tests/deploy/install_test.sh BUILD_DIR [--verify-unit]
# Without --verify-unit: the installed files. With it: the unit (exit 77, skipped, when
# systemd-analyze is not on this machine).
set -uo pipefail
build=$(realpath "$1")
mode=${2:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/wrenfold-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=/opt/wrenfold
root=$work/root

passed=0 failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1"; fi
}

if ! make -s -C "$repo" install-files BUILD="$build" DESTDIR="$root" PREFIX="$prefix" >"$work/make.log" 2>&1; then
  cat "$work/make.log"
  echo "0 passed, 1 failed"
  exit 1
fi
unit=$root$prefix/lib/systemd/system/wrenfold.service

if [ "$mode" = "--verify-unit" ]; then
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not found: the unit is not verified here"
    exit 77
  fi
  # verify insists that ExecStart exists, so it points into the scratch root here. The timer
  # is verified together with the service it starts.
  for u in wrenfold.service wrenfold-backup.service wrenfold-backup.timer; do
    sed "s|^ExecStart=$prefix/|ExecStart=$root$prefix/|" "$root$prefix/lib/systemd/system/$u" >"$work/$u"
  done
  (cd "$work" && systemd-analyze verify "$work/wrenfold.service" "$work/wrenfold-backup.service" \
     "$work/wrenfold-backup.timer") >"$work/verify.log" 2>&1
  rc=$?
  check "systemd-analyze verify exits 0" [ $rc -eq 0 ]
  check "systemd-analyze verify prints nothing" [ ! -s "$work/verify.log" ]
  cat "$work/verify.log"
  if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    for u in wrenfold.service wrenfold-backup.service; do
      echo "$u: $(systemd-analyze security --offline=yes "$work/$u" 2>/dev/null | tail -1)"
    done
  fi
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
fi

for f in bin/wrenfold bin/wrenfold-admin; do
  check "$f is installed executable" [ -x "$root$prefix/$f" ]
done
units=$root$prefix/lib/systemd/system
for f in lib/systemd/system/wrenfold.service lib/systemd/system/wrenfold-backup.service \
         lib/systemd/system/wrenfold-backup.timer share/doc/wrenfold/deploy.md share/doc/wrenfold/README.md \
         share/doc/wrenfold/examples/nginx/wrenfold.conf share/doc/wrenfold/examples/nginx/wrenfold-split.conf \
         share/doc/wrenfold/examples/wrenfold.env.example; do
  check "$f is installed" [ -f "$root$prefix/$f" ]
done
check "the widget is installed whole" diff -r -x README.md "$repo/examples/widget" "$root$prefix/share/wrenfold/widget"
# Every relative link of the installed widget README names an installed file.
links_ok() {  # links_ok FILE.md
  local dir target ok=0
  dir=$(dirname "$1")
  while read -r target; do
    target=${target%%#*}
    [ -z "$target" ] && continue
    if [ ! -e "$dir/$target" ]; then echo "$1 links to $target, which is not installed"; ok=1; fi
  done < <(grep -oE '\]\([^)]+\)' "$1" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^(https?:|mailto:|#)')
  return $ok
}
check "the installed widget README's links lead to installed files" links_ok "$root$prefix/share/wrenfold/widget/README.md"
# Only what a blog embeds: a page installed beside the widget would be served with it.
check "the widget has its scripts, styles and README only" bash -c \
  "cd '$root$prefix/share/wrenfold/widget' && [ -f wrenfold.js ] && [ -f wrenfold.css ] && [ -f README.md ] &&
   [ -z \"\$(find . -type f ! -name '*.js' ! -name '*.css' ! -name README.md)\" ]"
check "no demo page is installed" bash -c "[ -z \"\$(find '$root$prefix' -name '*.html')\" ]"
check "the env example names each setting once" bash -c \
  "[ -z \"\$(grep -oE '^#?[A-Z][A-Z0-9_]*=' '$root$prefix/share/doc/wrenfold/examples/wrenfold.env.example' | tr -d '#' | sort | uniq -d)\" ]"
check "the API description is installed" cmp -s "$repo/docs/openapi.yaml" "$root$prefix/share/wrenfold/openapi.yaml"
check "the unit starts the installed server" grep -qx "ExecStart=$prefix/bin/wrenfold" "$unit"
check "no unit names another prefix" bash -c "! grep -q /usr/local/ '$units'/wrenfold*"
check "nothing is installed outside DESTDIR" [ ! -e "$prefix" ]
check "the installed admin tool runs" bash -c "'$root$prefix/bin/wrenfold-admin' --help | grep -q 'backup DEST'"

# The settings an operator relies on, as systemd reads them.
has() { grep -qx -- "$2" "$units/$1"; }
check "the server listens on loopback only" has wrenfold.service "Environment=SERVER_HOST=127.0.0.1"
check "the server has a memory ceiling" bash -c "grep -qE '^MemoryMax=[0-9]+[KMG]?$' '$unit'"
check "the server has a task ceiling" bash -c "grep -qE '^TasksMax=[0-9]+$' '$unit'"
check "the server is stopped with SIGTERM" has wrenfold.service "KillSignal=SIGTERM"
# The server drains for at most 10 s after SIGTERM; systemd must wait longer before SIGKILL.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
check "the stop timeout outlasts the 10 s drain" [ "${stop:-0}" -gt 10 ]
check "the timer is daily" bash -c "grep -qE '^OnCalendar=(daily|\\*-\\*-\\* [0-9:]+)$' '$units/wrenfold-backup.timer'"
check "the timer catches up missed runs" has wrenfold-backup.timer "Persistent=true"

# The backup unit's command, run as written (but into scratch directories) on a database.
cmd=$(sed -n "s|^ExecStart=$prefix/bin/wrenfold-admin ||p" "$units/wrenfold-backup.service")
check "the backup unit runs the installed admin tool" [ -n "$cmd" ]
/usr/bin/python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table t(x)'); c.commit()" "$work/live.db"
dbline=$(sed -n 's/^Environment=DB_PATH=//p' "$units/wrenfold-backup.service")
check "the backup unit names the server's database" grep -qx "Environment=DB_PATH=$dbline" "$unit"
# shellcheck disable=SC2086
DB_PATH=$work/live.db "$root$prefix/bin/wrenfold-admin" \
  ${cmd//\/var\/lib\/wrenfold\/backups/$work\/backups} >"$work/backup.log" 2>&1
check "the backup unit's command makes a copy" bash -c "ls '$work/backups' | grep -qE '^wrenfold-[0-9]{8}T[0-9]{6}Z\.db$'"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
