#!/usr/bin/env bash
# Side-by-side DNS load: Brelvane against dnsmasq and unbound (one thread, and one thread per
# core), all on loopback inside a private network namespace, with the same 100,000-name block
# list and the same fast fake upstream. For (a) names on the block list and (b) forwarded names
# (every one a cache miss: a million distinct names), dnsperf measures queries per second, loss
# and latency (median of the runs); resident memory and start-up to the first blocked answer are
# measured too, and Brelvane's ratio to each peer is printed. The loopback ceiling is an echo
# responder of 4 threads answering the same queries (bench/fast_upstream.cc), in the same run.
# usage: bench/dns_load.sh [seconds per run, default 15] [runs, default 3]
#        bench/dns_load.sh rate RATE[,RATE...] [seconds, default 60]
#        bench/dns_load.sh search [seconds, default 60] [low, default 10000] [high, default 200000]
#        bench/dns_load.sh memory [seconds, default 10]
# rate: dnsperf sends a mix of blocked and forwarded names (BRELVANE_MIX: uniform, the default,
#   or zipf) at each fixed rate to a Brelvane with a new database, and 2 s after the run's end the
#   queries answered are compared with the rows stored (lossless when every answered query is
#   stored); the resident memory before, at its peak during and after the run is printed. A bare
#   SQLite program storing the same mix at the same rate runs beside it ("bare"). search: the
#   highest lossless rate of each, by bisection to within 5%, and their ratio. memory: resident size 3 s and 6 s after a blocked load of that many seconds, beside
#   dnsmasq.
# With BRELVANE_BASELINE set to another brelvane program (an earlier build), it runs beside the
# others as "baseline" on the same list and upstream, so a change is measured side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=default
case "${1:-}" in rate | search | memory) mode=$1 ;; esac

if [[ -z "${BRELVANE_BENCH_NS:-}" ]]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelvane fast_upstream first_answer bare_sqlite_log \
    >/dev/null
  export BRELVANE_BENCH_NS=1
  exec unshare -n "$0" "$@"
fi

ip link set lo up
if [[ $mode != default ]]; then shift; fi
bin=build/release
work=$(mktemp -d /tmp/brelvane-bench.XXXXXX)
source bench/lib.sh
trap cleanup EXIT

python3 bench/make_inputs.py "$work"
probe=$(cat "$work/probe.name")
cores=$(nproc)

start_fast_upstream

if [[ $mode == rate || $mode == search ]]; then
  source bench/fixed_rate.sh
  exit
fi
if [[ $mode == memory ]]; then
  seconds=${1:-10}
  runs=1
else
  seconds=${1:-15}
  runs=${2:-3}
fi

# Starts a server given its name, port and command; records its pid and start-up time.
declare -A startup pidof
start_server() {
  local name=$1 port=$2
  shift 2
  local t0
  t0=$(now_ms)
  "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  pidof[$name]=$pid
  startup[$name]=$("$bin/first_answer" 127.0.0.1 "$port" "$probe" "$t0" || echo timeout)
}

# --- dnsmasq: hosts file, no cache, forwarding to the fake upstream
start_server dnsmasq 5301 dnsmasq -k -C /dev/null --no-resolv --no-hosts -H "$work/hosts" \
  -S 127.0.0.53 -p 5301 --listen-address=127.0.0.1 --bind-interfaces -c 0 -u root

# --- unbound: one thread, and one per core
unbound_conf() {
  local threads=$1 port=$2
  cat <<CONF
server:
  interface: 127.0.0.1@$port
  num-threads: $threads
  so-reuseport: yes
  do-daemonize: no
  use-syslog: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: ""
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  outgoing-range: 4096
  num-queries-per-thread: 2048
  include: "$work/unbound-zones.conf"
forward-zone:
  name: "."
  forward-addr: 127.0.0.53@53
CONF
}
# --- the loopback ceiling: an echo responder of 4 threads (fast_upstream, each thread with its
# own socket on the port) answering the same queries from memory with no decision at all.
if [[ $mode == default ]]; then
  "$bin/fast_upstream" 127.0.0.1 5306 4 >"$work/ceiling.log" 2>&1 &
  pids+=($!)
  pidof[ceiling]=$!
  startup[ceiling]=-  # it answers no name as blocked, so the start-up probe does not apply
fi

if [[ $mode == default ]]; then
  unbound_conf 1 5302 >"$work/unbound1.conf"
  unbound_conf "$cores" 5303 >"$work/unboundN.conf"
  start_server unbound1 5302 unbound -d -c "$work/unbound1.conf"
  start_server "unbound$cores" 5303 unbound -d -c "$work/unboundN.conf"
fi

