#!/usr/bin/env bash
# Runs a command as root in private mount, network and process namespaces set up for the system
# tests, so that nothing they change reaches this machine's own settings:
#   - /tmp, /run and /root are new tmpfs; /etc, /var and /usr are overlays whose writes land in
#     that /tmp (an overlay, not a bind mount over resolv.conf, so a rename over it works; a test
#     may put unpacked tools such as resolvectl in place, or install a package);
#   - the checkout, the working folder and the build folder (BRELVANE_BUILD_DIR) stay visible
#     where they are, also when they lie under /tmp, /run or /root: each is bound back onto its
#     path in the new tmpfs;
#   - the network has loopback only, up, with one more address on it (192.0.2.10, a
#     documentation address): without a non-loopback address getaddrinfo with AI_ADDRCONFIG
#     never asks DNS;
#   - /etc/resolv.conf starts as a plain file that the test owns.
# Exits 77 (skipped) when not root, unless BRELVANE_REQUIRE_ROOT_TESTS is set: then it fails.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  if [[ -n "${BRELVANE_REQUIRE_ROOT_TESTS:-}" ]]; then
    echo "system tests: need root (BRELVANE_REQUIRE_ROOT_TESTS is set)" >&2
    exit 1
  fi
  echo "system tests: skipped, they need root"
  exit 77
fi

if [[ "${1:-}" != "--inside" ]]; then
  exec unshare --mount --net --pid --fork --mount-proc "$0" --inside "$@"
fi
shift

# The folders the command needs from this machine, outermost first, without those inside another.
checkout=$(cd "$(dirname "$0")/../.." && pwd -P)
wanted=("$checkout" "$(pwd -P)")
[[ -n "${BRELVANE_BUILD_DIR:-}" ]] && wanted+=("$(readlink -f "$BRELVANE_BUILD_DIR")")
keep=()
while IFS= read -r folder; do
  inside=0
  for outer in "${keep[@]}"; do
    [[ $folder == "$outer" || $folder == "$outer"/* ]] && inside=1
  done
  ((inside)) || keep+=("$folder")
done < <(printf '%s\n' "${wanted[@]}" | sort -u)

mount --make-rprivate /
# Those under a folder about to be hidden are held open, then bound back from the open handle
# (the path itself would name the new tmpfs by then).
hidden=()
handles=()
for folder in "${keep[@]}"; do
  case $folder in
    /tmp/* | /run/* | /root/*)
      exec {handle}<"$folder"
      hidden+=("$folder")
      handles+=("$handle")
      ;;
  esac
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0700 tmpfs /root
for i in "${!hidden[@]}"; do
  mkdir -p "${hidden[$i]}"
  mount --no-canonicalize --bind "/proc/self/fd/${handles[$i]}" "${hidden[$i]}"
  handle=${handles[$i]}
  exec {handle}<&-
done
for folder in etc var usr; do
  layer=/tmp/.overlay/${folder//\//-}
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=/$folder,upperdir=$layer/upper,workdir=$layer/work" \
    "/$folder"
done
# A container's resolv.conf may be a bind mount: the overlay shows the file beneath it, which the
# tests replace anyway.
rm -f /etc/resolv.conf
printf 'nameserver 192.0.2.53\n' >/etc/resolv.conf
mkdir -p /run/lock /var/spool/cron/crontabs

ip link set lo up
ip addr add 192.0.2.10/32 dev lo

exec "$@"
