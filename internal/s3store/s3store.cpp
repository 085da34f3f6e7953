/*
 * Implements the S3 client: bucket checks, listing, object and multipart operations, presigned
 * URLs, and the validation of settings and names. Most network methods check their input, build a
 * closure that signs a fresh request through Impl::request, and pass it to Impl::exchange with a
 * rule for repeats; the answer is then turned into a value or an error wrapped with the key.
 * Presigning uses the same bucket and clock but sends nothing. New checks the configuration before
 * an Impl exists, so the methods rely on its endpoint, region, bucket and clock being present.
 */
#include "internal/s3store/s3store.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <openssl/evp.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/s3store/answers.h"
#include "internal/s3store/client_impl.h"

namespace stowage::s3store {

using detail::BodySource;
using detail::HttpRequest;
using detail::HttpResponse;
using detail::Repeat;

Error wrapf(std::string_view what, std::string_view quoted, const Error& cause) {
  std::string msg(what);
  msg.append(" ").append(quote(quoted));
  return Error::wrap(msg, cause);
}

// Describes a range of the body without copying it. For a file body that starts at 1000, offset
// 500 reads from 1500; for a memory body the result points into the caller's bytes, which must
// stay in place until the last attempt has ended. The range is not checked here, so callers run
// checkBody first or pass the body's own size.
BodySource slice(const Body& b, int64_t offset, int64_t size) {
  BodySource s;
  s.size = size;
  if (b.isFile()) {
    s.kind = BodySource::Kind::File;
    s.fd = b.fd();
    s.offset = b.offset() + offset;
  } else {
    s.kind = BodySource::Kind::Memory;
    s.data = b.data() + offset;
  }
  return s;
}

namespace {

// 604800 seconds, the longest life that Signature Version 4 grants a presigned URL.
constexpr int64_t kMaxExpirySeconds = 7 * 24 * 3600;
// Covers all attempts of one abort together, since abortRequest sets it as the request's total.
constexpr std::chrono::seconds kAbortLimit{60};
constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// A memory body must hold exactly `size` bytes; a file body is only checked for a negative size.
// That test comes first so that the cast to size_t below does not turn -1 into a huge number.
Status checkBody(const Body& body, int64_t size) {
  if (size < 0) return fail("negative size " + std::to_string(size));
  if (!body.isFile() && body.memorySize() != static_cast<size_t>(size))
    return fail("the body holds " + std::to_string(body.memorySize()) + " bytes, not " + std::to_string(size));
  return {};
}

}  // namespace

// An empty key makes the request address the bucket itself, as BucketExists does on purpose.
// Without this check, a Delete with an empty key would be a DELETE of the bucket.
Status checkKey(std::string_view key) {
  if (key.empty()) return fail("empty key");
  return {};
}

// The type goes into a header line as it stands, so a CR or LF in it would begin a new header. Tab
// and bytes from 0x80 up pass, and so does an empty type, which the callers replace with a
// default.
Status checkContentType(std::string_view type) {
  for (char ch : type) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("content type " + quote(type) + " holds control characters");
  }
  return {};
}

// ---- Client::Impl --------------------------------------------------------

namespace {

// The Host header for an endpoint: browsers and curl leave the scheme's own
// port out of it.
std::string signedHost(std::string_view endpoint, bool ssl) {
  // The host is part of the signature, so it must equal the Host header that arrives. With TLS
  // "store:443" becomes "store", but "store:80" keeps its port.
  const std::string_view defaultPort = ssl ? ":443" : ":80";
  if (endpoint.ends_with(defaultPort)) endpoint.remove_suffix(defaultPort.size());
  return std::string(endpoint);
}

}  // namespace

