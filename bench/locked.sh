#!/usr/bin/env bash
# Requests while another process holds the SQLite database locked, as
# stowage-admin does while it writes: GET /healthz and the authenticated
# GET /api/me (a session lookup), 64 clients each, for 3 s with the file
# unlocked and for the 3 s another process holds it locked exclusively.
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/locked.sh [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
duration=3
source bench/lib.sh

start_store
start_service
cookie=$(sign_in "$base")
db=$work/svc/data/stowage.db

# Holds the database locked exclusively for $duration seconds from now.
hold_lock() {
  python3 - "$db" "$duration" <<'PY' &
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
conn.execute("BEGIN EXCLUSIVE")
time.sleep(float(sys.argv[2]))
conn.execute("COMMIT")
PY
  locker=$!
  sleep 0.2  # the lock is taken before the load starts
}

row() { printf '%-30s %12s %10s\n' "$@"; }
row "request" "req/s" "p99"
for path in /healthz /api/me; do
  for state in unlocked locked; do
    : >"$work/runs"
    for _ in $(seq "$rounds"); do
      [[ $state == locked ]] && hold_lock
      measure "$base$path" -H "Cookie: session=$cookie" >>"$work/runs"
      [[ $state == locked ]] && wait "$locker"
    done
    rate=$(awk '{print $1}' "$work/runs" | median)
    p99=$(awk '{print $2}' "$work/runs" | to_ms | median)
    row "$path ($state)" "$rate" "${p99} ms"
  done
done
