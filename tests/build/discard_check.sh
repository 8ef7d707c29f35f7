#!/usr/bin/env bash
# A dropped result must not compile: tests/build/discarded_result.cpp is compiled with the
# project's warning flags three times. As written it compiles; with one fallible call's result
# dropped (a local utils::Result, a data-layer function, one that returns a plain
# std::expected) the compiler must refuse it, and
# for that reason.
# Usage: tests/build/discard_check.sh CXX
set -uo pipefail
cd "$(dirname "$0")/../.."
cxx=${1:-g++}
flags=(-std=c++23 -Wall -Wextra -Werror -fsyntax-only -I. tests/build/discarded_result.cpp)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

if ! "$cxx" "${flags[@]}" >"$out" 2>&1; then
  echo "discard_check: the file does not compile with its results used:"; cat "$out"; exit 1
fi
for variant in DROP_LOCAL DROP_DATA_LAYER DROP_EXPECTED; do
  if "$cxx" "${flags[@]}" -D"$variant" >"$out" 2>&1; then
    echo "discard_check: $variant compiled: a dropped result went unnoticed"; exit 1
  fi
  if ! grep -q "nodiscard\|unused-result\|ignoring return value" "$out"; then
    echo "discard_check: $variant failed for another reason:"; cat "$out"; exit 1
  fi
done
echo "discard_check: a dropped result does not compile"
