#!/usr/bin/env python3
"""A mixed workload against a running service, for a soak run (bench/soak.sh).

Workers sign in and out, list, upload files of 1 KiB to 64 MiB, download them
through the redirect and compare every byte, delete them, and change users,
folders and permissions, while 1000 idle keep-alive connections stay open.
Every 10 s the service's memory, threads and descriptors are sampled. Prints
a report; exits 1 when an answer was a 5xx, a download differed or a
request failed.

  soak.py BASE_URL PID SECONDS ADMIN_PASSWORD
"""
import hashlib
import http.client
import json
import os
import random
import socket
import sys
import threading
import time
import urllib.parse

base, pid, seconds, password = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
host = urllib.parse.urlsplit(base)
ADDR = (host.hostname, host.port)
deadline = time.monotonic() + seconds

lock = threading.Lock()
counts = {}           # "METHOD route status" -> number
problems = []         # what went wrong, in words
files = {}            # name -> (size, sha256) of files answered 201 and not deleted
stored_bytes = [0]


def count(key):
    with lock:
        counts[key] = counts.get(key, 0) + 1


def problem(text):
    with lock:
        if len(problems) < 50:
            problems.append(text)


def request(method, path, body=None, headers=None, cookie=None, conn=None, timeout=120):
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = "session=" + cookie
    c = conn or http.client.HTTPConnection(*ADDR, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, dict(r.getheaders()), data
    finally:
        if conn is None:
            c.close()


def call(route, method, path, **kw):
    """One request; counts its status and notes a 5xx or a failure."""
    try:
        status, headers, data = request(method, path, **kw)
    except Exception as e:  # a refused or cut connection is a finding too
        count(f"{method} {route} error")
        problem(f"{method} {path}: {e!r}")
        return 0, {}, b""
    count(f"{method} {route} {status}")
    if status >= 500:
        problem(f"{method} {path}: {status} {data[:200]!r}")
    return status, headers, data


def sign_in(username, pw):
    status, headers, _ = call("/api/login", "POST", "/api/login",
                              body=json.dumps({"username": username, "password": pw}),
                              headers={"Content-Type": "application/json"})
    if status != 200:
        return None
    cookie = headers.get("Set-Cookie", "")
    return cookie.split("session=", 1)[1].split(";", 1)[0] if "session=" in cookie else None


def content(name, size):
    """Bytes that differ from file to file; cheap to make for 64 MiB."""
    block = hashlib.sha256(name.encode()).digest() * 2048  # 64 KiB
    out = (block * (size // len(block) + 1))[:size]
    return out


def random_size(rng):
    # Mostly small files, now and then a large one: 1 KiB to 64 MiB.
    return int(1024 * (65536 ** (rng.random() ** 3)))


def worker(index, admin_cookie, folder_id):
    rng = random.Random(index)
    files_path = f"/api/folders/{folder_id}/files"
    n = 0
    while time.monotonic() < deadline:
        n += 1
        roll = rng.random()
        with lock:
            names = list(files)
            total = stored_bytes[0]
        if roll < 0.30 and total < (1 << 30):
            name = f"w{index}-{n}.bin"
            size = random_size(rng)
            data = content(name, size)
            boundary = "soak" + hashlib.md5(name.encode()).hexdigest()
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                    f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
            status, _, _ = call("upload", "POST", files_path + "/upload", body=body, cookie=admin_cookie,
                                headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
            if status == 201:
                with lock:
                    files[name] = (size, hashlib.sha256(data).hexdigest())
                    stored_bytes[0] += size
        elif roll < 0.55 and names:
            name = rng.choice(names)
            status, headers, _ = call("download", "GET", files_path + "/download?name=" + urllib.parse.quote(name),
                                      cookie=admin_cookie)
            if status != 302:
                continue
            with lock:
                expected = files.get(name)
            try:
                url = urllib.parse.urlsplit(headers["Location"])
                c = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
                c.request("GET", url.path + "?" + url.query)
                r = c.getresponse()
                got = r.read()
                c.close()
            except Exception as e:
                problem(f"store GET {name}: {e!r}")
                continue
            count(f"GET store {r.status}")
            if r.status == 200 and expected and (len(got), hashlib.sha256(got).hexdigest()) != expected:
                problem(f"download {name}: {len(got)} bytes differ from the {expected[0]} uploaded")
        elif roll < 0.65 and len(names) > 5:
            name = rng.choice(names)
            with lock:
                gone = files.pop(name, None)
                if gone:
                    stored_bytes[0] -= gone[0]
            if gone:
                call("delete", "DELETE", files_path + "?name=" + urllib.parse.quote(name), cookie=admin_cookie)
        elif roll < 0.80:
            call("list", "GET", files_path, cookie=admin_cookie)
            call("/api/folders", "GET", "/api/folders", cookie=admin_cookie)
        elif roll < 0.92:
            cookie = sign_in("admin", password)
            if cookie:
                call("/api/me", "GET", "/api/me", cookie=cookie)
                call("/api/logout", "POST", "/api/logout", cookie=cookie)
        else:
            user = f"u{index}x{n}"
            status, _, data = call("admin users", "POST", "/api/admin/users", cookie=admin_cookie,
                                   body=json.dumps({"username": user, "password": "soak-password", "role": "user"}),
                                   headers={"Content-Type": "application/json"})
            if status != 201:
                continue
            uid = json.loads(data)["id"]
            status, _, data = call("admin folders", "POST", "/api/admin/folders", cookie=admin_cookie,
                                   body=json.dumps({"name": f"f{index}x{n}"}), headers={"Content-Type": "application/json"})
            fid = json.loads(data)["id"] if status == 201 else folder_id
            call("admin permissions", "PUT", f"/api/admin/folders/{fid}/permissions", cookie=admin_cookie,
                 body=json.dumps({"userId": uid, "level": 2}), headers={"Content-Type": "application/json"})
            user_cookie = sign_in(user, "soak-password")
            if user_cookie:
                call("list", "GET", f"/api/folders/{fid}/files", cookie=user_cookie)
            call("admin users", "DELETE", f"/api/admin/users/{uid}", cookie=admin_cookie)
            if fid != folder_id:
                call("admin folders", "DELETE", f"/api/admin/folders/{fid}", cookie=admin_cookie)


def idle_holder(total=1000):
    """Keeps `total` kept-alive connections open: each sends a request now
    and then, well within the service's idle limit, and is replaced when the
    service closes it."""
    conns = []
    while len(conns) < total and time.monotonic() < deadline:
        try:
            conns.append(http.client.HTTPConnection(*ADDR, timeout=30))
            request("GET", "/healthz", conn=conns[-1])
        except Exception as e:
            problem(f"idle connection {len(conns)}: {e!r}")
            conns.pop()
            time.sleep(0.1)
    while time.monotonic() < deadline:
        for i in range(len(conns)):
            if time.monotonic() >= deadline:
                break
            try:
                status, _, _ = request("GET", "/healthz", conn=conns[i])
                count(f"GET idle {status}")
            except Exception:
                count("GET idle reconnect")
                conns[i].close()
                conns[i] = http.client.HTTPConnection(*ADDR, timeout=30)
            time.sleep(30.0 / total)
    for c in conns:
        c.close()


def sample():
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return int(status["VmRSS"].split()[0]) // 1024, int(status["Threads"]), fds


def main():
    admin = sign_in("admin", password)
    if not admin:
        sys.exit("cannot sign in")
    _, _, data = call("admin folders", "POST", "/api/admin/folders", cookie=admin,
                      body=json.dumps({"name": "soak"}), headers={"Content-Type": "application/json"})
    folder_id = json.loads(data)["id"]
    start = time.monotonic()
    threads = [threading.Thread(target=idle_holder, daemon=True)]
    threads += [threading.Thread(target=worker, args=(i, admin, folder_id), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    curve = []
    while time.monotonic() < deadline:
        curve.append((time.monotonic() - start, *sample()))
        time.sleep(min(10, max(0.1, deadline - time.monotonic())))
    for t in threads:
        t.join(timeout=180)
    curve.append((time.monotonic() - start, *sample()))

    print(f"{'minute':>8} {'rss MiB':>8} {'threads':>8} {'fds':>6}")
    marks = sorted({0, min(len(curve) - 1, 6), min(len(curve) - 1, 30)} | set(range(0, len(curve), 18)) | {len(curve) - 1})
    for i in marks:
        t, rss, threads_now, fds = curve[i]
        print(f"{t / 60:8.1f} {rss:8d} {threads_now:8d} {fds:6d}")
    print("answers:")
    for k in sorted(counts):
        print(f"  {k:40s} {counts[k]}")
    with lock:
        print(f"files kept: {len(files)}, {stored_bytes[0] >> 20} MiB")
    if problems:
        print("problems:")
        for p in problems:
            print("  " + p)
        sys.exit(1)
    print("no 5xx, no failed request, every downloaded byte as uploaded")


main()
