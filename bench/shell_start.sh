#!/usr/bin/env bash
# Start-up and idle memory of the desktop application (web kit) beside the headless daemon (the
# engine and the DNS service alone), on the same seeded data folder with a 100,000-name block
# list: milliseconds from start to the first blocked DNS answer, to the interface's first reply
# (the "status" call through the printed address, signed as the page signs it), and the resident memory after 5 s idle.
# Medians of the runs. Runs inside a private network namespace.
# usage: bench/shell_start.sh [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

if [[ -z "${BRELVANE_BENCH_NS:-}" ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelvane headless_daemon fast_upstream first_answer \
    first_reply >/dev/null
  export BRELVANE_BENCH_NS=1
  exec unshare -n "$0" "$@"
fi

ip link set lo up
bin=build/release
work=$(mktemp -d /tmp/brelvane-bench.XXXXXX)
source bench/lib.sh
trap cleanup EXIT

python3 bench/make_inputs.py "$work"
probe=$(cat "$work/probe.name")
start_fast_upstream
home="$work/brelvane-home"
prepare_brelvane_home "$home" 5320 >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -a d_dns d_rss s_dns s_ui s_rss
for run in $(seq "$runs"); do
  t0=$(now_ms)
  BRELVANE_PORT=5320 XDG_CONFIG_HOME="$home" "$bin/headless_daemon" >"$work/daemon.log" 2>&1 &
  pid=$!
  d_dns+=("$("$bin/first_answer" 127.0.0.1 5320 "$probe" "$t0")")
  sleep 5
  d_rss+=("$(rss_kb "$pid")")
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true

  t0=$(now_ms)
  BRELVANE_PORT=5320 BRELVANE_UI_PORT=0 XDG_CONFIG_HOME="$home" "$bin/brelvane" \
    >"$work/shell.out" 2>"$work/shell.err" &
  pid=$!
  s_dns+=("$("$bin/first_answer" 127.0.0.1 5320 "$probe" "$t0")")
  s_ui+=("$("$bin/first_reply" "$work/shell.out" "$t0")")
  sleep 5
  s_rss+=("$(rss_kb "$pid")")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done

dd=$(printf '%s\n' "${d_dns[@]}" | median)
sd=$(printf '%s\n' "${s_dns[@]}" | median)
su=$(printf '%s\n' "${s_ui[@]}" | median)
dr=$(printf '%s\n' "${d_rss[@]}" | median)
sr=$(printf '%s\n' "${s_rss[@]}" | median)
echo "first DNS answer: daemon ${dd} ms, desktop application ${sd} ms (ratio $(awk "BEGIN {printf \"%.2f\", $sd / $dd}"); goal at most 1.20)"
echo "interface's first reply: ${su} ms"
echo "idle resident memory: daemon ${dr} KB, desktop application ${sr} KB (+$(((sr - dr) / 1024)) MB; goal at most +25 MB)"
echo "runs: daemon DNS ${d_dns[*]} / shell DNS ${s_dns[*]} / shell UI ${s_ui[*]}"
