# The programs a bench script starts in the background: sourced, not run. Each script adds the pid
# of what it starts to `pids`, and stop_started ends those that still run when the script exits.

pids=()

# Sends SIGTERM to each recorded program that is still this shell's child, then waits for them. A
# program that ended earlier is skipped: the system may since have given its pid to another
# process (pids wrap at 32,768 here, within a minute under a parallel build), which a plain
# `kill $pid` would end instead.
stop_started() {
  local p parent
  for p in "${pids[@]}"; do
    parent=$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ') || true
    if [[ $parent == "$$" ]]; then kill "$p" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
}
