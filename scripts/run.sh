#!/usr/bin/env bash
# Sets up, builds and runs Brelvane, the desktop application. With a display it opens its window;
# without one it serves the interface on 127.0.0.1 and prints the address to open in a browser.
# As root (or once it may bind port 53) it answers DNS on port 53 and serves the block page on
# port 80; otherwise the program itself picks port 5553, which needs no privileges and which
# nothing common uses (set BRELVANE_PORT to choose). Quit it with Ctrl-C, the menu-bar item's
# Quit, or `brelvane --quit`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
# Everything the program runs or loads: the root helper (the administrator step, the safety
# nets' probe), the port-53 launcher and the window module.
cmake --build --preset release --target brelvane brelvane-helper brelvane-port53 brelvane_kit_gtk
if [[ -z "${BRELVANE_PORT:-}" && $(id -u) -ne 0 ]]; then
  echo "run: not root, so DNS is likely served on port 5553 (try: dig @127.0.0.1 -p 5553 example.com)"
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display, so the interface is served over HTTP: open the address printed below"
fi
exec build/release/brelvane "$@"
