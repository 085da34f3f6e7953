#!/usr/bin/env bash
# Listing benchmark against an object store whose frontend runs at its
# defaults (RGW's beast with Nagle's algorithm on, as operators run it;
# scripts/s3-local --stock-frontend), in one run:
#  1. GET .../files on a folder of 20 objects through the service, repeated on
#     one kept-alive connection: the median and the slowest;
#  2. GET .../files on a folder of 10 000 objects through the service against
#     the store's own paginated listing of the same prefix, each page on a
#     fresh connection (one curl per page, timed by curl itself), alternating,
#     the medians compared.
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/list.sh [rounds, default 5]
# BENCH_FRONTEND=tuned runs the same against the store as scripts/s3-local
# starts it for the service (tcp_nodelay=1).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
source bench/lib.sh
row() { printf '%-52s %14s\n' "$@"; }

if [[ ${BENCH_FRONTEND:-stock} == tuned ]]; then start_store; else start_store --stock-frontend; fi
echo "== store frontend: $(grep '^rgw frontends' "$work/s3/ceph.conf" | cut -d= -f2- | sed 's/^ //')"
start_service S3_BUCKET=bench
python3 - "$work/svc/data/stowage.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=5)
for name in ("few", "many"):
    db.execute("INSERT INTO folders (name, prefix, created_at) VALUES (?, ?, ?)", (name, name + "-files", int(time.time())))
db.commit()
PY
cookie=$(sign_in "$base")
store="http://$S3_ENDPOINT/bench"

# Objects of one byte, put by 8 threads over kept-alive connections (signed
# here: a curl per object takes minutes for 10 000 on a busy machine).
fill() {
  python3 - "$S3_ENDPOINT" "$1" "$2" <<'PY'
import concurrent.futures, datetime, hashlib, hmac, http.client, os, sys
endpoint, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
key, secret, region = os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"], os.environ["S3_REGION"]
def sign(k, msg): return hmac.new(k, msg.encode(), hashlib.sha256).digest()
def put(conn, path):
    now = datetime.datetime.now(datetime.timezone.utc)
    amz, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(b"x").hexdigest()
    headers = {"host": endpoint, "x-amz-content-sha256": payload, "x-amz-date": amz}
    names = ";".join(sorted(headers))
    canonical = "\n".join(["PUT", path, "", *("%s:%s" % (h, headers[h]) for h in sorted(headers)), "", names, payload])
    scope = "%s/%s/s3/aws4_request" % (day, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = sign(sign(sign(sign(("AWS4" + secret).encode(), day), region), "s3"), "aws4_request")
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        key, scope, names, hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest())
    conn.request("PUT", path, body=b"x", headers=headers)
    r = conn.getresponse()
    r.read()
    if r.status != 200: sys.exit("PUT %s: %d" % (path, r.status))
def worker(w):
    conn = http.client.HTTPConnection(endpoint)
    for i in range(w, count, 8): put(conn, "/bench/%s/file-%05d.txt" % (prefix, i))
with concurrent.futures.ThreadPoolExecutor(8) as ex:
    list(ex.map(worker, range(8)))
PY
}
fill few-files 20
fill many-files 10000

# --- a folder of 20 objects ----------------------------------------------------------
echo
echo "== GET .../files on a folder of 20 objects, 100 times on one connection"
urls=()
for _ in $(seq 100); do urls+=(-o /dev/null "$base/api/folders/1/files"); done
curl -fsS -b "session=$cookie" -w '%{time_total}\n' "${urls[@]}" |
  awk '{printf "%.2f\n", $1 * 1000}' >"$work/few.ms"
row "median" "$(median <"$work/few.ms") ms"
row "slowest" "$(sort -g "$work/few.ms" | tail -1) ms"
row "the store's own listing of it (fresh connection)" \
  "$(s3curl -o /dev/null -w '%{time_total}' "$store?list-type=2&prefix=few-files%2F" | awk '{printf "%.2f", $1 * 1000}') ms"

# --- a folder of 10 000 objects ------------------------------------------------------
echo
echo "== a folder of 10 000 objects, $rounds rounds"
: >"$work/store.ms"; : >"$work/svc.ms"
for _ in $(seq "$rounds"); do
  store_list many-files >>"$work/store.ms"
  curl -fsS -o "$work/list.json" -w '%{time_total}\n' -b "session=$cookie" "$base/api/folders/2/files" |
    awk '{printf "%.0f\n", $1 * 1000}' >>"$work/svc.ms"
done
s_ms=$(median <"$work/store.ms"); v_ms=$(median <"$work/svc.ms")
row "store ListObjectsV2, all pages, fresh connections" "$s_ms ms ($(paste -sd' ' "$work/store.ms"))"
row "GET .../files through the service" "$v_ms ms ($(paste -sd' ' "$work/svc.ms"))"
row "service / store" "$(awk -v a="$v_ms" -v b="$s_ms" 'BEGIN {printf "%.2f", a / b}')"
row "files listed" "$(grep -o '"name"' "$work/list.json" | wc -l)"
