#!/usr/bin/env bash
# Requests while another process holds the SQLite database locked, as
# stowage-admin does while it writes: GET /healthz (16 clients) and the
# authenticated GET /api/me (a session lookup, 16 clients) at the same time
# for 3 s, once with the file unlocked and once while another process holds
# it locked exclusively all along. /api/me must wait for the lock; /healthz
# needs no database and must not wait with it.
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/locked.sh [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
source bench/lib.sh

start_store
start_service
cookie=$(sign_in "$base")
db=$work/svc/data/stowage.db

# Holds the database locked exclusively for 4 s; returns once it is locked.
hold_lock() {
  rm -f "$work/locked"
  python3 - "$db" "$work/locked" <<'PY' &
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
conn.execute("BEGIN EXCLUSIVE")
open(sys.argv[2], "w").close()
time.sleep(4)
conn.execute("COMMIT")
PY
  locker=$!
  while [[ ! -e $work/locked ]]; do sleep 0.01; done
}

# One round: both loads for 3 s, within the lock when asked.
round() { # locked|unlocked
  [[ $1 == locked ]] && hold_lock
  wrk -t1 -c16 -d3s --timeout 10s --latency "$base/healthz" >"$work/healthz.out" 2>&1 &
  local healthz=$!
  wrk -t1 -c16 -d3s --timeout 10s --latency -H "Cookie: session=$cookie" "$base/api/me" >"$work/me.out" 2>&1
  wait "$healthz"
  [[ $1 == locked ]] && wait "$locker"
  for out in healthz me; do
    echo "$(awk '/^Requests\/sec:/ {print $2}' "$work/$out.out") $(awk '$1 == "99%" {print $2}' "$work/$out.out" | to_ms)" \
      >>"$work/$out.$1"
  done
}

row() { printf '%-30s %12s %12s\n' "$@"; }
row "request" "req/s" "p99"
for state in unlocked locked; do
  : >"$work/healthz.$state" && : >"$work/me.$state"
  for _ in $(seq "$rounds"); do round "$state"; done
  for out in healthz me; do
    rate=$(awk '{print $1}' "$work/$out.$state" | median)
    p99=$(awk '{print $2}' "$work/$out.$state" | median)
    row "/${out/me/api\/me} ($state)" "$rate" "$p99 ms"
  done
done
