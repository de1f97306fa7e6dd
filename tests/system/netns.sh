#!/usr/bin/env bash
# Runs a command as root in private mount, network and process namespaces set up for the system
# tests, so that nothing they change reaches this machine's own settings:
#   - /tmp, /run and /root are new tmpfs; /etc, /var, /usr/bin, /usr/sbin, /usr/local and
#     /usr/share are overlays whose writes land in that /tmp (an overlay, not a bind mount over
#     resolv.conf, so a rename over it works; a test may put unpacked tools such as resolvectl in
#     place, or `cmake --install` the program into /usr/local);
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

mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0700 tmpfs /root
for folder in etc var usr/bin usr/sbin usr/local usr/share; do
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
