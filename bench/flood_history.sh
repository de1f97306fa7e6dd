#!/usr/bin/env bash
# A neighbour's flood against the history's size bound: one device of the local network sends a
# stream of made-up names (a million distinct ones, each a cache miss forwarded to the fake
# upstream) for a while (10 minutes by default) at a fixed rate (16,000 a second by default, about
# what the log stores at most). The data folder sits on a small disk of its own (2 GiB by default),
# so the bound, a twentieth of that disk, is reached within the first minutes. The bound counts
# everything the store writes: the database file, its write-ahead log and the log's shared
# memory. Their sizes are sampled every 0.2 s and the peak of the sum kept; every 30 s it prints
# the rows kept, each file's size and the peak, beside the bound. At the end, after the next
# maintenance pass, it fails when the peak passed the bound.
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
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
total() { echo $(($(size "$db") + $(size "$db-wal") + $(size "$db-shm"))); }
# The peak of database + log + shared memory, sampled in the background into a file.
peak_file="$work/peak"
echo 0 >"$peak_file"
(
  peak=0
  while :; do
    now=$(total)
    if ((now > peak)); then
      peak=$now
      echo "$peak" >"$peak_file"
    fi
    sleep 0.2
  done
) &
pids+=("$!")
kb() { echo "$(($1 / 1024))"; }
# A slow report: every 5 s a reader holds a snapshot for 2 s, which keeps the log from starting
# over meanwhile.
python3 - "$db" <<'PY' &
import sqlite3, sys, time
while True:
    time.sleep(3)
    try:
        c = sqlite3.connect(sys.argv[1], timeout=5, isolation_level=None)
        c.execute("BEGIN")
        c.execute("SELECT count(*) FROM queries").fetchall()
        time.sleep(2)
        c.execute("COMMIT")
        c.close()
    except sqlite3.Error:
        pass
PY
pids+=("$!")
report() {
  local rows
  rows=$(sqlite3 -cmd '.timeout 5000' "file:$db?mode=ro" 'SELECT count(*) FROM queries' 2>/dev/null || echo '?')
  printf '%6s  rows %8s  db %6s KB  wal %6s KB  shm %4s KB  peak of the sum %6s KB of %s KB  rss %s MB\n' \
    "$1" "$rows" "$(kb "$(size "$db")")" "$(kb "$(size "$db-wal")")" "$(kb "$(size "$db-shm")")" \
    "$(kb "$(cat "$peak_file")")" "$(kb "$bound")" $(($(rss_kb "$brelvane") / 1024))
}

echo "disk $((disk_bytes / 1048576)) MB, store bound $((bound / 1024)) KB (database + log + shared memory), $rate queries/s from 192.168.77.66 for $minutes min"
dnsperf -s 192.168.77.1 -p 5310 -a 192.168.77.66 -d "$work/forwarded.queries" -Q "$rate" \
  -l $((minutes * 60)) -q 2000 >"$work/dnsperf.txt" 2>&1 &
flood=$!
pids+=("$flood")
elapsed=0
while kill -0 "$flood" 2>/dev/null; do
  sleep 10
  elapsed=$((elapsed + 10))
  ((elapsed % 30 == 0)) && report "${elapsed}s"
done
grep -E 'Queries (sent|completed|lost)' "$work/dnsperf.txt" || cat "$work/dnsperf.txt"
# The writer keeps the bound as it stores; a maintenance pass (once a minute) trims anything left
# past it. Wait for the next one.
sleep 65
report after
grep -E 'could not (bound|hold) the history' "$work/brelvane.log" || true
awk '/log entries dropped/ {n += $4} END {print "log entries dropped by a full queue or a failed batch: " n + 0}' \
  "$work/brelvane.log"
peak=$(cat "$peak_file")
if ((peak > bound)); then
  echo "flood: database + log + shared memory peaked at $(kb "$peak") KB, beyond the bound of $(kb "$bound") KB"
  exit 1
fi
echo "flood: database + log + shared memory peaked at $(kb "$peak") KB, within the bound of $(kb "$bound") KB"
