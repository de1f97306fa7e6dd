#!/usr/bin/env bash
# scripts/setup.sh asks apt for what building and running need and nothing of the tests'; with
# --for-tests it asks for both. Run from a copy of the script in a folder of its own (no lock
# files there, so no npm install), against stand-ins for dpkg-query (nothing installed), apt-get
# and sudo that only record what they were asked, with the system tests' downloads in that folder.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/checkout" "$work/checkout/scripts"
cp "$checkout/scripts/setup.sh" "$work/checkout/scripts/"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/dpkg-deb"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/apt-cache"
chmod +x "$work/bin/"*

asked() {
  : >"$work/apt"
  PATH="$work/bin:$PATH" BRELVANE_SYSTEM_DEBS="$work/debs" "$work/checkout/scripts/setup.sh" "$@" \
    >/dev/null 2>&1 || true
  sed -n 's/^install -y -qq --no-install-recommends //p' "$work/apt" | tr ' ' '\n'
}

status=0
run_set=$(asked)
test_set=$(asked --for-tests)
for package in build-essential cmake libwebkit2gtk-4.1-dev libsodium-dev pkexec file; do
  grep -qx "$package" <<<"$run_set" || { echo "setup.sh does not install $package"; status=1; }
  grep -qx "$package" <<<"$test_set" || { echo "setup.sh --for-tests does not install $package"; status=1; }
done
for package in libgtest-dev libbenchmark-dev chromium clang unbound dnsmasq-base dnsperf xvfb lintian; do
  if grep -qx "$package" <<<"$run_set"; then echo "setup.sh installs $package, which only tests need"; status=1; fi
  grep -qx "$package" <<<"$test_set" || { echo "setup.sh --for-tests does not install $package"; status=1; }
done
[[ $status -eq 0 ]] && echo "setup.sh: running needs $(wc -l <<<"$run_set") packages, the tests $(wc -l <<<"$test_set")"
exit $status
