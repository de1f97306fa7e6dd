#!/usr/bin/env bash
# Soak: Brelvane under a steady mix of blocked, forwarded and TCP queries for a while (10 minutes
# by default) at a given rate (by default 80% of what dnsperf measures first), inside a private
# network namespace. Reports resident memory every minute, and at the end compares the queries
# answered with the rows the store holds: it fails when a query answered is missing from the log
# or the program logged dropped entries.
# usage: bench/soak.sh [minutes, default 10] [queries per second, default 80% of the measured max]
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
BRELVANE_PORT=5310 XDG_CONFIG_HOME="$home" "$bin/brelvane" >"$work/brelvane.log" 2>&1 &
brelvane=$!
pids+=("$brelvane")
"$bin/first_answer" 127.0.0.1 5310 "$(cat "$work/probe.name")" "$(now_ms)" >/dev/null

# The mix: half blocked, half forwarded, interleaved.
paste -d '\n' "$work/blocked.queries" <(head -n 100000 "$work/forwarded.queries") >"$work/mix.queries"

if [[ -z "$rate" ]]; then
  max=$(dnsperf -s 127.0.0.1 -p 5310 -d "$work/mix.queries" -c 8 -T 4 -q 100 -l 10 2>&1 |
    awk '/Queries per second:/ {printf "%.0f", $4}')
  rate=$((max * 8 / 10))
  echo "measured maximum ${max} q/s; soaking at ${rate} q/s"
fi
tcp_rate=$((rate / 20 + 1))
udp_rate=$((rate - tcp_rate))
seconds=$((minutes * 60))

sleep 1  # the probe queries reach the store first
rows_before=$(sqlite3 "$data/brelvane.db" 'SELECT COUNT(*) FROM queries')
dnsperf -s 127.0.0.1 -p 5310 -d "$work/mix.queries" -c 8 -T 4 -q 200 -l "$seconds" -Q "$udp_rate" \
  >"$work/udp.out" 2>&1 &
udp=$!
dnsperf -s 127.0.0.1 -p 5310 -m tcp -d "$work/mix.queries" -c 4 -T 2 -q 16 -l "$seconds" \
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
rows=$(($(sqlite3 "$data/brelvane.db" 'SELECT COUNT(*) FROM queries') - rows_before))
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
