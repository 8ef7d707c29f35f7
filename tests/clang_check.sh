#!/usr/bin/env bash
# Checks our C++ sources with clang tools that the g++ build cannot run:
#   threads  clang's thread-safety analysis (-Wthread-safety) of every source of internal/ and
#            cmd/: a field read or written without the lock that guards it fails the check.
#   tidy     clang-tidy with the checks in .clang-tidy (bugprone, performance, naming of
#            private members and constants).
# Both read the compile commands of a configured build tree (CMake writes them).
# The tools are LLVM 19 (the clang-19 and clang-tidy-19 packages: g++ 12's standard library
# needs a clang that knows C++23, which Debian's default clang 14 does not); when they are not
# installed the check is skipped (exit 77), so a machine without them still passes.
# Usage: tests/clang_check.sh threads|tidy BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-}
build=${2:-}
case "$mode" in threads|tidy) ;; *) echo "usage: $0 threads|tidy BUILD_DIR" >&2; exit 2 ;; esac
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "clang_check: $db not found (configure the build first)" >&2
  exit 2
fi

CLANGXX="${CLANGXX:-clang++-19}"
CLANG_TIDY="${CLANG_TIDY:-clang-tidy-19}"
tool=$CLANGXX
[ "$mode" = tidy ] && tool=$CLANG_TIDY
if ! command -v "$tool" >/dev/null; then
  echo "clang_check: $tool is not installed; skipped (apt-get install clang-19 clang-tidy-19)"
  exit 77
fi

# Our own sources, each once (the compile database lists a source once per target using it).
mapfile -t files < <(/usr/bin/python3 - "$db" "$root" <<'PY'
import json, sys
db, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    f = entry["file"]
    if f.startswith(root + "/internal/") or f.startswith(root + "/cmd/"):
        seen.add(f)
print("\n".join(sorted(seen)))
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "clang_check: no sources of internal/ or cmd/ in $db" >&2
  exit 2
fi

jobs=$(nproc)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ "$mode" = threads ]; then
  # Only the analysis: clang's other warnings are the g++ build's business.
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 \
    "$CLANGXX" -fsyntax-only -std=c++23 -I"$root" -DBOOST_ASIO_NO_DEPRECATED \
    -DBOOST_BEAST_USE_STD_STRING_VIEW -Wno-everything -Wthread-safety -Wthread-safety-beta \
    -Werror=thread-safety >"$out" 2>&1 || true
else
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 \
    "$CLANG_TIDY" --quiet -p "$build" --warnings-as-errors='*' >"$out" 2>&1 || true
fi

# A finding is a line "file:line:col: warning|error: ...".
if grep -qE '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out"; then
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed|^Use -header-filter|^Error while processing' "$out"
  echo "clang_check $mode: findings above (${#files[@]} files checked)"
  exit 1
fi
echo "clang_check $mode: ${#files[@]} files clean"
