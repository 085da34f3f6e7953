#!/usr/bin/env bash
# The metadata on PostgreSQL against SQLite, in one run on loopback: two
# services over one local object store, one with its SQLite file, one with
# DATABASE_URL on a local PostgreSQL cluster, measured in alternation:
#  1. authenticated GET /api/me (one session lookup);
#  2. GET /api/folders as the administrator (a session lookup and a listing);
#  3. GET /api/folders/{id}/files (lookups, a permission and the store's listing);
#  4. POST /api/login with 32 clients (bcrypt-bound);
# with each service's thread count before and under 300 connections.
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/database.sh [seconds per measurement, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
source bench/lib.sh
rounds=3

start_store
chmod 711 "$work"  # the cluster runs as the postgres user
pg_url=$(bash scripts/pg-local start --dir "$work/pg" | sed 's/^DATABASE_URL=//')
trap 'bash scripts/pg-local stop --dir "$work/pg" >/dev/null 2>&1 || true; cleanup' EXIT

start_service S3_BUCKET=bench-sqlite
sqlite_base=$base sqlite_pid=$svc
# Its working directory is the same; it never touches the SQLite file there.
start_service S3_BUCKET=bench-pg DATABASE_URL="$pg_url"
pg_base=$base pg_pid=$svc

make_folder() { # base cookie -> folder id, with one file in it
  local id
  id=$(curl -fsS -H "Cookie: session=$2" -H 'Content-Type: application/json' -d '{"name":"bench"}' \
    "$1/api/admin/folders" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') || { tail -3 "$work/svc.log" >&2; exit 1; }
  printf 'x' >"$work/one.txt"
  curl -fsS -o /dev/null -H "Cookie: session=$2" -F "file=@$work/one.txt" "$1/api/folders/$id/files/upload" || { tail -3 "$work/svc.log" >&2; exit 1; }
  echo "$id"
}
sqlite_cookie=$(sign_in "$sqlite_base")
pg_cookie=$(sign_in "$pg_base")
sqlite_folder=$(make_folder "$sqlite_base" "$sqlite_cookie")
pg_folder=$(make_folder "$pg_base" "$pg_cookie")

row() { printf '%-36s %12s %10s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# One path on both services in alternation; the PostgreSQL rate over SQLite's.
compare() { # label path-on-sqlite path-on-pg [wrk options for both, cookie added]
  local label=$1 ps=$2 pp=$3
  shift 3
  : >"$work/s" && : >"$work/p"
  for _ in $(seq $rounds); do
    measure "$sqlite_base$ps" -H "Cookie: session=$sqlite_cookie" "$@" >>"$work/s"
    measure "$pg_base$pp" -H "Cookie: session=$pg_cookie" "$@" >>"$work/p"
  done
  local s p
  s=$(cut -d' ' -f1 "$work/s" | median)
  p=$(cut -d' ' -f1 "$work/p" | median)
  row "SQLite     $label" "$s" "$(cut -d' ' -f2 "$work/s" | to_ms | median)ms"
  row "PostgreSQL $label" "$p" "$(cut -d' ' -f2 "$work/p" | to_ms | median)ms"
  echo "  PostgreSQL / SQLite: $(ratio "$p" "$s")"
}

echo "== PostgreSQL vs SQLite: wrk -t2 -c64, ${duration}s x $rounds rounds each, medians, $(nproc) cores," \
  "DATABASE_POOL 4, $(psql --version | awk '{print $1, $3}')"
row "request" "req/s" "p99"
compare "GET /api/me" /api/me /api/me
compare "GET /api/folders" /api/folders /api/folders
compare "GET /api/folders/{id}/files" "/api/folders/$sqlite_folder/files" "/api/folders/$pg_folder/files"

cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"bench-secret"}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo
echo "== POST /api/login, 32 clients"
for target in "SQLite $sqlite_base" "PostgreSQL $pg_base"; do
  set -- $target
  wrk -t1 -c32 -d"${duration}s" -s "$work/login.lua" "$2/api/login" >"$work/login.out" 2>&1
  row "$1 POST /api/login" "$(awk '/^Requests\/sec:/ {print $2}' "$work/login.out")" ""
done

echo
echo "== threads, idle and under GET /api/me with 300 connections"
for target in "SQLite $sqlite_pid $sqlite_base $sqlite_cookie" "PostgreSQL $pg_pid $pg_base $pg_cookie"; do
  set -- $target
  idle=$(threads "$2")
  wrk -t2 -c300 -d"${duration}s" -H "Cookie: session=$4" "$3/api/me" >"$work/many.out" 2>&1 &
  load=$!
  sleep $((duration / 2))
  busy=$(threads "$2")
  wait $load
  echo "  $1: idle $idle, under load $busy, $(awk '/^Requests\/sec:/ {print $2}' "$work/many.out") req/s," \
    "non-2xx: $(awk '/Non-2xx/ {print $NF}' "$work/many.out" | grep . || echo 0)"
done
