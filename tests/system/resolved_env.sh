#!/usr/bin/env bash
# Sets up the real systemd-resolved, unpacked from its Debian package ($BRELVANE_SYSTEM_DEBS/root,
# made by scripts/setup.sh), inside the namespace of tests/system/netns.sh: a private system bus
# (dbus-daemon on /run/dbus/system_bus_socket with an open policy), the resolver running as its
# own user, /etc/resolv.conf a link to its stub file, and a stand-in systemctl whose one job is
# restarting it (systemd is not PID 1 here). Also one link with its own server and routing
# domain (a veth pair; 127.0.0.99 serves corp.test), so split DNS can be seen.
#   resolved_env.sh start | restart
set -euo pipefail
root=${BRELVANE_SYSTEM_DEBS:?}/root
pidfile=/run/brelvane-test-resolved.pid

start_resolved() {
  setsid "$root/lib/systemd/systemd-resolved" >>/tmp/resolved.log 2>&1 </dev/null &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    [[ -S /run/systemd/resolve/io.systemd.Resolve ]] && /usr/bin/resolvectl status >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "resolved_env: systemd-resolved did not come up" >&2
  cat /tmp/resolved.log >&2
  return 1
}

case "${1:-}" in
  start)
    [[ -x $root/lib/systemd/systemd-resolved ]] || {
      echo "resolved_env: $root holds no systemd-resolved (scripts/setup.sh unpacks it)" >&2
      exit 1
    }
    cp "$root/usr/bin/resolvectl" /usr/bin/resolvectl
    here=$(cd "$(dirname "$0")" && pwd)
    sed -e "s#@DEBS@#$BRELVANE_SYSTEM_DEBS#; s#@HERE@#$here#" "$here/stand_in_systemctl.sh" \
      >/usr/bin/systemctl
    chmod 0755 /usr/bin/systemctl
    grep -q '^systemd-resolve:' /etc/passwd ||
      echo 'systemd-resolve:x:990:990:systemd Resolver:/:/usr/sbin/nologin' >>/etc/passwd
    grep -q '^systemd-resolve:' /etc/group || echo 'systemd-resolve:x:990:' >>/etc/group
    mkdir -p /etc/systemd/resolved.conf.d /run/dbus /run/systemd/resolve
    cp "$root/etc/systemd/resolved.conf" /etc/systemd/resolved.conf
    chown systemd-resolve:systemd-resolve /run/systemd/resolve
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
    rm -f /etc/resolv.conf
    ln -s /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
    start_resolved
    ip link add v0 type veth peer name v1
    ip link set v1 up
    ip link set v0 up
    ip addr add 198.51.100.1/24 dev v0
    for _ in $(seq 50); do /usr/bin/resolvectl dns v0 127.0.0.99 2>/dev/null && break; sleep 0.1; done
    /usr/bin/resolvectl domain v0 '~corp.test'
    ;;
  restart)
    if [[ -f $pidfile ]]; then
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    start_resolved
    ;;
  *)
    echo "usage: resolved_env.sh start|restart" >&2
    exit 2
    ;;
esac