// Members are initialized in the order of their declaration, not of this list. endpoint must be
// declared before host, creds before uploadCreds, and opts before retry and transport, because the
// later ones read the earlier. The retry policy holds a pointer to this object's own counter, so
// the object must not move.
Client::Impl::Impl(const config::Config& cfg, Options options, std::string ep, std::string publicEp)
    : scheme(cfg.S3UseSSL ? "https" : "http"),
      endpoint(std::move(ep)),
      host(signedHost(endpoint, cfg.S3UseSSL)),
      bucket(cfg.S3Bucket),
      region(cfg.S3Region),
      creds{cfg.S3AccessKey, cfg.S3SecretKey, cfg.S3Region, "s3"},
      uploadCreds(cfg.S3UploadAccessKey.empty()
                      ? creds
                      : sigv4::Credentials{cfg.S3UploadAccessKey, cfg.S3UploadSecretKey, cfg.S3Region, "s3"}),
      separateUploadKey(!cfg.S3UploadAccessKey.empty()),
      opts(std::move(options)),
      retry{.retries = opts.retries, .base = opts.retryPause, .counter = &retries},
      transport(detail::Limits{.connect = opts.connectTimeout,
                               .lowSpeedBytes = opts.lowSpeedBytes,
                               .lowSpeedTime = opts.lowSpeedTime,
                               .bodyWait = opts.bodyWait}) {
  // Without a public endpoint, presigned URLs use the same scheme, address and host as the
  // client's own requests.
  if (publicEp.empty()) {
    publicScheme = scheme;
    publicEndpoint = endpoint;
    publicHost = host;
  } else {
    publicScheme = cfg.S3PublicUseSSL ? "https" : "http";
    publicEndpoint = std::move(publicEp);
    publicHost = signedHost(publicEndpoint, cfg.S3PublicUseSSL);
  }
}

// Builds and signs one request. It runs again for each attempt, so a repeat carries a new date and
// signature. payloadHash is either the SHA-256 of the body or one of the sigv4 constants, and must
// describe the body that is passed with it.
HttpRequest Client::Impl::request(const Context& ctx, std::string method, std::string_view key,
                                  const sigv4::Params& query, std::vector<sigv4::Header> unsignedHeaders,
                                  BodySource body, std::string_view payloadHash) const {
  // Read once, because the x-amz-date header and the signature must name the same moment.
  const Time now = opts.now();
  const std::string path = sigv4::objectPath(bucket, key);
  // The signed headers, in lower case and sorted by name as Signature Version 4 puts them in its
  // canonical request.
  std::vector<sigv4::Header> headers{{"host", host},
                                     {"x-amz-content-sha256", std::string(payloadHash)},
                                     {"x-amz-date", sigv4::amzDate(now)}};
  HttpRequest r;
  r.headers.push_back("Authorization: " + sigv4::authorization(creds, method, path, query, headers, payloadHash, now));
  for (const auto& h : headers) r.headers.push_back(h.name + ": " + h.value);
  // These follow the signature's own headers and take no part in it, so the store does not verify
  // them against the signature.
  for (const auto& h : unsignedHeaders) r.headers.push_back(h.name + ": " + h.value);
  r.headers.push_back("Expect:");  // no 100-continue round trip before a body
  // The URL carries the query in its canonical encoding, the form that the signature covers.
  const std::string q = sigv4::canonicalQuery(query);
  r.url = scheme + "://" + endpoint + path + (q.empty() ? "" : "?" + q);
  r.method = std::move(method);
  r.body = body;
  r.ctx = ctx;
  return r;
}

// op and key are copied into the Call, so the views need not outlive the start of the exchange.
// `build` is copied too, and whatever it captures by reference must last until the final attempt.
Task<Result<HttpResponse>> Client::Impl::exchange(std::string_view op, std::string_view key, Repeat repeat,
                                                 const std::function<HttpRequest()>& build) {
  return detail::exchange(transport, retry, detail::Call{std::string(op), std::string(key), repeat, build});
}

void Client::Impl::send(std::string op, std::string_view key, Repeat repeat, std::function<HttpRequest()> build,
                        std::function<void(Result<HttpResponse>)> done) {
  detail::send(transport, retry, detail::Call{std::move(op), std::string(key), repeat, std::move(build)},
               std::move(done));
}

// Computes a URL locally, without asking the store. The credentials are a parameter because
// uploads may be signed with a key of their own.
Result<std::string> Client::Impl::presign(const sigv4::Credentials& as, std::string_view method, std::string_view key,
                                          const sigv4::Params& extra, std::chrono::nanoseconds expiry) const {
  if (auto st = checkKey(key); !st) return fail(st.error());
  // The cast drops fractions: 1.9 s becomes 1 and is accepted, 0.9 s becomes 0 and is refused.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry).count();
  if (seconds < 1 || seconds > kMaxExpirySeconds)
    return fail("expiry of " + std::to_string(seconds) + " s is outside 1 second to 7 days");
  const std::string path = sigv4::objectPath(bucket, key);
  // The signature covers publicHost, the Host that a browser sends when it opens this URL. Signing
  // the internal host would make the store refuse the URL wherever the two differ.
  return publicScheme + "://" + publicEndpoint + path + "?" +
         sigv4::presignedQuery(as, method, publicHost, path, extra, seconds, opts.now());
}

