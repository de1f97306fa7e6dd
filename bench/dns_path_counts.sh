#!/usr/bin/env bash
# What one DNS query costs the daemon, counted rather than timed, so that a change can be judged on
# a busy machine: the headless daemon runs under callgrind inside a private network namespace,
# dnsperf sends a fixed number of blocked or forwarded queries at a low rate, and the instructions,
# lock calls and futex calls of that phase alone (start-up excluded) are divided by the queries.
# A second run without callgrind counts the futex calls and context switches of the same load
# with perf's software events.
# usage: bench/dns_path_counts.sh [queries, default 20000] [build folder, default build/release]
#   The build folder must hold headless_daemon and fast_upstream (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
queries=${1:-20000}
bin=${2:-build/release}
if [[ -z "${BRELVANE_BENCH_NS:-}" ]]; then
  export BRELVANE_BENCH_NS=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d /tmp/brelvane-counts.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 2000 blocked names and as many forwarded ones, each asked queries/2000 times in turn.
python3 - "$work" "$queries" <<'PY'
import sys
out, n = sys.argv[1], int(sys.argv[2])
blocked = ["ads%d.tracker-%d.test" % (i, i * 7) for i in range(2000)]
forwarded = ["site%d.example-%d.com" % (i, i * 13) for i in range(2000)]
open(out + "/blocklist.txt", "w").writelines(n + "\n" for n in blocked)
for kind, names in (("blocked", blocked), ("forwarded", forwarded)):
    with open("%s/%s.queries" % (out, kind), "w") as f:
        f.writelines("%s A\n" % names[i % len(names)] for i in range(n))
PY

"$bin/fast_upstream" 127.0.0.53 53 2 >/dev/null 2>&1 &
pids+=($!)

home="$work/home"
data="$home/app.brelvane.desktop"
mkdir -p "$home/run"
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home/run" BRELVANE_PORT=5340
"$bin/headless_daemon" >/dev/null 2>&1 &
p=$!
for _ in $(seq 100); do [[ -f "$data/brelvane.db" ]] && break; sleep 0.1; done
sleep 0.5
kill "$p"
wait "$p" 2>/dev/null || true
sqlite3 "$data/brelvane.db" <<SQL
UPDATE lists SET enabled=0;
INSERT OR REPLACE INTO lists(id,name,url,enabled,domains,updated_at,category)
  VALUES(1000,'Load test','http://127.0.0.1/load.txt',1,2000,strftime('%s','now')*1000,'ads');
INSERT OR REPLACE INTO settings(key,value) VALUES('protect','0'),('encrypted_dns','0'),
  ('upstreams','127.0.0.53');
SQL
cp "$work/blocklist.txt" "$data/lists/1000.txt"

waitForAnswer() {
  for _ in $(seq 600); do
    if dig +short +time=1 +tries=1 -p 5340 @127.0.0.1 ads0.tracker-0.test 2>/dev/null |
      grep -q .; then
      return 0
    fi
    sleep 0.2
  done
  echo "no answer" >&2
  return 1
}

runLoad() {  # kind
  dnsperf -s 127.0.0.1 -p 5340 -d "$work/$1.queries" -n 1 -c 4 -T 2 -q 20 -Q 3000 2>&1 |
    awk '/Queries completed:/ {print $3}'
}

# Sums callgrind's call counts per callee name.
callCounts() {
  python3 - "$1" <<'PY'
import re, sys, collections
names, calls, cfn = {}, collections.Counter(), None
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        cfn = names.get(m.group(1), m.group(1))
        continue
    if line.startswith("calls=") and cfn:
        calls[cfn] += int(line[6:].split()[0])
total = 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("summary:") or line.startswith("totals:"):
        total = int(line.split()[1])
def sum_of(*keys):
    return sum(v for k, v in calls.items() if any(k == key or k.startswith(key + "@") or k.startswith(key + "'") for key in keys))
print(total, sum_of("pthread_mutex_lock", "__pthread_mutex_lock"),
      sum_of("pthread_rwlock_rdlock", "__pthread_rwlock_rdlock", "pthread_rwlock_wrlock",
             "__pthread_rwlock_wrlock"))
PY
}

for kind in blocked forwarded; do
  out="$work/callgrind.$kind"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bin/headless_daemon" \
    >"$work/daemon.log" 2>&1 &
  vg=$!
  pids+=($vg)
  waitForAnswer
  sleep 1
  callgrind_control -z "$vg" >/dev/null
  answered=$(runLoad "$kind")
  callgrind_control -d "$vg" >/dev/null
  sleep 1
  kill -INT "$vg" 2>/dev/null || true
  wait "$vg" 2>/dev/null || true
  dump=$out.1  # the dump after the load; $out itself is what came after it
  [[ -f "$dump" ]] || dump=$out
  read -r ir mutex rwlock < <(callCounts "$dump")
  awk -v k="$kind" -v q="$answered" -v ir="$ir" -v m="$mutex" -v r="$rwlock" \
    'BEGIN {printf "%-9s %6d answered  %8.0f instructions/query  %5.2f mutex locks/query  %5.2f rwlock locks/query\n", k, q, ir/q, m/q, r/q}'
  rm -f "$out"*
done

# Without callgrind: the kernel's own count of futex calls and context switches under the same
# load, at full speed.
"$bin/headless_daemon" >"$work/daemon.log" 2>&1 &
d=$!
pids+=($d)
waitForAnswer
for kind in blocked forwarded; do
  perf stat -e 'syscalls:sys_enter_futex,context-switches,task-clock' -p "$d" -o "$work/perf.$kind" \
    -- bash -c "dnsperf -s 127.0.0.1 -p 5340 -d '$work/$kind.queries' -n 1 -c 4 -T 2 -q 100 \
      >'$work/dnsperf.$kind' 2>&1"
  answered=$(awk '/Queries completed:/ {print $3}' "$work/dnsperf.$kind")
  awk -v k="$kind" -v q="$answered" '
    /sys_enter_futex/ {f=$1} /context-switches/ {c=$1} /task-clock/ {t=$1}
    END {gsub(",","",f); gsub(",","",c); gsub(",","",t);
      printf "%-9s %6d answered  %5.2f futex calls/query  %5.2f context switches/query  %6.1f us CPU/query\n", k, q, f/q, c/q, t*1000/q}' \
    "$work/perf.$kind"
done
