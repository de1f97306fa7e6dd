#!/usr/bin/env bash
# Stands in for systemctl inside the system tests' namespace, where systemd is not PID 1: it
# restarts the unpacked systemd-resolved (tests/system/resolved_env.sh) and refuses the rest.
echo "systemctl $*" >>/tmp/systemctl.log
args=()
for arg in "$@"; do [[ $arg == --no-ask-password ]] || args+=("$arg"); done
case "${args[*]}" in
  "restart systemd-resolved.service" | "restart systemd-resolved")
    exec env BRELVANE_SYSTEM_DEBS=@DEBS@ @HERE@/resolved_env.sh restart
    ;;
esac
echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
exit 1
