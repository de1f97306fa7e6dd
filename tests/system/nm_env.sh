#!/usr/bin/env bash
# Starts the real NetworkManager, unpacked from its Debian package ($BRELVANE_SYSTEM_DEBS/root,
# made by scripts/setup.sh), inside the namespace of tests/system/netns.sh: a fresh sysfs (so it
# sees this network namespace's links), the unpacked libraries known to the loader, nmcli at
# /usr/bin/nmcli where the program looks for it, a private system bus with an open policy, and a
# configuration of its own: keyfile connections only, no automatic ones, and /etc/resolv.conf
# written by NetworkManager as a plain file (rc-manager=file) from its connections' servers.
# Returns once NetworkManager answers on the bus; its log is /tmp/nm.log.
set -euo pipefail
root=${BRELVANE_SYSTEM_DEBS:?}/root

[[ -x $root/usr/sbin/NetworkManager && -x $root/usr/bin/nmcli ]] || {
  echo "nm_env: $root holds no NetworkManager (scripts/setup.sh unpacks it)" >&2
  exit 1
}

# sysfs shows the links of the network namespace that mounted it.
mount -t sysfs sysfs /sys
echo "$root/usr/lib/x86_64-linux-gnu" >/etc/ld.so.conf.d/zz-brelvane-test-nm.conf
ldconfig
cp "$root/usr/bin/nmcli" /usr/bin/nmcli
chmod 0755 /usr/bin/nmcli

mkdir -p /run/dbus /run/NetworkManager /var/lib/NetworkManager /etc/NetworkManager/conf.d \
  /etc/NetworkManager/system-connections
rm -f /etc/NetworkManager/system-connections/* /etc/NetworkManager/conf.d/*
cat >/run/dbus/test-system-bus.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file=/run/dbus/test-system-bus.conf --fork --nopidfile

cat >/etc/NetworkManager/NetworkManager.conf <<'CONF'
[main]
plugins=keyfile
dns=default
rc-manager=file
no-auto-default=*
auth-polkit=false

[logging]
level=INFO
CONF

setsid "$root/usr/sbin/NetworkManager" --no-daemon \
  --config=/etc/NetworkManager/NetworkManager.conf >>/tmp/nm.log 2>&1 </dev/null &
echo $! >/run/brelvane-test-nm.pid
for _ in $(seq 200); do
  [[ $(/usr/bin/nmcli -t -g RUNNING general 2>/dev/null) == running ]] && exit 0
  sleep 0.05
done
echo "nm_env: NetworkManager did not come up" >&2
cat /tmp/nm.log >&2
exit 1
