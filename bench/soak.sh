#!/usr/bin/env bash
# A soak run of the sanitizer build: bench/soak.py's mixed workload (sign-ins,
# listings, uploads of 1 KiB to 64 MiB, downloads checked byte for byte,
# deletions, administration changes, 1000 idle keep-alive connections) for
# the given minutes against a local object store; then a graceful stop.
# Reports memory, threads and descriptors over time and every sanitizer
# report. Needs scripts/build build-asan -DSTOWAGE_SANITIZE=ON.
#   bench/soak.sh [minutes, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-30}
source bench/lib.sh
bin=$PWD/build-asan/stowage
[[ -x $bin ]] || { echo "build first: scripts/build build-asan -DSTOWAGE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug" >&2; exit 1; }

# Room for the files kept at any time and the deleted ones not yet reclaimed.
start_store S3_LOCAL_MEMSTORE_BYTES=$((4 << 30))
port=$(free_port)
mkdir -p "$work/svc"
(cd "$work/svc" && ASAN_OPTIONS=detect_leaks=1:log_path=$work/sanitizer UBSAN_OPTIONS=print_stacktrace=1:log_path=$work/sanitizer \
  PORT=$port ADMIN_PASSWORD=soak-secret S3_BUCKET=soak exec "$bin" >"$work/svc.log") &
svc=$!
pids+=("$svc")
wait_up "http://127.0.0.1:$port/healthz"

echo "== soak: $minutes min on the sanitizer build, $(nproc) cores"
status=0
python3 bench/soak.py "http://127.0.0.1:$port" "$svc" $((minutes * 60)) soak-secret || status=1
kill -TERM "$svc"
wait "$svc" && echo "stopped with status 0" || { echo "stopped with status $?"; status=1; }
if compgen -G "$work/sanitizer*" >/dev/null; then
  echo "sanitizer reports:"; cat "$work"/sanitizer*; status=1
else
  echo "no sanitizer report"
fi
echo "log lines at ERROR: $(grep -c '"level":"ERROR"' "$work/svc.log" || true)"
grep '"level":"ERROR"' "$work/svc.log" | head -5
exit $status
