#!/usr/bin/env bash
# The sign-in throttle under attack, over loopback with clients bound to many
# 127.x.y.z addresses (the service sees each as a client of its own):
#  1. a burst of 300 wrong passwords at once from one address: how many were
#     checked within 30 s;
#  2. 700 addresses failing against "admin" without pause: the wait of the
#     owner's correct sign-in and of another user's, each from an address of
#     its own, five times each.
# Needs a built tree (scripts/build build).
#   bench/throttle.sh [attacking addresses, default 700]
set -euo pipefail
cd "$(dirname "$0")/.."

attackers=${1:-700}
source bench/lib.sh
start_store
start_service
cookie=$(sign_in "$base")
curl -fsS -o /dev/null -H "Cookie: session=$cookie" -H 'Content-Type: application/json' \
  -d '{"username":"ivan","password":"ivans-secret","role":"user"}' "$base/api/admin/users"

python3 - "$port" "$attackers" "$work/svc.log" <<'PY'
import http.client, json, statistics, sys, threading, time

port, attackers, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def sign_in(source, name, password, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    body = json.dumps({"username": name, "password": password})
    c.request("POST", "/api/login", body, {"Content-Type": "application/json"})
    status = c.getresponse().status
    c.close()
    return status

def checked():  # failed checks logged so far
    with open(log, encoding="utf-8") as f:
        return sum('"msg":"login: неверный логин или пароль"' in line for line in f)

# 1. One address, 300 at once.
before = checked()
start = time.monotonic()
threads = [threading.Thread(target=sign_in, args=("127.1.0.1", "admin", "guess-%d" % i)) for i in range(300)]
for t in threads: t.start()
while time.monotonic() - start < 30 and any(t.is_alive() for t in threads):
    time.sleep(0.5)
print("burst of 300 from one address: %d checked within 30 s" % (checked() - before))
for t in threads: t.join()

# 2. Many addresses failing against one name.
stop = threading.Event()
def attack(i):
    source = "127.2.%d.%d" % (i // 250, i % 250 + 1)
    while not stop.is_set():
        try:
            sign_in(source, "admin", "guess")
        except OSError:
            time.sleep(0.1)
workers = [threading.Thread(target=attack, args=(i,), daemon=True) for i in range(attackers)]
for w in workers: w.start()
# Until every attacking address has failed once: before that, the first
# attempts of fresh addresses queue level with a real user's.
start = time.monotonic()
while True:
    with open(log, encoding="utf-8") as f:
        failed = {line.split('"addr":"', 1)[1].split('"', 1)[0] for line in f if '"addr":"127.2.' in line}
    if len(failed) >= attackers or time.monotonic() - start > 180:
        break
    time.sleep(1)
print("%d of %d addresses failed once within %.0f s" % (len(failed), attackers, time.monotonic() - start))
for who, name, password, source in (("owner", "admin", "bench-secret", "127.3.0.1"),
                                    ("another user", "ivan", "ivans-secret", "127.3.0.2")):
    waits = []
    for i in range(5):
        t0 = time.monotonic()
        status = sign_in(source, name, password)
        waits.append(time.monotonic() - t0)
        assert status == 200, status
    print("%d addresses failing against admin: %s signs in in %.2f s median, %.2f s at most"
          % (attackers, who, statistics.median(waits), max(waits)))
stop.set()
PY
echo "  threads: $(awk '/^Threads:/ {print $2}' "/proc/$svc/status")"
