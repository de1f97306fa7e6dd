#!/usr/bin/env bash
# Sets up, checks the C++ files' format (scripts/check_format.sh), checks that a packaging build
# (no tests) configures without the test libraries, builds and runs every test: the program with
# gcc and its integration, browser, system and interface suites in a private network namespace
# with loopback only; with clang, the unit suite and the DNS service, transport, encrypted-client
# and block-page suites under AddressSanitizer and UndefinedBehaviorSanitizer (a build that is
# also the lock check: clang's thread-safety analysis as errors), and those of them that start
# threads under ThreadSanitizer; and each fuzz target for a few seconds on the asan build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --for-tests

jobs=$(nproc)
# Suites that need root fail rather than skip when the command runs as root, as it does in CI.
if [[ $(id -u) -eq 0 ]]; then export BRELVANE_REQUIRE_ROOT_TESTS=1; fi

# Runs a command with no network but loopback, where this machine allows a private namespace.
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
  else
    echo "test: no private network namespace here; running on the host's loopback"
    "$@"
  fi
}

# As root (as in CI) the unit and integration suites run a second time as a normal user, since
# most users are not root and code that runs only for them would otherwise never run. `nobody`
# needs no account of our own; its home is a fresh folder. The root-only tests skip there, each
# saying why.
run_ctest_as_normal_user() {
  local build=$1
  shift
  local home
  home=$(mktemp -d)
  chown nobody:nogroup "$home"
  # ctest keeps its own records in the build folder, which root made.
  mkdir -p "$build/Testing/Temporary"
  chmod -R a+rwX "$build/Testing"
  run_ctest_with "$BASH" scripts/as_normal_user.sh "$home" ctest "$@"
  rm -rf "$home"
}

failed=0
passed_total=0
failed_total=0

# Runs one ctest invocation in the namespace and adds its counts to the totals.
run_ctest() {
  run_ctest_with ctest "$@"
}

# The same for a command that ends in a ctest invocation.
run_ctest_with() {
  local log
  log=$(mktemp)
  local rc=0
  isolated "$@" 2>&1 | tee "$log" || rc=1
  local line
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -n "$line" ]]; then
    local bad all
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed_total=$((passed_total + all - bad))
    failed_total=$((failed_total + bad))
  fi
  rm -f "$log"
  [[ $rc -eq 0 ]] || failed=1
}

echo "== format"
scripts/check_format.sh || failed=1

echo "== configure (packaging: no tests, and neither GoogleTest nor Google Benchmark needed)"
# What a packager configures: the deb preset (BUILD_TESTING off) with the test libraries hidden.
# It must succeed, register no test and leave no test program to build.
packaging_ok=1
cmake --preset deb --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null || packaging_ok=0
if ((packaging_ok)); then
  ctest --test-dir build/deb -N | grep -qx 'Total Tests: 0' || {
    echo "packaging: the build registers tests"
    packaging_ok=0
  }
  programs=$(ninja -C build/deb -t targets all | sed -nE 's/^([^/:]+): CXX_EXECUTABLE_LINKER.*/\1/p' |
    sort | tr '\n' ' ')
  [[ $programs == "brelvane brelvane-helper brelvane-port53 " ]] || {
    echo "packaging: builds more than the program, its helper and its launcher: $programs"
    packaging_ok=0
  }
fi
if ((packaging_ok)); then
  echo "packaging: configure passed"
  passed_total=$((passed_total + 1))
else
  failed_total=$((failed_total + 1))
  failed=1
fi

# The unit tests run in the sanitizer builds below, so the dev build (gcc, as users build the
# program) leaves them out: it builds the programs and the integration, browser and system suites.
echo "== build (dev: the programs and every suite but the unit tests)"
cmake --preset dev >/dev/null
cmake --build --preset dev-suite -j "$jobs"
echo "== test (dev: integration, browser, system and interface suites)"
# Two more at a time than there are cores: the systemd user-net test and the safety-net tests
# spend most of their minutes waiting for timers, and start first (their COST).
run_ctest --preset dev-suite -j "$((jobs + 2))"
if [[ $(id -u) -eq 0 ]]; then
  echo "== test (dev: integration suites again, as a normal user)"
  run_ctest_as_normal_user build/dev --preset dev-suite -L '^integration$' -j "$jobs"
fi

# The asan build (clang) is also the lock check: every file compiles under -Wthread-safety as
# errors, and tests/compile/lock_misuse.cc must fail to compile exactly where it is marked. A
# guarded field reached without its lock, or a function called without the lock it requires,
# fails the build here. It also makes the libFuzzer programs, run for a few seconds each.
echo "== build (asan: AddressSanitizer and UndefinedBehaviorSanitizer, with the lock check and the fuzz targets)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== test (asan: unit, and the DNS service, transport, encrypted-client and block-page suites)"
run_ctest --preset asan -j "$jobs"
if [[ $(id -u) -eq 0 ]]; then
  echo "== test (asan: unit tests again, as a normal user)"
  run_ctest_as_normal_user build/asan --preset asan -L '^unit$' -j "$jobs"
fi
echo "== test (asan: each fuzz target for a few seconds)"
run_ctest --preset asan-fuzz -j "$jobs"

echo "== build (tsan)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== test (tsan: unit tests that start threads, and the DNS service, transport, encrypted-client and block-page suites)"
run_ctest --preset tsan -j "$jobs"

echo "tests: $passed_total passed, $failed_total failed"
if [[ $failed -ne 0 ]]; then
  exit 1
fi
