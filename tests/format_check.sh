#!/usr/bin/env bash
# Checks that every C++ source under cmd/, internal/, tests/ and bench/ matches .clang-format,
# and lists the files that do not. With --fix, formats those files in place instead.
# Usage: tests/format_check.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "format_check: $CLANG_FORMAT not found (scripts/install-deps installs it)" >&2
  exit 1
fi

# node_modules (the browser test's packages) is not ours.
mapfile -d '' files < <(find cmd internal tests bench -name node_modules -prune -o -type f \
                        \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$fix" -eq 1 ]; then
  "$CLANG_FORMAT" -i --style=file "${files[@]}"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$CLANG_FORMAT" --dry-run --Werror --style=file "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format_check: ${#differ[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${differ[@]}"
  echo "format them with: tests/format_check.sh --fix"
  exit 1
fi
echo "format_check: ${#files[@]} files formatted"