HttpRequest Client::Impl::abortRequest(std::string_view key, const std::string& uploadId) const {
  // A new Context, not the upload's, lets the abort go out even when the upload was cancelled,
  // which is when it is needed.
  HttpRequest req = request(Context(), "DELETE", key, sigv4::Params{{std::string("uploadId"), uploadId}}, {}, {},
                            sigv4::kEmptyPayload);
  req.total = kAbortLimit;
  return req;
}

// ---- Client --------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
Client::~Client() = default;

const std::string& Client::bucket() const { return impl_->bucket; }
const std::string& Client::region() const { return impl_->region; }
uint64_t Client::retries() const { return impl_->retries.load(std::memory_order_relaxed); }

// Only a 404 means false. A 403 or any other refusal is an error, so EnsureBucket does not try to
// create a bucket whose state is unknown.
Task<Result<bool>> Client::BucketExists(const Context& ctx) {
  // The parameter is a reference to the caller's object, which may be gone once the coroutine has
  // been suspended. The copy lives in the coroutine's frame and in `build`; the methods below that
  // take a Context do the same.
  Context c = ctx;
  Impl& m = *impl_;
  const std::function<HttpRequest()> build = [&m, c] {
    return m.request(c, "HEAD", "", {}, {}, {}, sigv4::kEmptyPayload);
  };
  // Asked once: at start-up a store that cannot be reached ends the start
  // with one log line, and an operator's check reports what it saw.
  auto head = co_await m.exchange("head bucket", "", Repeat::Never, build);
  if (!head) co_return fail(wrapf("s3store: проверить бакет", m.bucket, head.error()));
  if (success(*head)) co_return true;
  // A HEAD answer has no body to carry the code NoSuchBucket: its 404 says it.
  if (head->status != 404) co_return fail(wrapf("s3store: проверить бакет", m.bucket, answerError(*head)));
  co_return false;
}

// Creates the bucket only after BucketExists has said that it is missing. The PUT goes straight to
// the transport and not through exchange, so it is sent once.
Task<Status> Client::EnsureBucket(const Context& ctx) {
  Context c = ctx;
  Impl& m = *impl_;
  auto exists = co_await BucketExists(c);
  if (!exists) co_return fail(exists.error());
  if (*exists) co_return Status{};

  std::string body;
  // S3 takes a create request without a body to mean us-east-1 and refuses that name as a
  // LocationConstraint; other regions must be named.
  if (m.region != "us-east-1")
    body = "<CreateBucketConfiguration xmlns=\"" + std::string(kS3Namespace) + "\"><LocationConstraint>" +
           escapeMarkup(m.region) + "</LocationConstraint></CreateBucketConfiguration>";
  // src points into `body`, so the string must not change or go out of scope before the answer is
  // in.
  BodySource src = slice(Body::memory(body), 0, static_cast<int64_t>(body.size()));
  auto made = co_await m.transport.perform(m.request(c, "PUT", "", {}, {}, src, sha256Hex(body)));
  if (!made || !success(*made)) {
    Error cause = made ? answerError(*made) : made.error();
    co_return fail(Error::wrap("s3store: создать бакет " + quote(m.bucket) +
                                   " (либо создайте его вручную в панели Selectel)",
                               cause));
  }
  co_return Status{};
}

