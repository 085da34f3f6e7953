#!/usr/bin/env bash
# Upload and listing benchmarks on loopback, in one run, against a local
# object store started for the run:
#  1. a 1 GiB file uploaded through the service (POST .../files/upload) against
#     a direct PUT of the same file to the same store and a direct multipart
#     upload with the service's part size and parallelism, five rounds in
#     alternation: times, the median ratios, and the service's peak resident
#     memory;
#  2. GET /api/me p99, the throughput and the thread count while 8 clients
#     upload 64 MiB files continuously through the service, and the same
#     while they upload straight to the store;
#  3. 1000 clients that start an upload and then send a byte a second:
#     threads and memory;
#  4. 30 uploads of 48 MiB files held open just short of their end (each
#     fits its form's own memory budget): the service's memory;
#  5. GET .../files on a folder of 10 000 objects against the store's own
#     listing of the same prefix (every page, one after another).
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/upload.sh [seconds for the continuous loads, default 10]
# BENCH_ONLY="big eight slow held list" picks sections (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
only=${BENCH_ONLY:-big eight slow held list}
want() { [[ " $only " == *" $1 "* ]]; }
source bench/lib.sh
row() { printf '%-44s %14s\n' "$@"; }

# Room in the in-memory store for the large files of this run: the store
# reclaims replaced and deleted objects only after a minute, and the eight
# uploaders write several GiB in each of their two runs.
start_store S3_LOCAL_MEMSTORE_BYTES=$((8 << 30))
start_service S3_BUCKET=bench
status() { awk -v k="$1:" '$1 == k {print $2 " " $3}' "/proc/$svc/status"; }

# A folder for the files, written straight into the database.
python3 - "$work/svc/data/stowage.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=5)
db.execute("INSERT INTO folders (name, prefix, created_at) VALUES ('bench', 'bench-files', ?)", (int(time.time()),))
db.execute("INSERT INTO folders (name, prefix, created_at) VALUES ('many', 'many-files', ?)", (int(time.time()),))
db.commit()
PY
cookie=$(sign_in "$base")
store="http://$S3_ENDPOINT/bench"

# --- 1 GiB through the service and directly -------------------------------------
# Two anchors of what the store does with the same file on this machine: one
# PUT, and a multipart upload with the service's own part size and number of
# parts in flight (8 MiB, 4; bench/multipart_put.py). Five rounds, each all
# three in turn, so that the machine's drift touches them alike; the medians
# count, and every round is shown.
# BENCH_BIG_GIB=4 sends a 4 GiB file instead (the store needs the room).
if want big; then
gib=${BENCH_BIG_GIB:-1}
head -c $((gib << 30)) /dev/urandom >"$work/big"
echo "== $gib GiB upload, $(nproc) cores"
echo "  service before: rss $(status VmRSS), threads $(status Threads)"
seconds() { local t0 t1; t0=$(date +%s%N); "$@"; t1=$(date +%s%N); awk -v d=$((t1 - t0)) 'BEGIN {printf "%.2f", d / 1e9}'; }
: >"$work/ratios" && : >"$work/mratios"
for round in 1 2 3 4 5; do
  direct=$(seconds s3curl -o /dev/null -T "$work/big" "$store/direct-big")
  s3curl -X DELETE "$store/direct-big"
  multi=$(seconds python3 bench/multipart_put.py "$work/big" bench multi-big $((8 << 20)) 4)
  s3curl -X DELETE "$store/multi-big"
  through=$(seconds curl -fsS -o "$work/up.json" -b "session=$cookie" -F "file=@$work/big;filename=big.bin" \
    "$base/api/folders/1/files/upload")
  s3curl -X DELETE "$store/bench-files/big.bin"
  ratio=$(awk -v a="$through" -v b="$direct" 'BEGIN {printf "%.2f", a / b}')
  mratio=$(awk -v a="$through" -v b="$multi" 'BEGIN {printf "%.2f", a / b}')
  echo "$ratio" >>"$work/ratios" && echo "$mratio" >>"$work/mratios"
  row "round $round: PUT / multipart / service" "${direct} / ${multi} / ${through} s: $ratio x PUT, $mratio x multipart"
done
row "service / PUT, median of 5" "$(median <"$work/ratios")"
row "service / multipart, median of 5" "$(median <"$work/mratios")"
row "service peak resident memory" "$(status VmHWM)"
echo "  answer: $(cat "$work/up.json")"
rm -f "$work/big"
fi

