#!/usr/bin/env bash
# What one DNS query costs the daemon, counted rather than timed, so that a change can be judged on
# a busy machine: the headless daemon runs under callgrind inside a private network namespace,
# dnsperf sends a fixed number of blocked or forwarded queries at a low rate, and the instructions,
# lock calls and futex calls of that phase alone (start-up excluded) are divided by the queries.
# A second run without callgrind counts the futex calls and context switches of the same load
# with perf's software events.
# usage: bench/dns_path_counts.sh [queries, default 20000] [build folder, default build/release]
#   The build folder must hold headless_daemon and fast_upstream (Release). With
#   BRELVANE_COUNTS_KEEP set to a folder, the callgrind profiles are kept there.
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
source bench/started.sh
cleanup() {
  stop_started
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

# From one callgrind profile: the instructions of the DNS path, of the receive loops and of the
# handler workers (each inclusive of what it calls), and the calls of the mutex and read-write
# lock functions made on that path.
profileCounts() {
  python3 - "$1" <<'PY'
import re, sys, collections, subprocess
names, calls, cfn = {}, collections.Counter(), None
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3).strip()
        if m.group(1) == "cfn":
            cfn = names.get(m.group(2), m.group(2))
        continue
    if line.startswith("calls=") and cfn:
        calls[cfn] += int(line[6:].split()[0])
def calls_of(*keys):
    return sum(v for k, v in calls.items() if any(key in k for key in keys))
annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                            sys.argv[1]], capture_output=True, text=True).stdout
def inclusive(key):
    for line in annotated.splitlines():
        if key in line:
            return int(line.split()[0].replace(",", ""))
    return 0
print(inclusive("PROGRAM TOTALS"), inclusive("brelvane::udpLoop("),
      inclusive("brelvane::SlotPool::workerLoop("),
      calls_of("pthread_mutex_lock"), calls_of("pthread_rwlock_rdlock", "pthread_rwlock_wrlock"))
PY
}

for kind in blocked forwarded; do
  out="$work/callgrind.$kind"
  # Only what the receive loops and the handler workers do is collected: the DNS path, the
  # hand-over and the log queue's push, without the log writer's database work.
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect='brelvane::udpLoop*' --toggle-collect='brelvane::SlotPool::workerLoop*' \
    "$bin/headless_daemon" \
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
  read -r ir loops workers mutex rwlock < <(profileCounts "$dump")
  awk -v k="$kind" -v q="$answered" -v ir="$ir" -v l="$loops" -v w="$workers" \
    -v m="$mutex" -v r="$rwlock" 'BEGIN {
      printf "%-9s %6d answered  instructions/query: %6.0f DNS path (%6.0f receive loops, %6.0f workers);  locks/query: %5.2f mutex, %5.2f read-write\n",
        k, q, ir/q, l/q, w/q, m/q, r/q}'
  if [[ -n "${BRELVANE_COUNTS_KEEP:-}" ]]; then cp "$dump" "$BRELVANE_COUNTS_KEEP/callgrind.$kind"; fi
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