// Collects all pages before returning; an error on a later page discards what the earlier ones
// gave.
Task<Result<std::vector<Object>>> Client::List(const Context& ctx, std::string prefix) {
  Context c = ctx;
  Impl& m = *impl_;
  // The slash keeps neighbours out: "docs/" matches "docs/a" but not "docs2/a".
  const std::string listPrefix = prefix + "/";
  std::vector<Object> out;
  std::string token;
  for (;;) {
    sigv4::Params query{{std::string("list-type"), std::string("2")}, {std::string("prefix"), listPrefix}};
    // Empty on the first round only. `build` then captures the query by value, so a repeat asks
    // for the same page.
    if (!token.empty()) query.emplace_back("continuation-token", token);
    if (m.opts.listMaxKeys > 0) query.emplace_back("max-keys", std::to_string(m.opts.listMaxKeys));
    const std::function<HttpRequest()> build = [&m, c, query] {
      return m.request(c, "GET", "", query, {}, {}, sigv4::kEmptyPayload);
    };
    auto r = co_await m.exchange("list", listPrefix, Repeat::Always, build);
    // Folds three outcomes into one Result: no answer, an error answer, and a page that may itself
    // fail to parse.
    Result<ListPage> page = !r ? Result<ListPage>(fail(r.error()))
                               : !success(*r) ? Result<ListPage>(fail(answerError(*r))) : parseListPage(*r);
    if (!page) co_return fail(wrapf("s3store: листинг", prefix, page.error()));
    for (auto& o : page->objects) {
      // Keys ending in a slash are the empty markers that S3 tools create for folders, not files.
      // They are dropped before the prefix test.
      if (o.Key.ends_with('/')) continue;
      if (!o.Key.starts_with(listPrefix))
        co_return fail(wrapf("s3store: листинг", prefix,
                             Error::make("the store listed " + quote(o.Key) + " outside the prefix")));
      // The test above ensures that the key is at least as long as the prefix, so substr cannot
      // throw. "docs/a.txt" gives "a.txt", and "docs/x/b" gives "x/b" because no delimiter is
      // asked for.
      o.Name = o.Key.substr(listPrefix.size());
      out.push_back(std::move(o));
    }
    if (!page->truncated) break;
    token = std::move(page->next);
  }
  // Orders names by unsigned byte values, independent of locale.
  std::sort(out.begin(), out.end(),
            [](const Object& a, const Object& b) { return std::string_view(a.Name) < std::string_view(b.Name); });
  co_return out;
}

// Only a 404 answers false; a refusal such as 403 is reported as an error, since it does not tell
// whether the object is there.
Task<Result<bool>> Client::Exists(const Context& ctx, std::string key) {
  Context c = ctx;
  Impl& m = *impl_;
  if (auto st = checkKey(key); !st) co_return fail(wrapf("s3store: stat", key, st.error()));
  const std::function<HttpRequest()> build = [&m, c, key] {
    return m.request(c, "HEAD", key, {}, {}, {}, sigv4::kEmptyPayload);
  };
  auto r = co_await m.exchange("stat", key, Repeat::Always, build);
  if (!r) co_return fail(wrapf("s3store: stat", key, r.error()));
  if (success(*r)) co_return true;
  if (r->status == 404) co_return false;
  co_return fail(wrapf("s3store: stat", key, answerError(*r)));
}

// S3 reports success for a key that does not exist, so a repeat after a lost answer ends well too.
Task<Status> Client::Delete(const Context& ctx, std::string key) {
  Context c = ctx;
  Impl& m = *impl_;
  if (auto st = checkKey(key); !st) co_return fail(wrapf("s3store: удалить", key, st.error()));
  const std::function<HttpRequest()> build = [&m, c, key] {
    return m.request(c, "DELETE", key, {}, {}, {}, sigv4::kEmptyPayload);
  };
  auto r = co_await m.exchange("delete", key, Repeat::Always, build);
  if (!r) co_return fail(wrapf("s3store: удалить", key, r.error()));
  if (!success(*r)) co_return fail(wrapf("s3store: удалить", key, answerError(*r)));
  co_return Status{};
}

Result<std::string> Client::PresignGet(const Context&, std::string_view key, std::string_view fileName,
                                       std::chrono::nanoseconds expiry) const {
  // The disposition is a signed query parameter: the store returns it as a header of the download,
  // and the browser saves the file under fileName. Changing it in the URL breaks the signature.
  auto url = impl_->presign(impl_->creds, "GET", key, {{"response-content-disposition", contentDisposition(fileName)}},
                            expiry);
  if (!url) return fail(wrapf("s3store: presign get", key, url.error()));
  return url;
}

