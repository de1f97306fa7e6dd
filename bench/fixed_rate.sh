# The fixed-rate modes of bench/dns_load.sh ("rate" and "search"): sourced by it once the inputs
# and the fake upstream are ready, with the mode's own arguments in "$@".
#
# The mix, BRELVANE_MIX: "uniform" (the default; 200,000 names, half blocked, each once in turn)
# or "zipf" (50,000 names, half blocked, with Zipf weights, as real traffic). Each run starts
# Brelvane on a new data folder, lets dnsperf send the mix at a fixed rate, and 2 s after dnsperf
# ends compares the queries answered with the rows stored. Rows are counted as the highest row id less the one before the run: ids only
# grow while nothing deletes, and max(id) is read from the end of the table, while COUNT(*) would
# walk millions of rows. A run is lossless when every answered query is stored (a query dnsperf
# gave up on may still have been answered late and stored, so up to that many more rows are fine)
# and the program logged no dropped entries.
#
# Beside Brelvane runs "bare" (bench/bare_sqlite_log.cc): a bare SQLite program that stores the
# same mix at the same rate into the same table, indexes and hourly counts, with nothing else on
# the machine's cores: the floor the log is measured against. Its rows are judged alike: lossless
# when its queue dropped nothing and it had stored everything 2 s after the end.

mix=${BRELVANE_MIX:-uniform}
queries="$work/$mix.queries"
[[ -f $queries ]] || { echo "unknown mix $mix (uniform or zipf)"; exit 2; }
echo "mix: $mix"

fixed_servers=(brelvane bare)
declare -A fixed_program=([brelvane]="$bin/brelvane")
if [[ -n "${BRELVANE_BASELINE:-}" ]]; then
  fixed_servers+=(baseline)
  fixed_program[baseline]=$BRELVANE_BASELINE
fi

max_id() { sqlite3 "$1/brelvane.db" 'SELECT coalesce(max(id), 0) FROM queries'; }

# One run: server name, rate, seconds. Prints one table row and returns 0 when lossless.
fixed_rate_once() {
  if [[ $1 == bare ]]; then
    bare_rate_once "$2" "$3"
    return
  fi
  local name=$1 rate=$2 seconds=$3 port=5320
  local home="$work/fixed-$name-$rate"
  local data
  data=$(prepare_brelvane_home "$home" "$port")
  BRELVANE_PORT=$port XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    "${fixed_program[$name]}" >"$home/brelvane.log" 2>&1 &
  local server=$!
  pids+=("$server")
  "$bin/first_answer" 127.0.0.1 "$port" "$probe" "$(now_ms)" >/dev/null
  sleep 1 # the probe's rows reach the store first
  local before rss_before peak=0 rss
  before=$(max_id "$data")
  rss_before=$(rss_kb "$server")
  dnsperf -s 127.0.0.1 -p "$port" -d "$queries" -c 8 -T 4 -q 500 -l "$seconds" \
    -Q "$rate" >"$home/dnsperf.out" 2>&1 &
  local perf=$!
  while kill -0 "$perf" 2>/dev/null; do
    rss=$(rss_kb "$server")
    ((rss > peak)) && peak=$rss
    sleep 0.5
  done
  wait "$perf" || true
  sleep 2
  local stored answered lost sent_rate
  stored=$(($(max_id "$data") - before))
  rss=$(rss_kb "$server")
  answered=$(awk '/Queries completed:/ {print $3}' "$home/dnsperf.out")
  lost=$(awk '/Queries lost:/ {print $3}' "$home/dnsperf.out")
  sent_rate=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$home/dnsperf.out")
  local dropped verdict=lossless status=0
  dropped=$(grep -c 'dropped' "$home/brelvane.log" || true)
  if ((stored < answered || stored > answered + lost || dropped > 0)); then
    verdict=LOSSY
    status=1
  fi
  printf '%-9s %9s %9s %11s %9s %11s %6s %8.1f %8.1f %8.1f  %s\n' "$name" "$rate" "$sent_rate" \
    "$answered" "$lost" "$stored" "$dropped" "$(awk -v k="$rss_before" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" \
    "$verdict"
  kill "$server"
  wait "$server" 2>/dev/null || true
  rm -rf "$home"
  return "$status"
}

# The bare program at the rate: same table row, its memory left out.
bare_rate_once() {
  local rate=$1 seconds=$2 out offered stored dropped drain cpu verdict=lossless status=0
  rm -f "$work/bare.db"*
  out=$("$bin/bare_sqlite_log" "$work/bare.db" "$queries" "$work/blocklist.txt" "$rate" \
    "$seconds")
  read -r _ offered _ stored _ dropped _ drain _ cpu <<<"$out"
  if ((dropped > 0 || stored < offered)) || awk -v d="$drain" 'BEGIN {exit !(d > 2)}'; then
    verdict=LOSSY
    status=1
  fi
  printf '%-9s %9s %9s %11s %9s %11s %6s %8s %8s %8s  %s (drained in %s s, %s CPU s)\n' bare \
    "$rate" "$rate" "$offered" 0 "$stored" "$dropped" - - - "$verdict" "$drain" "$cpu"
  rm -f "$work/bare.db"*
  return "$status"
}

fixed_header() {
  printf '\n%-9s %9s %9s %11s %9s %11s %6s %8s %8s %8s\n' server rate "sent q/s" answered lost \
    "stored+2s" "drops" "RSS MB" "peak MB" "after MB"
}

if [[ $mode == rate ]]; then
  IFS=, read -r -a rates <<<"${1:?usage: bench/dns_load.sh rate RATE[,RATE...] [seconds]}"
  seconds=${2:-60}
  fixed_header
  for rate in "${rates[@]}"; do
    for s in "${fixed_servers[@]}"; do fixed_rate_once "$s" "$rate" "$seconds" || true; done
  done
else
  seconds=${1:-60}
  declare -A found
  fixed_header
  for s in "${fixed_servers[@]}"; do
    low=${2:-10000} high=${3:-200000}
    # low is taken as lossless until a run says otherwise; bisect until within 5%.
    if ! fixed_rate_once "$s" "$low" "$seconds"; then
      echo "$s: not lossless even at $low q/s"
      continue
    fi
    while ((high - low > low / 20)); do
      mid=$(((low + high) / 2))
      if fixed_rate_once "$s" "$mid" "$seconds"; then low=$mid; else high=$mid; fi
    done
    echo "$s: highest lossless fixed rate found: $low q/s"
    found[$s]=$low
  done
  if [[ -n "${found[brelvane]:-}" && -n "${found[bare]:-}" ]]; then
    awk -v a="${found[brelvane]}" -v b="${found[bare]}" \
      'BEGIN {printf "brelvane / bare, highest lossless rates: %.2fx\n", a / b}'
  fi
fi
