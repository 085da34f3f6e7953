// The key that signs presigned upload addresses, tried at start-up the way
// its addresses are used: a wrong key shows itself then, with one line,
// rather than at somebody's first upload.
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/s3store/answers.h"
#include "internal/s3store/client_impl.h"

namespace stowage::s3store {

using detail::BodySource;
using detail::HttpRequest;
using detail::Repeat;

namespace {

// Probes live at the bucket's top, outside every folder: a folder's files are
// under "<prefix>/", and a prefix never starts with a dot.
constexpr std::string_view kProbeKey = ".stowage-upload-key-check-";
constexpr std::string_view kProbeBody = "stowage: upload key check\n";
constexpr std::chrono::seconds kProbeExpiry{60};
// The copy source's first slash as written plainly and percent-encoded: some
// stores' policies miss the second.
constexpr std::string_view kCopySourceStarts[] = {"/", "%2F"};

// A request to the store's own endpoint shaped like a client's use of an
// upload address: signed in the query with the upload key, any further
// header unsigned.
HttpRequest presignedRequest(const Client::Impl& m, const Context& ctx, std::string_view key,
                             std::vector<std::string> unsignedHeaders, BodySource body) {
  const std::string path = sigv4::objectPath(m.bucket, key);
  HttpRequest r;
  r.method = "PUT";
  r.url = m.scheme + "://" + m.endpoint + path + "?" +
          sigv4::presignedQuery(m.uploadCreds, "PUT", m.host, path, {}, kProbeExpiry.count(), m.opts.now());
  r.headers = std::move(unsignedHeaders);
  r.headers.push_back("Expect:");
  r.body = body;
  r.ctx = ctx;
  return r;
}

}  // namespace

Task<Result<UploadKeyCheck>> Client::CheckUploadKey(const Context& ctx) {
  Context c = ctx;
  Impl& m = *impl_;
  UploadKeyCheck out{.separate = m.separateUploadKey};
  if (!out.separate) co_return out;
  auto fault = [&](std::string_view step, const Error& cause) {
    return fail(wrapf("s3store: ключ для загрузки", m.uploadCreds.accessKey, Error::wrap(std::string(step), cause)));
  };
  auto nonce = randomBytes(8);
  if (!nonce) co_return fault("проба", nonce.error());
  const std::string probe = std::string(kProbeKey) + hexLower(*nonce);
  const std::string copy = probe + "-copy";

  const BodySource body = slice(Body::memory(kProbeBody), 0, static_cast<int64_t>(kProbeBody.size()));
  const std::function<HttpRequest()> put = [&m, c, &probe, body] { return presignedRequest(m, c, probe, {}, body); };
  auto stored = co_await m.exchange("upload key check", probe, Repeat::Always, put);
  if (!stored) co_return fault("запись", stored.error());
  if (!success(*stored)) co_return fault("запись", answerError(*stored));

  // A store that lets the key copy lets it read: the copy header of an
  // upload address would then bring another folder's file into its key.
  for (std::string_view firstSlash : kCopySourceStarts) {
    std::vector<std::string> source{"x-amz-copy-source: " + std::string(firstSlash) + m.bucket + "/" + probe};
    HttpRequest attempt = presignedRequest(m, c, copy, std::move(source), {});
    auto copied = co_await m.transport.perform(std::move(attempt));
    if (!copied) co_return fault("копия", copied.error());
    if (success(*copied)) out.copies = true;
  }

  const std::vector<std::string> made{copy, probe};
  for (const std::string& key : made) {
    const std::function<HttpRequest()> remove = [&m, c, &key] {
      return m.request(c, "DELETE", key, {}, {}, {}, sigv4::kEmptyPayload);
    };
    auto removed = co_await m.exchange("delete", key, Repeat::Always, remove);
    if (!removed) co_return fault("удаление пробы", removed.error());
    if (!success(*removed)) co_return fault("удаление пробы", answerError(*removed));
  }
  co_return out;
}

}  // namespace stowage::s3store