// Signed with uploadCreds, which equal the main credentials when no separate upload key is
// configured.
Result<std::string> Client::PresignPut(const Context&, std::string_view key, std::chrono::nanoseconds expiry) const {
  auto url = impl_->presign(impl_->uploadCreds, "PUT", key, {}, expiry);
  if (!url) return fail(wrapf("s3store: presign put", key, url.error()));
  return url;
}

// Returns the upload id that UploadPart, CompleteMultipartUpload and AbortMultipartUpload need.
// Once it is returned, the caller has to complete or abort the upload, or the store keeps its
// parts.
Task<Result<std::string>> Client::CreateMultipartUpload(const Context& ctx, std::string key, std::string contentType) {
  Context c = ctx;
  Impl& m = *impl_;
  auto fault = [&](const Error& cause) {
    return fail(wrapf("s3store: put", key, Error::wrap("create multipart upload", cause)));
  };
  if (auto st = checkKey(key); !st) co_return fault(st.error());
  if (auto st = checkContentType(contentType); !st) co_return fault(st.error());
  if (contentType.empty()) contentType = "application/octet-stream";
  // A repeat after a lost answer would open a second upload that nobody
  // aborts: only attempts that the store cannot have acted on are repeated.
  const std::function<HttpRequest()> build = [&m, c, key, contentType] {
    // The content type belongs to the finished object and is given here; UploadPart and
    // CompleteMultipartUpload do not pass it on.
    return m.request(c, "POST", key, sigv4::Params{{"uploads", std::string()}},
                     {sigv4::Header{"content-type", contentType}}, {}, sigv4::kEmptyPayload);
  };
  auto r = co_await m.exchange("create multipart upload", key, Repeat::IfNotDone, build);
  if (!r) co_return fault(r.error());
  if (!success(*r)) co_return fault(answerError(*r));
  auto id = parseInitiateAnswer(*r);
  if (!id) co_return fault(id.error());
  co_return id;
}

// Returns the part's ETag, which the caller must keep together with the part number for
// CompleteMultipartUpload. Sending the same number again replaces the part, which is why each
// passing fault may be repeated.
Task<Result<std::string>> Client::UploadPart(const Context& ctx, std::string key, std::string uploadId,
                                             int partNumber, Body body, int64_t size) {
  Context c = ctx;
  Impl& m = *impl_;
  auto fault = [&](const Error& cause) {
    return fail(
        wrapf("s3store: put", key, Error::wrap("upload part " + std::to_string(partNumber), cause)));
  };
  if (auto st = checkBody(body, size); !st) co_return fault(st.error());
  if (partNumber < 1 || partNumber > kMaxParts)
    co_return fault(Error::make("part number outside 1 to " + std::to_string(kMaxParts)));
  sigv4::Params query{{std::string("partNumber"), std::to_string(partNumber)}, {std::string("uploadId"), uploadId}};
  // src is a description of the range, copied into each request, so every attempt starts at the
  // first byte again. With kUnsignedPayload the body need not be read beforehand to compute a
  // hash.
  const std::function<HttpRequest()> build = [&m, c, key, query, src = slice(body, 0, size)] {
    return m.request(c, "PUT", key, query, {}, src, sigv4::kUnsignedPayload);
  };
  const std::string op = "upload part " + std::to_string(partNumber);
  auto answer = co_await m.exchange(op, key, Repeat::Always, build);
  auto etag = partETag(std::move(answer));
  if (!etag) co_return fault(etag.error());
  co_return etag;
}

