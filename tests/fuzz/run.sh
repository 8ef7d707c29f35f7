#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its seed corpus; a crash is saved under
# tests/fuzz/regressions/<target>/ so that the ordinary test run replays it from then on.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
status=0
for bin in "$build"/*_fuzz; do
  name=$(basename "$bin")
  corpus="$root/tests/fuzz/corpus/$name"
  found="$root/tests/fuzz/regressions/$name"
  work=$(mktemp -d)
  mkdir -p "$corpus" "$found"
  echo "== $name: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$found/" "$work" "$corpus" >"$work.log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)" "$work.log" || true
  else
    status=1
    echo "   CRASH: saved under $found/"
    grep -E "ERROR|runtime error|SUMMARY" "$work.log" | head -5 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
