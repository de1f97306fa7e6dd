# Shared pieces of the DNS load scripts: sourced, not run. Expects $bin (the release build folder)
# and $work (a scratch folder) to be set, and runs inside a private network namespace.

source "$(dirname "${BASH_SOURCE[0]}")/started.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}

now_ms() { date +%s%3N; }

# brelvane is the desktop application: keep its single-instance lock in the scratch folder (so a
# Brelvane the user runs is left alone), serve its interface headless, and leave protection and
# start at login to the seeded settings.
mkdir -p "$work/run"
export XDG_RUNTIME_DIR="$work/run" BRELVANE_KIT=web BRELVANE_NO_AUTOSETUP=1
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# The fake upstream every server forwards to, on 127.0.0.53:53.
start_fast_upstream() {
  "$bin/fast_upstream" 127.0.0.53 53 "$(nproc)" &
  pids+=($!)
  sleep 0.3
}

# A Brelvane data folder under $1 holding the load list (id 1000), with protection and
# encrypted lookups off and the fake upstream as the only resolver. Prints the folder.
prepare_brelvane_home() {
  local home=$1 port=$2
  local data="$home/app.brelvane.desktop"
  # Each data folder has its own runtime folder, so two Brelvanes side by side each hold their
  # own single-instance lock rather than one handing its launch to the other.
  mkdir -p "$home/run"
  # A first start creates and seeds the database; stop it once it is there.
  BRELVANE_PORT=$port XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home/run" "$bin/brelvane" \
    >/dev/null 2>&1 &
  local p=$!
  for _ in $(seq 100); do [[ -f "$data/brelvane.db" ]] && break; sleep 0.1; done
  sleep 0.5
  kill "$p"
  wait "$p" 2>/dev/null || true
  sqlite3 "$data/brelvane.db" <<SQL
UPDATE lists SET enabled=0;
INSERT OR REPLACE INTO lists(id,name,url,enabled,domains,updated_at,category)
  VALUES(1000,'Load test','http://127.0.0.1/load.txt',1,100000,strftime('%s','now')*1000,'ads');
INSERT OR REPLACE INTO settings(key,value) VALUES('protect','0'),('encrypted_dns','0'),
  ('upstreams','127.0.0.53');
SQL
  cp "$work/blocklist.txt" "$data/lists/1000.txt"
  echo "$data"
}
