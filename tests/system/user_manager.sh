#!/usr/bin/env bash
# A real systemd user manager for root inside the system tests' namespace (tests/system/netns.sh),
# in a cgroup of its own, as a desktop session has one:
#   user_manager.sh start NAME     moves itself into the new cgroup NAME (on a cgroup v2 system,
#                                  or in both the named v1 "systemd" and the v2 hierarchy of a
#                                  hybrid one) and becomes `systemd --user`; XDG_RUNTIME_DIR and
#                                  HOME come from the caller
#   user_manager.sh cleanup NAME   ends what is left in that cgroup and removes it
# systemd refuses to run a user manager where it is not the service manager, which it tells by
# /run/systemd/system: that folder is made for the start (the namespace has its own /run), and the
# caller removes it once the manager runs, so the program sees no system manager.
set -euo pipefail
action=${1:?start or cleanup}
name=${2:?cgroup name}

if [[ $(stat -f -c %T /sys/fs/cgroup) == cgroup2fs ]]; then
  roots=(/sys/fs/cgroup)
else
  roots=()
  for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [[ -d $root ]] && roots+=("$root")
  done
fi

case $action in
  start)
    for root in "${roots[@]}"; do
      mkdir -p "$root/$name"
      echo $$ >"$root/$name/cgroup.procs"
    done
    mkdir -p /run/systemd/system
    manager=/lib/systemd/systemd
    [[ -x $manager ]] || manager=/usr/lib/systemd/systemd
    exec "$manager" --user --log-target=console
    ;;
  cleanup)
    for root in "${roots[@]}"; do
      [[ -d $root/$name ]] || continue
      for _ in $(seq 50); do
        pids=$(find "$root/$name" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
        [[ -z $pids ]] && break
        kill -KILL $pids 2>/dev/null || true
        sleep 0.1
      done
      find "$root/$name" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    ;;
  *)
    echo "usage: user_manager.sh start|cleanup NAME" >&2
    exit 2
    ;;
esac
