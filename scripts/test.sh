#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite (unit, integration, replayed fuzz seeds)
# in a private network namespace with loopback only, the unit suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and each fuzz target for a few seconds when clang is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)

# Runs a command with no network but loopback, where this machine allows a private namespace.
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
  else
    echo "test: no private network namespace here; running on the host's loopback"
    "$@"
  fi
}

failed=0

echo "== build (dev)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
echo "== test (dev)"
isolated ctest --preset dev -j "$jobs" || failed=1

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== test (asan, unit)"
isolated ctest --preset asan -j "$jobs" || failed=1

if command -v clang++ >/dev/null 2>&1; then
  echo "== build (fuzz)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  echo "== test (fuzz)"
  isolated ctest --preset fuzz -j "$jobs" || failed=1
else
  echo "== fuzz: clang++ not found, skipped"
fi

if [[ $failed -ne 0 ]]; then
  echo "test: FAILED"
  exit 1
fi
echo "test: all passed"
