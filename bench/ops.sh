#!/usr/bin/env bash
# The cost of the request log and the metrics: two instances of the service on
# one local object store, one with LOG_REQUESTS and METRICS_ADDR off, one with
# both on (its log to a file, its metrics scraped every second as Prometheus
# would), measured in alternation on GET /healthz and authenticated
# GET /api/me; also the old binary given in OLD_BIN (both off) against this
# one, to see that nothing fell back with both off.
#   bench/ops.sh [seconds per measurement, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
source bench/lib.sh
start_store

# start NAME BINARY [VAR=value...]: a service in $work/NAME; sets its port
start() {
  local name=$1 binary=$2
  shift 2
  local p
  p=$(free_port)
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec env PORT="$p" ADMIN_PASSWORD=bench-secret S3_BUCKET="bench-$name" "$@" \
    "$binary" >"$work/$name.log") &
  pids+=("$!")
  wait_up "http://127.0.0.1:$p/healthz"
  port=$p
}
cookie_of() { sign_in "http://127.0.0.1:$1"; }

start off "$bin"
off=$port
metrics_port=$(free_port)
start on "$bin" LOG_REQUESTS=true METRICS_ADDR="127.0.0.1:$metrics_port"
on=$port
# A scraper, as a Prometheus server would poll.
(while sleep 1; do curl -fsS -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true; done) &
pids+=("$!")

row() { printf '%-40s %12s %10s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
rounds=3
compare() { # labelA urlA optsA labelB urlB optsB
  : >"$work/a" && : >"$work/b"
  for _ in $(seq $rounds); do
    measure "$2" $3 >>"$work/a"
    measure "$5" $6 >>"$work/b"
  done
  a_rps=$(cut -d' ' -f1 "$work/a" | median)
  b_rps=$(cut -d' ' -f1 "$work/b" | median)
  row "$1" "$a_rps" "$(cut -d' ' -f2 "$work/a" | to_ms | median)ms"
  row "$4" "$b_rps" "$(cut -d' ' -f2 "$work/b" | to_ms | median)ms"
  echo "  on/off: $(ratio "$b_rps" "$a_rps")"
}

echo "== request log + metrics off vs on: wrk -t2 -c64, ${duration}s x $rounds rounds each, medians, $(nproc) cores"
row "request" "req/s" "p99"
compare "off GET /healthz" "http://127.0.0.1:$off/healthz" "" "on  GET /healthz" "http://127.0.0.1:$on/healthz" ""
c_off=$(cookie_of "$off")
c_on=$(cookie_of "$on")
compare "off GET /api/me" "http://127.0.0.1:$off/api/me" "-H Cookie:session=$c_off" \
  "on  GET /api/me" "http://127.0.0.1:$on/api/me" "-H Cookie:session=$c_on"
echo "  request lines written by the instance with the log on: $(grep -c '"msg":"request"' "$work/on.log")"

if [[ -n ${OLD_BIN:-} ]]; then
  start old "$OLD_BIN"
  old=$port
  echo
  echo "== $OLD_BIN vs this build, both with everything off"
  compare "old GET /healthz" "http://127.0.0.1:$old/healthz" "" "new GET /healthz" "http://127.0.0.1:$off/healthz" ""
  c_old=$(cookie_of "$old")
  compare "old GET /api/me" "http://127.0.0.1:$old/api/me" "-H Cookie:session=$c_old" \
    "new GET /api/me" "http://127.0.0.1:$off/api/me" "-H Cookie:session=$c_off"
fi