# --- 8 clients uploading 64 MiB continuously -------------------------------------
# The same load is then sent straight to the store, with the service idle but
# for GET /api/me: on a small machine the store, the eight clients and wrk
# share the cores with the service, and that run shows what the machine alone
# does to the p99. Both runs count the uploads finished within the load's
# time, for the throughput.
if want eight; then
echo
echo "== GET /api/me while 8 clients upload 64 MiB files continuously"
eight_mib=64
head -c $((eight_mib << 20)) /dev/urandom >"$work/quarter"
upload_through_service() {
  curl -fsS -o /dev/null -b "session=$cookie" -F "file=@$work/quarter;filename=q$1.bin" \
    "$base/api/folders/1/files/upload" && echo >>"$work/done"
}
upload_to_store() { s3curl -o /dev/null -T "$work/quarter" "$store/q$1.bin" && echo >>"$work/done"; }
# Runs the load for duration + 4 s and wrk over its middle; prints
# "p99 uploads MiB/s".
under_load() {
  local end=$(($(date +%s) + duration + 4)) i p99 count
  : >"$work/done"
  for i in $(seq 8); do
    (while (($(date +%s) < end)); do "$1" "$i" || true; done) &
    pids+=("$!")
  done
  sleep 2
  wrk -t1 -c4 -d"${duration}s" --latency -H "Cookie: session=$cookie" "$base/api/me" >"$work/me.out" 2>&1
  p99=$(awk '$1 == "99%" {print $2}' "$work/me.out")
  wait_uploads
  count=$(wc -l <"$work/done")
  echo "$p99 $count $(awk -v n="$count" -v m="$eight_mib" -v t=$((duration + 4)) 'BEGIN {printf "%.0f", n * m / t}')"
}
wait_uploads() { while pgrep -f "q[0-9]\.bin" >/dev/null; do sleep 0.5; done; }
read -r p99 count rate <<<"$(under_load upload_through_service)"
row "GET /api/me p99, through the service" "$p99"
row "uploads finished, MiB/s" "$count, $rate"
row "service threads" "$(status Threads)"
row "service resident memory" "$(status VmRSS)"
read -r p99s counts rates <<<"$(under_load upload_to_store)"
row "GET /api/me p99, uploads to the store" "$p99s"
row "uploads finished, MiB/s" "$counts, $rates"
row "p99 ratio; throughput ratio" "$(awk -v a="$(to_ms <<<"$p99")" -v b="$(to_ms <<<"$p99s")" -v c="$rate" -v d="$rates" \
  'BEGIN {printf "%.2f; %.2f", a / b, c / d}')"
rm -f "$work/quarter"
fi

# --- 1000 slow uploaders ---------------------------------------------------------------
if want slow; then
echo
echo "== 1000 uploads sending a byte a second"
python3 - "$port" "$cookie" "$((duration + 5))" <<'PY' &
import socket, sys, time
port, cookie, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/folders/1/files/upload HTTP/1.1\r\nHost: b\r\nCookie: session=%s\r\n"
               "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n" % cookie).encode())
    conns.append(s)
end = time.time() + hold
while time.time() < end:
    for s in conns:
        try:
            s.sendall(b"-")
        except OSError:
            pass
    time.sleep(1)
PY
slow=$!
sleep $((duration / 2 + 3))
row "service threads" "$(status Threads)"
row "service resident memory" "$(status VmRSS)"
t0=$(date +%s%N)
curl -fsS -o /dev/null -b "session=$cookie" "$base/api/me"
row "GET /api/me meanwhile" "$(( ($(date +%s%N) - t0) / 1000000 )) ms"
wait $slow || true
fi

# --- 30 held uploads of 48 MiB -----------------------------------------------------------
# Each request may take 15 s in all, so the 1.4 GiB is sent at once and the
# peak resident memory is read (reset first; it also covers the moments when
# the earliest uploads end).
if want held; then
echo
echo "== 30 uploads of 48 MiB held just short of their end"
row "service resident memory before" "$(status VmRSS)"
echo 5 >"/proc/$svc/clear_refs"
python3 - "$port" "$cookie" <<'PY'
import socket, sys, time
port, cookie = int(sys.argv[1]), sys.argv[2]
size, megabyte, conns = 48 << 20, b"x" * (1 << 20), []
t0 = time.time()
for i in range(30):
    head = b'--B\r\nContent-Disposition: form-data; name="file"; filename="held.bin"\r\n\r\n'
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/folders/1/files/upload HTTP/1.1\r\nHost: b\r\nCookie: session=%s\r\n"
               "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: %d\r\n\r\n"
               % (cookie, len(head) + size + 9)).encode() + head)
    for _ in range(size >> 20):
        s.sendall(megabyte)
    conns.append(s)
print("  all sent in %.1f s" % (time.time() - t0))
time.sleep(1)
PY
row "service peak resident memory meanwhile" "$(status VmHWM)"
row "service threads" "$(status Threads)"
fi

# --- listing 10 000 objects ---------------------------------------------------------
if want list; then
echo
echo "== listing a folder of 10 000 objects"
python3 - "$S3_ENDPOINT" <<'PY'
import sys, subprocess, concurrent.futures, os
endpoint = sys.argv[1]
def put(i):
    subprocess.run(["curl", "-fsS", "-o", "/dev/null", "--aws-sigv4", "aws:amz:%s:s3" % os.environ["S3_REGION"],
                    "--user", "%s:%s" % (os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"]),
                    "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-X", "PUT", "--data-binary", "x",
                    "http://%s/bench/many-files/file-%05d.txt" % (endpoint, i)], check=True)
with concurrent.futures.ThreadPoolExecutor(32) as ex:
    list(ex.map(put, range(10000)))
PY
: >"$work/store.ms"; : >"$work/svc.ms"
for _ in 1 2 3 4 5; do
  store_list many-files >>"$work/store.ms"
  curl -fsS -o "$work/list.json" -w '%{time_total}\n' -b "session=$cookie" "$base/api/folders/2/files" |
    awk '{printf "%.0f\n", $1 * 1000}' >>"$work/svc.ms"
done
s_ms=$(median <"$work/store.ms"); v_ms=$(median <"$work/svc.ms")
row "store ListObjectsV2, all pages (median of 5)" "$s_ms ms"
row "GET .../files through the service" "$v_ms ms"
row "service / store" "$(awk -v a="$v_ms" -v b="$s_ms" 'BEGIN {printf "%.2f", a / b}')"
row "files listed" "$(grep -o '"name"' "$work/list.json" | wc -l)"
fi
