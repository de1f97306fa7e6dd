#!/usr/bin/env bash
# Installs everything a fresh Debian machine lacks to build, run and test Brelvane.
# Idempotent, and quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libpsl-dev publicsuffix
  libsodium-dev libarchive-dev libssl-dev libnghttp2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl bind9-dnsutils dnsperf iproute2
  util-linux ca-certificates sqlite3 python3 procps
  # peers measured side by side in bench/
  unbound dnsmasq-base
  # the desktop window, menu-bar item and notifications, and their tests under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus dbus-bin
  # the format gate, and the browser tests
  clang-format chromium
)
# Node.js and npm build the interface; a machine may already have them from elsewhere.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  else
    sudo_cmd=()
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages, in every folder that pins them with a lock file.
for lock in frontend/package-lock.json tests/e2e/package-lock.json; do
  dir=$(dirname "$lock")
  if [[ -f "$lock" && ! -d "$dir/node_modules" ]]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
