#!/usr/bin/env bash
# Soak: Brelvane under a steady mix of blocked, forwarded and TCP queries for a while (10 minutes
# by default) at a given rate, inside a private network namespace. Reports resident memory every
# minute, and at the end compares the queries answered with the rows the store holds: it fails
# when a query answered is missing from the log or the program logged dropped entries.
# Without a rate it soaks at half the highest rate at which every answered query is stored, found
# first by short fixed-rate runs on the same data folder (the highest answered rate is several
# times what the log can store, so a soak there fails by design). Half, because those runs last
# 8 s on a small database, while a soak adds millions of rows and the writer slows as its indexes
# outgrow the cache: at three quarters a 2-minute soak on a busy machine lost 0.15%.
# usage: bench/soak.sh [minutes, default 10] [queries per second, default 1/2 of the lossless rate]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
rate=${2:-}

if [[ -z "${BRELVANE_BENCH_NS:-}" ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelvane fast_upstream first_answer >/dev/null
  export BRELVANE_BENCH_NS=1
  exec unshare -n "$0" "$@"
fi

ip link set lo up
bin=build/release
work=$(mktemp -d /tmp/brelvane-soak.XXXXXX)
source bench/lib.sh
trap cleanup EXIT

python3 bench/make_inputs.py "$work"
start_fast_upstream
home="$work/home"
data=$(prepare_brelvane_home "$home" 5310)
start_brelvane() {
  BRELVANE_PORT=5310 XDG_CONFIG_HOME="$home" "$bin/brelvane" >"$1" 2>&1 &
  brelvane=$!
  pids+=("$brelvane")
  "$bin/first_answer" 127.0.0.1 5310 "$(cat "$work/probe.name")" "$(now_ms)" >/dev/null
}
stop_brelvane() {
  kill "$brelvane"
  wait "$brelvane" 2>/dev/null || true
}
max_id() { sqlite3 "$data/brelvane.db" 'SELECT coalesce(max(id), 0) FROM queries'; }
# Waits until the writer has stored what it holds: the highest row id stays put for a second.
settle() {
  local last now
  last=$(max_id)
  while sleep 1; now=$(max_id); [[ $now != "$last" ]]; do last=$now; done
}

# The mix: half blocked, half forwarded, interleaved (bench/make_inputs.py).
mix="$work/uniform.queries"

# True when 8 s at the rate store every query answered (ids only grow while nothing deletes).
lossless_at() {
  local before stored answered lost
  settle
  before=$(max_id)
  dnsperf -s 127.0.0.1 -p 5310 -d "$mix" -c 8 -T 4 -q 500 -l 8 -Q "$1" \
    >"$work/probe.out" 2>&1 || true
  sleep 2
  stored=$(($(max_id) - before))
  answered=$(awk '/Queries completed:/ {print $3}' "$work/probe.out")
  lost=$(awk '/Queries lost:/ {print $3}' "$work/probe.out")
  echo "  ${1} q/s: answered ${answered}, stored ${stored}"
  ((stored >= answered && stored <= answered + lost))
}

if [[ -z "$rate" ]]; then
  start_brelvane "$work/probe.log"
  max=$(dnsperf -s 127.0.0.1 -p 5310 -d "$mix" -c 8 -T 4 -q 100 -l 10 2>&1 |
    awk '/Queries per second:/ {printf "%.0f", $4}')
  echo "highest answered rate ${max} q/s; looking for the lossless rate"
  low=$((max / 32)) high=$max
  while ((high - low > low / 10)); do
    mid=$(((low + high) / 2))
    if lossless_at "$mid"; then low=$mid; else high=$mid; fi
  done
  rate=$((low / 2))
  echo "lossless at ${low} q/s; soaking at ${rate} q/s"
  # A fresh process for the soak: the search's overloaded runs dropped entries, and the log
  # reports drops a minute late.
  stop_brelvane
fi
start_brelvane "$work/brelvane.log"
tcp_rate=$((rate / 20 + 1))
udp_rate=$((rate - tcp_rate))
seconds=$((minutes * 60))

sleep 1  # the probe queries reach the store first
rows_before=$(max_id)
dnsperf -s 127.0.0.1 -p 5310 -d "$mix" -c 8 -T 4 -q 200 -l "$seconds" -Q "$udp_rate" \
  >"$work/udp.out" 2>&1 &
udp=$!
dnsperf -s 127.0.0.1 -p 5310 -m tcp -d "$mix" -c 4 -T 2 -q 16 -l "$seconds" \
  -Q "$tcp_rate" >"$work/tcp.out" 2>&1 &
tcp=$!

echo "minute  RSS MB"
for m in $(seq "$minutes"); do
  sleep 60
  if ! kill -0 "$brelvane" 2>/dev/null; then
    echo "brelvane is no longer running"; cat "$work/brelvane.log"; exit 1
  fi
  awk -v m="$m" -v k="$(rss_kb "$brelvane")" 'BEGIN {printf "%6d  %6.1f\n", m, k / 1024}'
done
wait "$udp" "$tcp" || true

completed() { awk '/Queries completed:/ {print $3}' "$1"; }
lost() { awk '/Queries lost:/ {print $3}' "$1"; }
answered=$(($(completed "$work/udp.out") + $(completed "$work/tcp.out")))
lost=$(($(lost "$work/udp.out") + $(lost "$work/tcp.out")))
echo "UDP: $(grep -E 'Queries (completed|lost)' "$work/udp.out" | tr -s ' ' | paste -sd ';')"
echo "TCP: $(grep -E 'Queries (completed|lost)' "$work/tcp.out" | tr -s ' ' | paste -sd ';')"
# Stopping stores what the log queue still holds.
kill "$brelvane"
wait "$brelvane" 2>/dev/null || true
rows=$(($(max_id) - rows_before))
echo "answered ${answered}, stored ${rows}"
status=0
# A query dnsperf counted as lost may still have been answered (late) and logged, so the rows
# lie between the answered queries and those plus the lost ones.
if ((rows < answered || rows > answered + lost)); then
  echo "FAIL: stored ${rows} rows for ${answered} answered queries (${lost} lost)"
  status=1
fi
if grep -i 'could not store\|dropped' "$work/brelvane.log"; then
  echo "FAIL: the program dropped log entries"
  status=1
fi
exit "$status"
