#!/usr/bin/env bash
# Sets up, builds and runs Brelvane. As root it answers DNS on port 53 (and serves the block page
# on port 80); otherwise on port 5353, which needs no privileges (set BRELVANE_PORT to choose).
# Stop it with Ctrl-C.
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
exec build/release/brelvane "$@"
