#!/usr/bin/env bash
# Load benchmark on loopback, in one run:
#  1. GET /healthz and GET /assets/<script> against the service and against
#     nginx serving the same bytes (requests/s, p99 latency, ratio);
#  2. 10 000 idle keep-alive connections: the service's threads and memory;
#  3. authenticated GET /api/me against GET /healthz;
#  4. p99 of GET /api/me while 32 clients sign in continuously;
#  5. GET /healthz and GET /api/me during 2000 held sign-in bodies plus 2000
#     slowloris connections, and during 2000 parallel sign-ins, with the
#     service's thread count under each load.
# Needs a built tree (scripts/build build) and the packages of scripts/bootstrap.
#   bench/http.sh [seconds per measurement, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
source bench/lib.sh
chmod 755 "$work"  # nginx workers read it as an unprivileged user

# --- the service, over a local object store ------------------------------------
start_store
start_service
script_path=$(curl -fsS "$base/" | grep -o '/assets/index-[^"]*\.js')

# --- nginx with the same bytes ----------------------------------------------
nport=$(free_port)
mkdir -p "$work/nginx/root/assets"
curl -fsS "$base/healthz" >"$work/nginx/root/healthz"
curl -fsS "$base$script_path" >"$work/nginx/root$script_path"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  types { text/javascript js; }
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/root;
    location = /healthz { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" &
pids+=("$!")
wait_up "http://127.0.0.1:$nport/healthz"


row() { printf '%-34s %12s %10s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The machine is shared and noisy: two targets are measured in alternation,
# $rounds times each, and each reports its median requests/s and p99.
rounds=3
compare() { # labelA urlA labelB urlB [wrk options for both...]
  local la=$1 ua=$2 lb=$3 ub=$4
  shift 4
  : >"$work/a" && : >"$work/b"
  for _ in $(seq $rounds); do
    measure "$ua" "$@" >>"$work/a"
    measure "$ub" "$@" >>"$work/b"
  done
  a_rps=$(cut -d' ' -f1 "$work/a" | median)
  b_rps=$(cut -d' ' -f1 "$work/b" | median)
  row "$la" "$a_rps" "$(cut -d' ' -f2 "$work/a" | to_ms | median)ms"
  row "$lb" "$b_rps" "$(cut -d' ' -f2 "$work/b" | to_ms | median)ms"
  echo "  ratio: $(ratio "$a_rps" "$b_rps")"
}

echo "== stowage vs nginx: wrk -t2 -c64, ${duration}s x $rounds rounds each, medians, $(nproc) cores"
row "request" "req/s" "p99"
compare "stowage GET /healthz" "$base/healthz" "nginx   GET /healthz" "http://127.0.0.1:$nport/healthz"
compare "stowage GET /assets/<script>" "$base$script_path" "nginx   GET /assets/<script>" "http://127.0.0.1:$nport$script_path"

# --- idle keep-alive connections --------------------------------------------------
echo
echo "== 10000 idle keep-alive connections"
threads() { awk '/^Threads:/ {print $2}' "/proc/$svc/status"; }
rss() { awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$svc/status"; }
echo "  before: threads $(threads), rss $(rss)"
python3 - "$port" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while not data.endswith(b'{"status":"ok"}\n'):
        data += s.recv(4096)
sys.stdout.write("  10000 connections answered once and held open\n"); sys.stdout.flush()
time.sleep(6)
PY
holder=$!
sleep 4
echo "  holding: threads $(threads), rss $(rss)"
t0=$(date +%s%N)
curl -fsS -o /dev/null "$base/healthz"
echo "  a new request meanwhile: $(( ($(date +%s%N) - t0) / 1000000 )) ms"
wait $holder
sleep 1
echo "  after: threads $(threads), rss $(rss)"
echo

# --- sign-in and authenticated requests ----------------------------------------
cookie=$(sign_in "$base")
echo
echo "== authenticated GET /api/me vs GET /healthz"
compare "GET /api/me" "$base/api/me" "GET /healthz" "$base/healthz" -H "Cookie: session=$cookie"
# The same trip through a handler thread without the database: an /api/ path
# that no route takes answers the entry page.
compare "GET /api/me" "$base/api/me" "GET /api/nothing-here" "$base/api/nothing-here" -H "Cookie: session=$cookie"

cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"bench-secret"}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo
echo "== GET /api/me while 32 clients sign in continuously"
wrk -t1 -c32 -d"$((duration + 2))s" -s "$work/login.lua" "$base/api/login" >"$work/login.out" 2>&1 &
loginwrk=$!
sleep 1
wrk -t1 -c4 -d"${duration}s" --latency -H "Cookie: session=$cookie" "$base/api/me" >"$work/me.out" 2>&1
wait $loginwrk
row "GET /api/me during sign-ins" "$(awk '/^Requests\/sec:/ {print $2}' "$work/me.out")" \
  "$(awk '$1 == "99%" {print $2}' "$work/me.out")"
row "POST /api/login (32 clients)" "$(awk '/^Requests\/sec:/ {print $2}' "$work/login.out")" \
  "$(awk '$1 == "99%" {print $2}' "$work/login.out")"


# --- slow and silent clients ---------------------------------------------------
p99_of() { # url [wrk options...] -> p99 of a light probe (wrk -c4)
  local url=$1
  shift
  wrk -t1 -c4 -d"${duration}s" --latency "$@" "$url" >"$work/probe.out" 2>&1
  awk '$1 == "99%" {print $2}' "$work/probe.out"
}
echo
echo "== 2000 held sign-in bodies + 2000 slowloris connections"
python3 - "$port" "$((duration * 2 + 8))" <<'PY' &
import socket, sys, time
port, hold = int(sys.argv[1]), int(sys.argv[2])
held, slow = [], []
for i in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: b\r\nContent-Length: 10\r\n\r\n")
    held.append(s)
for i in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: b\r\n")
    slow.append(s)
end = time.time() + hold
while time.time() < end:  # a header line every few seconds, never the end
    for s in slow:
        try:
            s.sendall(b"X-a: b\r\n")
        except OSError:
            pass
    time.sleep(3)
PY
attackers=$!
sleep 3
row "GET /healthz p99" "$(p99_of "$base/healthz")" ""
row "GET /api/me p99" "$(p99_of "$base/api/me" -H "Cookie: session=$cookie")" ""
echo "  threads: $(threads)"
kill $attackers 2>/dev/null || true
wait $attackers 2>/dev/null || true

echo
echo "== 2000 parallel sign-ins"
wrk -t2 -c2000 -d"$((duration * 2 + 4))s" -s "$work/login.lua" "$base/api/login" >"$work/burst.out" 2>&1 &
burst=$!
sleep 2
row "GET /healthz p99" "$(p99_of "$base/healthz")" ""
row "GET /api/me p99" "$(p99_of "$base/api/me" -H "Cookie: session=$cookie")" ""
echo "  threads: $(threads)"
wait $burst
row "POST /api/login (2000 clients)" "$(awk '/^Requests\/sec:/ {print $2}' "$work/burst.out")" ""
# What bcrypt allows: its threads (cores - 1) over the time of one sign-in
# on the idle service.
for _ in 1 2 3 4 5; do
  curl -fsS -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-secret"}' "$base/api/login"
done | median >"$work/one-login"
echo "  one sign-in alone: $(awk '{printf "%.1f", $1 * 1000}' "$work/one-login") ms; bcrypt limit:" \
  "$(awk -v n="$(nproc)" '{m = n - 1; if (m < 1) m = 1; printf "%.1f", m / $1}' "$work/one-login") sign-ins/s"
