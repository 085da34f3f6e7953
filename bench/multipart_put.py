#!/usr/bin/env python3
"""A multipart upload of one file straight to the store, as a client that
does it well would: PARTS parts in flight at once, each thread with its own
kept-alive connection, parts read with pread and sent with a known length.
The settings come from the environment (S3_ENDPOINT, S3_ACCESS_KEY,
S3_SECRET_KEY, S3_REGION), as scripts/s3-local prints them.
  multipart_put.py FILE BUCKET KEY PART_BYTES PARTS
"""
import datetime, hashlib, hmac, http.client, os, queue, re, sys, threading, urllib.parse

path, bucket, key, part_size, in_flight = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
host = os.environ["S3_ENDPOINT"]
access, secret, region = os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"], os.environ["S3_REGION"]


def signed(method, query):
    """The headers of a request signed with SigV4, the payload unsigned."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    canonical_query = "&".join(
        "%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~")) for k, v in sorted(query.items()))
    headers = {"host": host, "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-date": stamp}
    names = ";".join(sorted(headers))
    request = "\n".join([method, "/%s/%s" % (bucket, urllib.parse.quote(key, safe="/-_.~")), canonical_query,
                         "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers)), names, "UNSIGNED-PAYLOAD"])
    scope = "%s/%s/s3/aws4_request" % (day, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(request.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access, scope, names, signature)
    return headers, canonical_query


def call(conn, method, query, body=b""):
    headers, q = signed(method, query)
    conn.request(method, "/%s/%s?%s" % (bucket, urllib.parse.quote(key, safe="/-_.~"), q), body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    if answer.status != 200:
        sys.exit("%s %s: %d %s" % (method, query, answer.status, data[:200]))
    return answer, data


conn = http.client.HTTPConnection(host)
_, created = call(conn, "POST", {"uploads": ""})
upload = re.search(rb"<UploadId>([^<]*)", created).group(1).decode()
size = os.path.getsize(path)
count = max(1, (size + part_size - 1) // part_size)
etags, numbers = {}, queue.Queue()
for n in range(1, count + 1):
    numbers.put(n)
fd = os.open(path, os.O_RDONLY)


def sender():
    c = http.client.HTTPConnection(host)
    while True:
        try:
            n = numbers.get_nowait()
        except queue.Empty:
            return
        data = os.pread(fd, part_size, (n - 1) * part_size)
        answer, _ = call(c, "PUT", {"partNumber": str(n), "uploadId": upload}, data)
        etags[n] = answer.getheader("ETag")


threads = [threading.Thread(target=sender) for _ in range(in_flight)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if len(etags) != count:
    sys.exit("a part failed")
body = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
    "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, etags[n]) for n in range(1, count + 1))
call(conn, "POST", {"uploadId": upload}, body.encode())
