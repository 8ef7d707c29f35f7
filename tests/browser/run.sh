#!/usr/bin/env bash
# Browser test of examples/widget and the checks of docs/openapi.yaml.
#   tests/browser/run.sh SERVER_BINARY [--origin https://127.0.0.1:PORT]
#   tests/browser/run.sh --install-only
# Installs what is missing (Debian's chromium, the npm packages), then runs run.mjs with the
# arguments given, which starts the server, serves the widget, drives headless Chromium and
# prints "N passed, N failed". BUILD_DIR (default build-test) receives the screenshots and the
# captured API answers.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 SERVER_BINARY [run.mjs options] | --install-only" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export BUILD_DIR=$(realpath -m "${BUILD_DIR:-$repo/build-test}")
install_only=0
if [ "$1" = "--install-only" ]; then
  install_only=1
else
  binary=$(realpath "$1")
  shift
  if [ ! -x "$binary" ]; then
    echo "server binary not found: $binary" >&2
    exit 2
  fi
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_updated=0
apt_install() {
  if [ $apt_updated -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "installing nodejs and npm"
  apt_install nodejs npm
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "node $(node --version) is too old for playwright-core; node 20 or newer is needed" >&2
  exit 1
fi
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null; then
  echo "installing chromium"
  apt_install chromium
fi
# Fonts for the Chinese texts of the micro-post answers in the screenshot.
if ! installed fonts-noto-cjk; then
  apt_install fonts-noto-cjk || echo "fonts-noto-cjk not installed; continuing"
fi

cd "$here"
# Reinstalled whenever the lock file changes; the lock serialises parallel test runs.
(
  flock 9
  stamp=node_modules/.wrenfold-lock-sum
  sum=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "installing npm packages"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
    echo "$sum" >"$stamp"
  fi
) 9>"${TMPDIR:-/tmp}/wrenfold-browser-npm.lock"

[ $install_only -eq 1 ] && exit 0
exec node run.mjs "$binary" "$@"
