// Presigns URLs with the AWS JavaScript signer for the object-store client's
// tests. Reads a JSON array of cases on standard input and prints one URL per
// case and line:
//   { method, secure, host, region, accessKey, secretKey, bucket, key,
//     disposition (optional), expires (seconds), date (Unix seconds) }
// The URL lists the query parameters sorted by name, X-Amz-Signature last.
import { SignatureV4 } from "@smithy/signature-v4";
import { HttpRequest } from "@smithy/protocol-http";
import { Sha256 } from "@aws-crypto/sha256-js";

// RFC 3986: everything but the unreserved characters as %XX, upper case.
const escape = (s) =>
  encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

const input = await new Promise((resolve, reject) => {
  let text = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => (text += chunk));
  process.stdin.on("end", () => resolve(text));
  process.stdin.on("error", reject);
});

for (const c of JSON.parse(input)) {
  const signer = new SignatureV4({
    service: "s3",
    region: c.region,
    credentials: { accessKeyId: c.accessKey, secretAccessKey: c.secretKey },
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const path = "/" + [c.bucket, ...c.key.split("/")].map(escape).join("/");
  const query = {};
  if (c.disposition !== undefined) query["response-content-disposition"] = c.disposition;
  const request = new HttpRequest({
    method: c.method,
    protocol: c.secure ? "https:" : "http:",
    hostname: c.host,
    path,
    query,
    headers: { host: c.host, "x-amz-content-sha256": "UNSIGNED-PAYLOAD" },
  });
  const signed = await signer.presign(request, {
    signingDate: new Date(c.date * 1000),
    expiresIn: c.expires,
    unhoistableHeaders: new Set(["x-amz-content-sha256"]),
    unsignableHeaders: new Set(["x-amz-content-sha256"]),
  });
  const names = Object.keys(signed.query).filter((n) => n !== "X-Amz-Signature").sort();
  const pairs = names.map((n) => `${escape(n)}=${escape(signed.query[n])}`);
  pairs.push(`X-Amz-Signature=${signed.query["X-Amz-Signature"]}`);
  console.log(`${c.secure ? "https" : "http"}://${c.host}${path}?${pairs.join("&")}`);
}
