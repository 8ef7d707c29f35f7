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
  # verify insists that ExecStart exists, so it points into the scratch root here.
  sed "s|^ExecStart=$prefix/|ExecStart=$root$prefix/|" "$unit" >"$work/wrenfold.service"
  (cd "$work" && systemd-analyze verify "$work/wrenfold.service") >"$work/verify.log" 2>&1
  rc=$?
  check "systemd-analyze verify exits 0" [ $rc -eq 0 ]
  check "systemd-analyze verify prints nothing" [ ! -s "$work/verify.log" ]
  cat "$work/verify.log"
  if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    systemd-analyze security --offline=yes "$work/wrenfold.service" 2>/dev/null | tail -1
  fi
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
fi

for f in bin/wrenfold bin/wrenfold-admin; do
  check "$f is installed executable" [ -x "$root$prefix/$f" ]
done
for f in lib/systemd/system/wrenfold.service share/doc/wrenfold/deploy.md share/doc/wrenfold/README.md \
         share/doc/wrenfold/examples/nginx/wrenfold.conf share/doc/wrenfold/examples/wrenfold.env.example; do
  check "$f is installed" [ -f "$root$prefix/$f" ]
done
check "the unit starts the installed server" grep -qx "ExecStart=$prefix/bin/wrenfold" "$unit"
check "the unit names no other prefix" bash -c "! grep -q /usr/local/ '$unit'"
check "nothing is installed outside DESTDIR" [ ! -e "$prefix" ]
check "the installed admin tool runs" bash -c "ASAN_OPTIONS=detect_leaks=0 '$root$prefix/bin/wrenfold-admin' --help | grep -q 'backup DEST'"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
