#!/usr/bin/env bash
# Sets up, builds and runs Brelvane, the desktop application. With a display it opens its window;
# without one it serves the interface on 127.0.0.1 and prints the address to open in a browser.
# As root (or once it may bind port 53) it answers DNS on port 53 and serves the block page on
# port 80; otherwise the program itself picks port 5553, which needs no privileges and which
# nothing common uses (set BRELVANE_PORT to choose). Quit it with Ctrl-C, the tray icon's Quit, or
# `brelvane --quit`. It installs only what building and running need (scripts/setup.sh without
# --for-tests). As root (sudo) the build is made as the checkout's owner, so that a later run as
# that user finds its own files; only the program runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
as_owner=()
owner=$(stat -c %U .)
if [[ $(id -u) -eq 0 && $owner != root ]]; then as_owner=(runuser -u "$owner" --); fi
# The release build without tests (as a packaging build: no test libraries, no browser tests'
# packages), in a folder of its own: build/release is the one with tests that bench/ uses.
build=build/run
"${as_owner[@]}" cmake --preset release -B "$build" -DBUILD_TESTING=OFF >/dev/null
# Everything the program runs or loads: the root helper (the administrator step, the safety
# nets' probe), the port-53 launcher and the window module.
"${as_owner[@]}" cmake --build "$build" --target brelvane brelvane-helper brelvane-port53 \
  brelvane_kit_gtk
if [[ -z "${BRELVANE_PORT:-}" && $(id -u) -ne 0 ]]; then
  echo "run: not root, so DNS is likely served on port 5553 (try: dig @127.0.0.1 -p 5553 example.com)"
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display, so the interface is served over HTTP: open the address printed below"
fi
exec "$build/brelvane" "$@"