# --- Brelvane: a data folder holding the same list, protection and encrypted lookups off.
home="$work/brelvane-home"
data=$(prepare_brelvane_home "$home" 5304)
start_server brelvane 5304 env BRELVANE_PORT=5304 XDG_CONFIG_HOME="$home" \
  XDG_RUNTIME_DIR="$home/run" "$bin/brelvane"

servers=(brelvane dnsmasq)
if [[ $mode == default ]]; then servers+=(unbound1 "unbound$cores" ceiling); fi
declare -A port=([dnsmasq]=5301 [unbound1]=5302 ["unbound$cores"]=5303 [brelvane]=5304
  [ceiling]=5306)
if [[ -n "${BRELVANE_BASELINE:-}" ]]; then
  baseHome="$work/baseline-home"
  prepare_brelvane_home "$baseHome" 5305 >/dev/null
  start_server baseline 5305 env BRELVANE_PORT=5305 XDG_CONFIG_HOME="$baseHome" \
    XDG_RUNTIME_DIR="$baseHome/run" \
    "$BRELVANE_BASELINE"
  servers=(brelvane baseline "${servers[@]:1}")
  port[baseline]=5305
fi

# One dnsperf run; prints "qps lost avg_latency_ms".
perf_once() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$2" -c 8 -T 4 -q 100 -l "$seconds" 2>&1 | awk '
    /Queries lost:/ {lost=$3}
    /Queries per second:/ {qps=$4}
    /Average Latency \(s\):/ {lat=$4*1000}
    END {printf "%.0f %s %.3f\n", qps, lost, lat}'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [[ $mode == memory ]]; then
  printf '\nresident size after %s s of blocked names at full speed\n' "$seconds"
  printf '%-12s %12s %9s %12s %12s\n' server "blocked q/s" "before MB" "3 s after MB" \
    "6 s after MB"
  for s in "${servers[@]}"; do
    before=$(rss_kb "${pidof[$s]}")
    result=$(perf_once "${port[$s]}" "$work/blocked.queries")
    # The log writer stores what the load left (a full queue at the end of an overload) and,
    # quiet for 2 s, frees its cache: 3 s after is about when that happens, 6 s after it is done.
    sleep 3
    after=$(rss_kb "${pidof[$s]}")
    sleep 3
    settled=$(rss_kb "${pidof[$s]}")
    awk -v s="$s" -v q="${result%% *}" -v b="$before" -v a="$after" -v t="$settled" \
      'BEGIN {printf "%-12s %12s %9.1f %12.1f %12.1f\n", s, q, b / 1024, a / 1024, t / 1024}'
  done
  exit
fi

declare -A qps lost lat
for kind in blocked forwarded; do
  for s in "${servers[@]}"; do
    results=()
    for _ in $(seq "$runs"); do results+=("$(perf_once "${port[$s]}" "$work/$kind.queries")"); done
    qps[$s.$kind]=$(printf '%s\n' "${results[@]}" | awk '{print $1}' | median)
    lost[$s.$kind]=$(printf '%s\n' "${results[@]}" | awk '{print $2}' | median)
    lat[$s.$kind]=$(printf '%s\n' "${results[@]}" | awk '{print $3}' | median)
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

printf '\n%-12s %12s %8s %10s %12s %8s %10s %9s %10s\n' server "blocked q/s" lost "lat ms" \
  "forward q/s" lost "lat ms" "RSS MB" "start ms"
for s in "${servers[@]}"; do
  rss=$(awk -v k="$(rss_kb "${pidof[$s]}")" 'BEGIN {printf "%.1f", k / 1024}')
  printf '%-12s %12s %8s %10s %12s %8s %10s %9s %10s\n' "$s" "${qps[$s.blocked]}" \
    "${lost[$s.blocked]}" "${lat[$s.blocked]}" "${qps[$s.forwarded]}" "${lost[$s.forwarded]}" \
    "${lat[$s.forwarded]}" "$rss" "${startup[$s]}"
done
echo
for s in "${servers[@]:1}"; do
  printf 'brelvane / %-10s blocked %s, forwarded %s, memory %s, start-up %s\n' "$s" \
    "$(ratio "${qps[brelvane.blocked]}" "${qps[$s.blocked]}")" \
    "$(ratio "${qps[brelvane.forwarded]}" "${qps[$s.forwarded]}")" \
    "$(ratio "$(rss_kb "${pidof[brelvane]}")" "$(rss_kb "${pidof[$s]}")")" \
    "$(ratio "${startup[brelvane]}" "${startup[$s]}")"
done
rows=$(sqlite3 "$data/brelvane.db" 'SELECT COUNT(*) FROM queries' 2>/dev/null || echo '?')
echo "brelvane store rows after the runs: $rows"
