#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and run Brelvane: the build tools, the
# libraries, node and the interface's npm packages (scripts/run.sh, and a packaging build).
# `scripts/setup.sh --for-tests` adds what the tests and benchmarks need (scripts/test.sh): the
# test libraries, clang, the browser, the peers measured in bench/, the checks of the package,
# the browser tests' npm packages and, as root, the system tests' unpacked Debian packages.
# Idempotent, and quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

for_tests=0
case "${1:-}" in
  "") ;;
  --for-tests) for_tests=1 ;;
  *) echo "usage: scripts/setup.sh [--for-tests]" >&2; exit 2 ;;
esac

packages=(
  # build, and the Debian package's step (cpack reads each file's type with `file`)
  build-essential cmake ninja-build pkg-config file
  # libraries
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libpsl-dev publicsuffix
  libsodium-dev libarchive-dev libssl-dev libnghttp2-dev ca-certificates
  # the desktop window, tray icon and notifications
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # protection on Linux: the administrator step (pkexec), the port-53 grant (setcap) and the
  # safety net's check that Brelvane still runs (pgrep)
  pkexec libcap2-bin procps
)
if ((for_tests)); then
  packages+=(
    # the sanitizer, lock-check and fuzz builds, and faster linking
    clang libclang-rt-14-dev lld
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev openssl bind9-dnsutils dnsperf iproute2
    util-linux sqlite3 python3
    # peers measured side by side in bench/
    unbound dnsmasq-base
    # the window's tests under Xvfb
    xvfb xauth dbus dbus-bin
    # the format gate, and the browser tests
    clang-format chromium
    # a real systemd user manager for the system tests (never started as this machine's
    # service manager)
    systemd
    # the installed layout's test: checks of the desktop entry, the AppStream file and the
    # package (lintian), and its manual page (man)
    desktop-file-utils appstream lintian man-db
  )
fi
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

# npm packages, in every folder that pins them with a lock file (the interface; for the tests also
# the browser tests): installed again whenever the lock differs from the one of the last install,
# whose hash is kept beside the packages. Installed as the checkout's owner, also under sudo, so
# that a later run as that user finds its own files.
locks=(frontend/package-lock.json)
if ((for_tests)); then locks+=(tests/e2e/package-lock.json); fi
as_owner=()
owner=$(stat -c %U .)
if [[ $(id -u) -eq 0 && $owner != root ]]; then as_owner=(runuser -u "$owner" --); fi
for lock in "${locks[@]}"; do
  dir=$(dirname "$lock")
  [[ -f "$lock" ]] || continue
  stamp="$dir/node_modules/.brelvane-lock-sha256"
  hash=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(<"$stamp")" != "$hash" ]]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && "${as_owner[@]}" npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
    "${as_owner[@]}" sh -c 'echo "$1" >"$2"' sh "$hash" "$stamp"
  fi
done

# The system tests (tests/system, as root) run systemd-resolved and cron unpacked from their Debian
# packages inside a private namespace; they are never installed on this machine (resolved's
# install replaces /etc/resolv.conf). resolved is taken at the installed systemd's version, whose
# private library it uses. Kept in one folder of the machine, so later runs need no download.
system_debs=${BRELVANE_SYSTEM_DEBS:-/var/cache/brelvane/system-debs}
if ((for_tests)) && [[ $(id -u) -eq 0 && ( ! -x $system_debs/root/lib/systemd/systemd-resolved ||
      ! -x $system_debs/root/usr/sbin/cron ) ]]; then
  echo "setup: unpacking systemd-resolved and cron for the system tests into $system_debs"
  systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
  wanted=(cron "systemd-resolved${systemd_version:+=$systemd_version}")
  [[ -n $systemd_version ]] || wanted+=(systemd)
  mkdir -p "$system_debs/packages" "$system_debs/root"
  chmod 0777 "$system_debs/packages"  # apt's download user writes there
  if (cd "$system_debs/packages" && apt-get download -qq "${wanted[@]}" >/dev/null); then
    for deb in "$system_debs"/packages/*.deb; do dpkg-deb -x "$deb" "$system_debs/root"; done
  else
    echo "setup: could not download ${wanted[*]}; the system tests will fail" >&2
  fi
fi

# NetworkManager likewise, for its system test (tests/system/network_manager.test.mjs), with the
# libraries among its dependencies that this machine lacks (libnm for nmcli, libndp, ...): run
# from the unpacked folder on a private system bus, never installed here.
if ((for_tests)) && [[ $(id -u) -eq 0 && ! -x $system_debs/root/usr/sbin/NetworkManager ]]; then
  echo "setup: unpacking NetworkManager for the system tests into $system_debs"
  wanted=(network-manager)
  while read -r dependency; do
    dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q "install ok installed" ||
      wanted+=("$dependency")
  done < <(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
             --no-replaces --no-enhances network-manager libnm0 |
           awk '$1 ~ /Depends:$/ && $2 ~ /^lib/ {print $2}' | sort -u)
  download=$system_debs/packages/network-manager
  mkdir -p "$download" "$system_debs/root"
  chmod 0777 "$download"
  if (cd "$download" && apt-get download -qq "${wanted[@]}" >/dev/null); then
    for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$system_debs/root"; done
  else
    echo "setup: could not download ${wanted[*]}; the NetworkManager system test will fail" >&2
  fi
fi
