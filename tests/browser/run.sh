#!/usr/bin/env bash
# Browser test of examples/widget and the checks of docs/openapi.yaml.
#   tests/browser/run.sh SERVER_BINARY [--origin https://127.0.0.1:PORT]
#   tests/browser/run.sh --check-only
# Checks that Chromium, node and the pinned npm packages are there (scripts/install-deps --tests
# installs them), then runs run.mjs with the arguments given, which starts the server, serves
# the widget, drives headless Chromium and prints "N passed, N failed". BUILD_DIR (default
# build-test) receives the screenshots and the captured API answers.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 SERVER_BINARY [run.mjs options] | --check-only" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export BUILD_DIR=$(realpath -m "${BUILD_DIR:-$repo/build-test}")
check_only=0
if [ "$1" = "--check-only" ]; then
  check_only=1
else
  binary=$(realpath "$1")
  shift
  if [ ! -x "$binary" ]; then
    echo "server binary not found: $binary" >&2
    exit 2
  fi
fi

# Everything used here is installed by scripts/install-deps --tests (the first step of
# `make test`); this script only checks that it is there.
cd "$here"
if ! "$repo/scripts/install-deps" --tests --check; then
  echo "run scripts/install-deps --tests (make test does) before the browser tests" >&2
  exit 1
fi

[ $check_only -eq 1 ] && exit 0
exec node run.mjs "$binary" "$@"
