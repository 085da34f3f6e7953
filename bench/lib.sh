# Shared by the benchmarks (sourced from the repository root): the built
# service, a work directory that goes at the end with every process started
# for the run, a local object store, free ports, medians.

# STOWAGE_BIN measures another build (one built beside this tree) with the same script.
bin=${STOWAGE_BIN:-$PWD/build/stowage}
[[ -x $bin ]] || { echo "build first: scripts/build build" >&2; exit 1; }
work=$(mktemp -d /tmp/stowage-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash scripts/s3-local stop --dir "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # thousands of connections need as many descriptors on each side

free_port() { bash scripts/free-port; }
wait_up() { for _ in $(seq 200); do curl -fsS -o /dev/null "$1" 2>/dev/null && return; sleep 0.05; done; echo "not up: $1" >&2; exit 1; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# wrk -t2 -c64 for $duration seconds: prints "req/s p99" (wrk prints
# "Requests/sec: N" and, with --latency, a "99%  X" line).
measure() { # url [wrk options...] -> "req/s p99"
  local url=$1
  shift
  wrk -t2 -c64 -d"${duration}s" --latency "$@" "$url" >"$work/wrk.out" 2>&1
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") $(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
}
# wrk writes latencies as 850.00us, 4.61ms or 1.02s: in ms.
to_ms() { awk '{ v = $1 + 0; if ($1 ~ /us$/) v /= 1000; else if ($1 ~ /[^m]s$/) v *= 1000; printf "%.2f\n", v }'; }

# Starts the local object store and exports its S3_* settings; arguments are
# extra environment for scripts/s3-local (VAR=value ...) and its options
# (--stock-frontend).
start_store() {
  local settings arg vars=() options=()
  for arg; do
    if [[ $arg == --* ]]; then options+=("$arg"); else vars+=("$arg"); fi
  done
  settings=$(env "${vars[@]}" bash scripts/s3-local start --dir "$work/s3" "${options[@]}")
  set -a
  eval "$settings"
  set +a
}

# The service on a free port with a fresh database in $work/svc, its log in
# $work/svc.log, as the first administrator "admin" / "bench-secret";
# VAR=value arguments add settings. Sets port, svc (its pid) and base.
start_service() {
  port=$(free_port)
  mkdir -p "$work/svc"
  (cd "$work/svc" && PORT=$port ADMIN_PASSWORD=bench-secret exec env "$@" "$bin" >"$work/svc.log") &
  svc=$!
  pids+=("$svc")
  base=http://127.0.0.1:$port
  wait_up "$base/healthz"
}

# Signs in as the service's administrator; prints the session cookie's value.
sign_in() { # base
  curl -fsS -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-secret"}' "$1/api/login" | awk -F'[=;]' '/^Set-Cookie: session=/ {print $2}'
}

# curl signed as the store's one user (needs the S3_* settings of start_store).
s3curl() {
  curl -fsS --aws-sigv4 "aws:amz:$S3_REGION:s3" --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}

# The store's own listing of PREFIX/ in the bucket at $store: every page of
# ListObjectsV2, as the service asks, each a curl of its own (pages land in
# $work/page.xml); prints the sum of curl's own times in ms, process start-up
# left out.
store_list() {
  local prefix=$1 token="" query total=0 t
  while :; do
    # curl signs the query as written: parameters in sorted order.
    query="list-type=2&prefix=$prefix%2F"
    [[ -n $token ]] && query="continuation-token=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$token")&$query"
    t=$(s3curl -o "$work/page.xml" -w '%{time_total}' "$store?$query")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN {print a + b * 1000}')
    grep -q '<IsTruncated>true' "$work/page.xml" || break
    token=$(grep -o '<NextContinuationToken>[^<]*' "$work/page.xml" | sed 's/<NextContinuationToken>//')
  done
  printf '%.0f\n' "$total"
}
