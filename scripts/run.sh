#!/usr/bin/env bash
# Sets up, builds and runs Brelvane, the desktop application. With a display it opens its window;
# without one it serves the interface on 127.0.0.1 and prints the address to open in a browser.
# As root it answers DNS on port 53 (and serves the block page on port 80); otherwise on port
# 5353, which needs no privileges (set BRELVANE_PORT to choose). Quit it with Ctrl-C, the
# menu-bar item's Quit, or `brelvane --quit`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target brelvane
if [[ -z "${BRELVANE_PORT:-}" ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    export BRELVANE_PORT=53
  else
    export BRELVANE_PORT=5353
    echo "run: not root, so DNS is served on port 5353 (try: dig @127.0.0.1 -p 5353 example.com)"
  fi
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display, so the interface is served over HTTP: open the address printed below"
fi
exec build/release/brelvane "$@"
