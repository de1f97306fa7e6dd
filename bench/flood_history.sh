#!/usr/bin/env bash
# A neighbour's flood against the history's size bound: one device of the local network sends a
# stream of made-up names (a million distinct ones, each a cache miss forwarded to the fake
# upstream) for a while (10 minutes by default) at a fixed rate (16,000 a second by default, about
# what the log stores at most). The data folder sits on a small disk of its own (2 GiB by default),
# so the bound, a twentieth of that disk, is reached within the first minutes. Every 30 s it
# prints the rows kept, the history's used size beside its bound and the database file's size;
# at the end, after the next maintenance pass, it fails when the history is beyond its bound.
# Everything runs inside private network and mount namespaces; the neighbour is an address on a
# the namespace's loopback.
# usage: bench/flood_history.sh [minutes, default 10] [queries per second, default 16000]
#        [disk size, default 2G]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
rate=${2:-16000}
disk=${3:-2G}

if [[ -z "${BRELVANE_BENCH_NS:-}" ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelvane fast_upstream first_answer >/dev/null
  export BRELVANE_BENCH_NS=1
  exec unshare -n -m --propagation private "$0" "$@"
fi

ip link set lo up
ip addr add 192.168.77.1/24 dev lo
ip addr add 192.168.77.66/24 dev lo
bin=build/release
work=$(mktemp -d /tmp/brelvane-flood.XXXXXX)
source bench/lib.sh
finish() {
  stop_started
  umount "$work/disk" 2>/dev/null || true
  cleanup
}
trap finish EXIT

python3 bench/make_inputs.py "$work"
start_fast_upstream
mkdir -p "$work/disk"
mount -t tmpfs -o "size=$disk" brelvane-flood "$work/disk"
home="$work/disk/home"
data=$(prepare_brelvane_home "$home" 5310)
BRELVANE_PORT=5310 XDG_CONFIG_HOME="$home" "$bin/brelvane" >"$work/brelvane.log" 2>&1 &
brelvane=$!
pids+=("$brelvane")
"$bin/first_answer" 127.0.0.1 5310 "$(cat "$work/probe.name")" "$(now_ms)" >/dev/null

disk_bytes=$(($(stat -f -c '%b * %S' "$work/disk")))
bound=$((disk_bytes / 20))
((bound > 2147483648)) && bound=2147483648
db="$data/brelvane.db"
used() {
  sqlite3 "$db" 'SELECT (p.page_count - f.freelist_count) * s.page_size
                 FROM pragma_page_count p, pragma_freelist_count f, pragma_page_size s'
}
report() {
  local rows
  rows=$(sqlite3 "$db" 'SELECT count(*) FROM queries')
  printf '%6s  rows %9s  history %5s MB of %s MB  file %5s MB  rss %s MB\n' "$1" "$rows" \
    $(($(used) / 1048576)) $((bound / 1048576)) $(($(stat -c %s "$db") / 1048576)) \
    $(($(rss_kb "$brelvane") / 1024))
}

echo "disk $((disk_bytes / 1048576)) MB, history bound $((bound / 1048576)) MB, $rate queries/s from 192.168.77.66 for $minutes min"
dnsperf -s 192.168.77.1 -p 5310 -a 192.168.77.66 -d "$work/forwarded.queries" -Q "$rate" \
  -l $((minutes * 60)) -q 2000 >"$work/dnsperf.txt" 2>&1 &
flood=$!
pids+=("$flood")
elapsed=0
while kill -0 "$flood" 2>/dev/null; do
  sleep 30
  elapsed=$((elapsed + 30))
  report "${elapsed}s"
done
grep -E 'Queries (sent|completed|lost)' "$work/dnsperf.txt" || cat "$work/dnsperf.txt"
# The writer keeps the bound as it stores; a maintenance pass (once a minute) trims anything left
# past it. Wait for the next one.
sleep 65
report after
grep -E 'could not (bound|hold) the history' "$work/brelvane.log" || true
awk '/log entries dropped/ {n += $4} END {print "log entries dropped by a full queue or a failed batch: " n + 0}' \
  "$work/brelvane.log"
if (($(used) > bound)); then
  echo "flood: the history is beyond its bound"
  exit 1
fi
echo "flood: the history is within its bound"