namespace {

// The ETag that S3 gives an object completed from these parts (in this
// order): the MD5 of the parts' binary MD5s, "-", the number of parts.
// Nothing when a part's ETag is not an MD5 (as with some encryptions).
std::optional<std::string> multipartETag(const std::vector<Part>& parts) {
  // Gathers 16 raw bytes per part. Two parts give 32 bytes, whose MD5 in hex followed by "-2" is
  // the result.
  std::string digests;
  for (const auto& p : parts) {
    std::string_view hex = p.ETag;
    // An ETag usually comes in double quotes, which are not part of the digest.
    if (hex.size() >= 2 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, hex.size() - 2);
    if (hex.size() != 32) return std::nullopt;
    for (size_t i = 0; i < hex.size(); i += 2) {
      unsigned value = 0;
      // Two hex digits make one byte: "a7" gives 10 * 16 + 7 = 167. Any other character ends the
      // calculation without a result.
      for (char ch : hex.substr(i, 2)) {
        const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                      : (ch >= 'a' && ch <= 'f')                 ? ch - 'a' + 10
                      : (ch >= 'A' && ch <= 'F')                 ? ch - 'A' + 10
                                                                 : -1;
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
      }
      digests.push_back(static_cast<char>(value));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. If MD5 is not available, there is no ETag to compare, and
  // completedWith says false.
  if (EVP_Digest(digests.data(), digests.size(), md, &len, EVP_md5(), nullptr) != 1) return std::nullopt;
  return hexLower(std::span<const unsigned char>(md, len)) + "-" + std::to_string(parts.size());
}

// Whether the object under the key is the one these parts make.
Task<bool> completedWith(Client::Impl& m, const Context& ctx, const std::string& key, const std::vector<Part>& parts) {
  // Any doubt counts as no: an ETag that cannot be computed, a failed HEAD or a different ETag
  // returns false, and the caller then reports the original 404.
  const auto want = multipartETag(parts);
  if (!want) co_return false;
  Context c = ctx;
  const std::function<HttpRequest()> build = [&m, c, key] {
    return m.request(c, "HEAD", key, {}, {}, {}, sigv4::kEmptyPayload);
  };
  auto head = co_await m.exchange("stat", key, Repeat::Always, build);
  if (!head || !success(*head)) co_return false;
  // A view into `head`, which stays in the coroutine's frame until the comparison is done.
  std::string_view etag = head->etag;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  co_return equalsIgnoreCaseASCII(etag, *want);
}

}  // namespace

Task<Status> Client::CompleteMultipartUpload(const Context& ctx, std::string key, std::string uploadId,
                                             std::vector<Part> parts) {
  Context c = ctx;
  Impl& m = *impl_;
  auto fault = [&](const Error& cause) {
    return fail(wrapf("s3store: put", key, Error::wrap("complete multipart upload", cause)));
  };
  // S3 requires ascending part numbers in the list. multipartETag later depends on the same order,
  // as it hashes the digests in sequence.
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.Number < b.Number; });
  std::string body = "<CompleteMultipartUpload xmlns=\"" + std::string(kS3Namespace) + "\">";
  for (const auto& p : parts)
    body += "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>" + escapeMarkup(p.ETag) +
            "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  // src points into `body`, so the XML must be complete by now and stay unchanged through all
  // attempts. That also lets one hash serve each of them.
  BodySource src = slice(Body::memory(body), 0, static_cast<int64_t>(body.size()));
  const std::string hash = sha256Hex(body);
  // Completing the same parts again does no harm: either the upload is
  // still open and completes, or an earlier attempt completed it.
  const std::function<HttpRequest()> build = [&m, c, key, uploadId, src, hash] {
    return m.request(c, "POST", key, sigv4::Params{{std::string("uploadId"), uploadId}},
                     {sigv4::Header{"content-type", "application/xml"}}, src, hash);
  };
  auto r = co_await m.exchange("complete multipart upload", key, Repeat::Always, build);
  if (!r) co_return fault(r.error());
  // The upload is gone after a repeat: the answer to an earlier attempt
  // that completed it may have been lost on the way. The object under the
  // key then carries the ETag that exactly these parts give.
  if (r->status == 404 && r->attempts > 1 && detail::errorCode(*r) == "NoSuchUpload") {
    // Example: attempt 1 completes the upload but its connection breaks, then attempt 2 gets
    // NoSuchUpload, and the matching ETag turns that 404 into success. With a single attempt the
    // 404 stands, because no earlier request of this call can have completed the upload. When the
    // ETag differs, the code below reports the 404.
    if (co_await completedWith(m, c, key, parts)) co_return Status{};
  }
  if (!success(*r)) co_return fault(answerError(*r));
  // The store may report a failure in the body of a 200 answer. The ETag of
  // the whole object is not needed (and empty on some stores).
  if (Status s = parseCompleteAnswer(*r); !s) co_return fault(s.error());
  co_return Status{};
}

