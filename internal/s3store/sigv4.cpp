/*
 * Turns a request into its AWS Signature Version 4, either as an Authorization header value or as
 * the query of a presigned URL. Both routes build a canonical request text, whose hash goes with
 * the date and scope into a second text, signed with a key derived from the secret. The store
 * rebuilds the same text from what it receives, so one byte of difference in order, encoding or
 * spacing makes the signature fail. No state is kept between calls.
 */
#include "internal/s3store/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "internal/base/text.h"

namespace stowage::s3store::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "20130524/ru-1/s3/aws4_request"
std::string scope(const Credentials& creds, std::string_view date) {
  // The day alone: "20130524T000000Z" gives "20130524".
  std::string s(date.substr(0, 8));
  s.append("/").append(creds.region).append("/").append(creds.service).append("/aws4_request");
  return s;
}

// The signing key comes from a chain of HMACs over day, region, service and a fixed ending, each
// digest keying the next. The order must match the one in scope(), and `date` must be the full
// amzDate() text, since the text to sign holds it whole.
std::string signature(const Credentials& creds, std::string_view date, std::string_view canonicalRequest) {
  std::string toSign(kAlgorithm);
  toSign.append("\n").append(date).append("\n").append(scope(creds, date)).append("\n");
  toSign.append(hexLower(sha256(canonicalRequest)));
  Digest key = hmac("AWS4" + creds.secretKey, date.substr(0, 8));
  key = hmac(view(key), creds.region);
  key = hmac(view(key), creds.service);
  key = hmac(view(key), "aws4_request");
  return hexLower(hmac(view(key), toSign));
}

// Header values are signed trimmed, with inner runs of spaces as one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading and
      // trailing ones vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string uriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex;
    // unsigned, it gives "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string objectPath(std::string_view bucket, std::string_view key) {
  // A slash in the bucket is encoded, while those in the key stay as separators: "b" and "x y/z"
  // give "/b/x%20y/z".
  std::string path = "/" + uriEncode(bucket, false);
  if (!key.empty()) path.append("/").append(uriEncode(key, true));
  return path;
}

std::string canonicalQuery(const Params& params) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(params.size());
  for (const auto& [k, v] : params) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorting must follow encoding, which can change the order: "a" sorts before "{", but "%7B"
  // before "a". Repeated names stay, ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string amzDate(const Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm parts {};
  gmtime_r(&secs, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &parts);
  return buf;
}

std::string authorization(const Credentials& creds, std::string_view method, std::string_view path,
                          const Params& query, std::vector<Header> headers, std::string_view payloadHash,
                          const Time& when) {
  // Sorts the function's own copy, bytewise, so that both header lists below come out in the same
  // order.
  std::sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.name < b.name; });
  std::string canonicalHeaders, signedHeaders;
  for (const auto& h : headers) {
    canonicalHeaders.append(h.name).append(":").append(canonicalValue(h.value)).append("\n");
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders.append(h.name);
  }
  std::string request(method);
  request.append("\n").append(path).append("\n").append(canonicalQuery(query)).append("\n");
  // Each canonical header already ends its line, so this newline makes the blank line that closes
  // the block.
  request.append(canonicalHeaders).append("\n").append(signedHeaders).append("\n").append(payloadHash);

  const std::string date = amzDate(when);
  std::string out(kAlgorithm);
  out.append(" Credential=").append(creds.accessKey).append("/").append(scope(creds, date));
  out.append(", SignedHeaders=").append(signedHeaders);
  out.append(", Signature=").append(signature(creds, date, request));
  return out;
}

std::string presignedQuery(const Credentials& creds, std::string_view method, std::string_view host,
                           std::string_view path, const Params& extra, int64_t expiresSeconds,
                           const Time& when) {
  const std::string date = amzDate(when);
  Params params = extra;
  params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  // Left plain here, as canonicalQuery encodes the slashes to %2F.
  params.emplace_back("X-Amz-Credential", creds.accessKey + "/" + scope(creds, date));
  params.emplace_back("X-Amz-Date", date);
  params.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  params.emplace_back("X-Amz-SignedHeaders", "host");
  const std::string query = canonicalQuery(params);

  std::string request(method);
  request.append("\n").append(path).append("\n").append(query).append("\n");
  request.append("host:").append(host).append("\n\nhost\n").append(kUnsignedPayload);
  // The signature cannot cover itself, so it is added after signing, outside the sorted order. Its
  // hex digits need no encoding.
  return query + "&X-Amz-Signature=" + signature(creds, date, request);
}

}  // namespace stowage::s3store::sigv4