// Takes no Context, so a cancelled caller can still clean up. The limit set in abortRequest covers
// the repeats as well, because the first request's total becomes the deadline of all attempts.
Task<Status> Client::AbortMultipartUpload(std::string key, std::string uploadId) {
  Impl& m = *impl_;
  const std::function<HttpRequest()> build = [&m, key, uploadId] { return m.abortRequest(key, uploadId); };
  auto r = co_await m.exchange("abort multipart upload", key, Repeat::Always, build);
  // 404: the upload is gone already, which is what was asked.
  if (r && (success(*r) || r->status == 404)) co_return Status{};
  Error cause = r ? answerError(*r) : r.error();
  co_return fail(wrapf("s3store: put", key, Error::wrap("abort multipart upload", cause)));
}

// Stores an object either with one PUT or through Upload, depending on its size. The input is
// checked before the choice, so both ways begin with a valid key, size and content type.
Task<Status> Client::Put(const Context& ctx, std::string key, Body body, int64_t size, std::string contentType) {
  Context c = ctx;
  Impl& m = *impl_;
  auto fault = [&](const Error& cause) { return fail(wrapf("s3store: put", key, cause)); };
  if (auto st = checkKey(key); !st) co_return fault(st.error());
  if (auto st = checkBody(body, size); !st) co_return fault(st.error());
  if (auto st = checkContentType(contentType); !st) co_return fault(st.error());
  if (contentType.empty()) contentType = "application/octet-stream";

  // The threshold itself still goes as one PUT. Since it is not negative, an empty body takes this
  // way too.
  if (size <= m.opts.multipartThreshold) {
    // The body is read from its start again for every attempt.
    const std::function<HttpRequest()> build = [&m, c, key, contentType, src = slice(body, 0, size)] {
      return m.request(c, "PUT", key, {}, {sigv4::Header{"content-type", contentType}}, src, sigv4::kUnsignedPayload);
    };
    auto r = co_await m.exchange("put", key, Repeat::Always, build);
    if (!r) co_return fault(r.error());
    if (!success(*r)) co_return fault(answerError(*r));
    co_return Status{};
  }

  auto upload = co_await Upload::begin(*this, c, key, contentType, body, size);
  // Passed on without `fault`, unlike the errors above.
  if (!upload) co_return fail(upload.error());
  co_return co_await (*upload)->finish(size);
}

// ---- construction ----------------------------------------------------------

namespace {

// The endpoint as written, less a leading "https://", then a leading
// "http://", then one trailing "/".
std::string_view bareEndpoint(std::string_view ep) {
  if (ep.starts_with("https://")) ep.remove_prefix(8);
  if (ep.starts_with("http://")) ep.remove_prefix(7);
  if (ep.ends_with('/')) ep.remove_suffix(1);
  return ep;
}

// host[:port], where host is a name, an IPv4 address or a bracketed IPv6
// address. `what` names the setting in the error.
Status checkEndpoint(std::string_view what, std::string_view ep) {
  // Runs after bareEndpoint, so a slash that is still present belongs to a path or is a second
  // trailing one.
  auto bad = [&](std::string_view why) { return fail(std::string(what) + " " + quote(ep) + " " + std::string(why)); };
  if (ep.empty()) return fail("the " + std::string(what) + " is empty");
  if (ep.find('/') != std::string_view::npos) return bad("has a path after the host");
  std::string_view host = ep;
  std::optional<std::string_view> port;
  auto all = [](std::string_view s, auto pred) {
    // The cast matters: the is... functions of <cctype> are undefined for negative values, which
    // bytes from 0x80 up have where char is signed.
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  // Brackets mark an IPv6 address, whose own colons could not be told from the one before the
  // port. The part between them is the host, and whatever follows must be empty or begin with ":".
  if (ep.front() == '[') {
    const size_t close = ep.find(']');
    if (close == std::string_view::npos) return bad("is not host[:port]");
    host = ep.substr(1, close - 1);
    const std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("is not host[:port]");
      port = rest.substr(1);
    }
    if (host.empty() || !all(host, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
      return bad("is not host[:port]");
  } else {
    // Splits at the first colon. An IPv6 address without brackets thus leaves further colons in
    // the port, where the digit test refuses them.
    if (const size_t colon = ep.find(':'); colon != std::string_view::npos) {
      host = ep.substr(0, colon);
      port = ep.substr(colon + 1);
    }
    if (host.empty() || !all(host, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }))
      return bad("is not host[:port]");
  }
  // A missing port is fine, but "host:" has a port that is present and empty, and is refused. The
  // length limit comes before the parsing, and the range test then refuses 0 and 65536.
  int64_t n = 0;
  if (port && (port->empty() || port->size() > 5 || !all(*port, [](unsigned char c) { return std::isdigit(c); }) ||
               !parseInt64(*port, n) || n < 1 || n > 65535))
    return bad("has an invalid port");
  return {};
}

}  // namespace

// Validates everything before it constructs the client and makes no network call, so an
// unreachable store shows only at the first request.
Result<std::unique_ptr<Client>> New(const config::Config& cfg, Options options) {
  auto refuse = [](const Error& cause) { return fail(Error::wrap("s3store: создать клиент", cause)); };
  const std::string_view ep = bareEndpoint(cfg.S3Endpoint);
  if (auto st = checkEndpoint("endpoint", ep); !st) return refuse(st.error());
  // Empty: presigned URLs use the endpoint above.
  const std::string_view publicEp = bareEndpoint(cfg.S3PublicEndpoint);
  if (!cfg.S3PublicEndpoint.empty())
    if (auto st = checkEndpoint("public endpoint", publicEp); !st) return refuse(st.error());
  if (cfg.S3Region.empty()) return refuse(Error::make("the region is empty"));
  if (cfg.S3Bucket.empty()) return refuse(Error::make("the bucket name is empty"));
  // Each request calls the clock for its signature, and calling an empty std::function throws.
  if (!options.now) return refuse(Error::make("no clock"));
  // A threshold of 0 is allowed and sends every body except an empty one as a multipart upload.
  if (options.partSize < kMinPartSize || options.partsInFlight < 1 || options.multipartThreshold < 0)
    return refuse(Error::make("invalid multipart settings"));
  return std::make_unique<Client>(std::make_unique<Client::Impl>(cfg, std::move(options), std::string(ep),
                                                                std::string(publicEp)));
}

// ---- names -----------------------------------------------------------------

Result<std::string> KeyName(std::string_view prefix, std::string_view name) {
  // Without slashes or dot names the key stays exactly one level below the prefix: "docs" and
  // "a.txt" give "docs/a.txt". List("docs") then returns it under the same name, "a.txt".
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail("s3store: недопустимое имя файла " + quote(name));
  // Counts bytes, not characters: 100 Cyrillic letters of two bytes each reach the limit.
  if (name.size() > 200) return fail("s3store: имя файла длиннее 200 байт");
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    i += decodeRune(name, i, r);
    // Tested on decoded characters because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
    // letters, and a test byte by byte would refuse those names.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return fail("s3store: управляющие символы в имени " + quote(name));
  }
  std::string key(prefix);
  key.append("/").append(name);
  return key;
}

// Gives the name twice: a plain ASCII form for old clients, and the percent-encoded UTF-8 form of
// RFC 5987, which clients prefer when they know it. "й.txt" gives the fallback "-.txt" and the
// extended "%D0%B9.txt".
std::string contentDisposition(std::string_view name) {
  std::string fallback;
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    i += decodeRune(name, i, r);
    // An invalid byte decodes as U+FFFD, outside the range, so it too gives "-".
    bool keep = r >= 0x20 && r <= 0x7F && r != '"' && r != '\\';
    // One "-" stands for each decoded character, not for each byte. Quotes and backslashes are
    // replaced as well, since they have a meaning inside a quoted string.
    fallback.push_back(keep ? static_cast<char>(r) : '-');
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string extended;
  for (char ch : name) {
    // Made unsigned so that the shift below yields an index from 0 to 15; a negative char would
    // reach outside the table.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~$&+:=@").find(ch) != std::string_view::npos;
    if (plain) {
      extended.push_back(ch);
    } else {
      extended.push_back('%');
      // The high half of the byte comes first: 0xD0 becomes "%D0".
      extended.push_back(kHex[c >> 4]);
      extended.push_back(kHex[c & 0xF]);
    }
  }
  return "attachment; filename=" + quote(fallback) + "; filename*=UTF-8''" + extended;
}

}  // namespace stowage::s3store
