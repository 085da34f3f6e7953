/*
 * Keeps a set of Deny statements in the bucket's policy. guardStatements builds the set, and
 * guardedPolicy merges it into a policy's text without touching the network. Client::GuardUploads
 * fetches the current policy, passes it through guardedPolicy and puts the result back. When the
 * merge yields no policy text, the stored statements already match and no PUT is sent.
 */
#include "internal/s3store/bucket_policy.h"

#include <boost/json.hpp>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/s3store/answers.h"
#include "internal/s3store/client_impl.h"

namespace stowage::s3store {

namespace json = boost::json;

namespace {

// Measured on the Ceph RADOS Gateway: a "Null" condition on the copy source
// is evaluated the wrong way round, so "present" is written StringLike "*".
json::array guardStatements(std::string_view bucket) {
  const std::string objects = "arn:aws:s3:::" + std::string(bucket) + "/*";
  const std::string whole = "arn:aws:s3:::" + std::string(bucket);
  auto deny = [&](std::string_view sid, json::value action, json::value resource,
                  json::value condition) -> json::value {
    json::object st;
    st["Sid"] = std::string(kUploadGuardSid) + std::string(sid);
    st["Effect"] = "Deny";
    st["Principal"] = "*";
    st["Action"] = std::move(action);
    st["Resource"] = std::move(resource);
    // A null condition is left out altogether, which makes the statement deny its actions
    // unconditionally.
    if (!condition.is_null()) st["Condition"] = std::move(condition);
    return st;
  };
  // "*" matches any value, but a header that was not sent gives the condition nothing to match, so
  // a plain PUT passes. For x-amz-grant-read the result is
  // {"StringLike":{"s3:x-amz-grant-read":"*"}}.
  auto present = [](std::string_view header) {
    return json::value{{"StringLike", {{"s3:" + std::string(header), "*"}}}};
  };
  json::array out;
  out.push_back(deny("Copy", "s3:PutObject", json::value(objects), present("x-amz-copy-source")));
  // The listed values are alternatives: any one of them triggers the denial, while other canned
  // ACLs such as "private" do not.
  out.push_back(deny("PublicAcl", "s3:PutObject", json::value(objects),
                     json::value{{"StringEquals",
                                  {{"s3:x-amz-acl", json::array{"public-read", "public-read-write",
                                                                "authenticated-read"}}}}}));
  out.push_back(deny("GrantRead", "s3:PutObject", json::value(objects), present("x-amz-grant-read")));
  out.push_back(deny("GrantFullControl", "s3:PutObject", json::value(objects), present("x-amz-grant-full-control")));
  out.push_back(deny("GrantReadAcp", "s3:PutObject", json::value(objects), present("x-amz-grant-read-acp")));
  out.push_back(deny("GrantWriteAcp", "s3:PutObject", json::value(objects), present("x-amz-grant-write-acp")));
  // A grant header replaces the object's whole access list: even a grant of
  // writing leaves the service unable to read the file back.
  out.push_back(deny("GrantWrite", "s3:PutObject", json::value(objects), present("x-amz-grant-write")));
  // Names both resources because PutObjectAcl acts on objects and PutBucketAcl on the bucket
  // itself.
  out.push_back(deny("AclChange", json::array{"s3:PutObjectAcl", "s3:PutBucketAcl"}, json::array{whole, objects},
                     nullptr));
  return out;
}

// Goes by the prefix of the Sid alone, not by content. A statement without a Sid, or with one that
// is not a string, belongs to somebody else.
bool isOurs(const json::value& st) {
  const json::object* o = st.if_object();
  if (!o) return false;
  auto sid = o->find("Sid");
  return sid != o->end() && sid->value().is_string() && sid->value().as_string().starts_with(kUploadGuardSid);
}

}  // namespace

// Splits the existing statements into `kept` (others') and `earlier` (named like ours), then
// appends the current set to `kept`. With an empty `existing` both lists stay empty and the
// document is built from nothing.
Result<GuardedPolicy> guardedPolicy(std::string_view existing, std::string_view bucket) {
  json::array ours = guardStatements(bucket);
  json::object doc;
  json::array kept, earlier;
  if (!existing.empty()) {
    boost::system::error_code ec;
    json::value parsed = json::parse(existing, ec);
    if (ec) return fail("the bucket's policy is not JSON: " + ec.message());
    if (!parsed.is_object()) return fail("the bucket's policy is not a JSON object");
    doc = std::move(parsed.as_object());
    if (auto it = doc.find("Statement"); it != doc.end()) {
      // A policy may hold a single statement without a list; it becomes a list of one, and the
      // result is written as a list.
      if (it->value().is_object())
        kept.push_back(std::move(it->value()));
      else if (it->value().is_array())
        kept = std::move(it->value().as_array());
      else
        return fail("the bucket's policy has a Statement that is neither an object nor a list");
    }
    for (auto it = kept.begin(); it != kept.end();) {
      if (!isOurs(*it)) {
        ++it;
        continue;
      }
      earlier.push_back(std::move(*it));
      // erase returns the element after the removed one, so the iterator must not be advanced as
      // well. The others keep their relative order.
      it = kept.erase(it);
    }
  }
  GuardedPolicy out;
  // Must be read before our statements are appended to `kept` below.
  out.keepsOthers = !kept.empty();
  // Compares whole statements, so one with a current Sid but different content is reported too.
  // at("Sid") and as_string cannot fail here, since isOurs has checked both.
  for (const auto& st : earlier)
    if (std::find(ours.begin(), ours.end(), st) == ours.end())
      out.replacedSids.push_back(std::string(st.as_object().at("Sid").as_string()));
  // Arrays compare element by element in order, objects regardless of the order of their members.
  // If one of the eight statements is missing, the lists differ and the policy is rewritten, yet
  // no Sid is reported.
  if (earlier == ours) return out;
  if (!doc.contains("Version")) doc["Version"] = "2012-10-17";
  for (auto& st : ours) kept.push_back(std::move(st));
  doc["Statement"] = std::move(kept);
  out.policy = json::serialize(doc);
  return out;
}

Task<Result<UploadGuard>> Client::GuardUploads(const Context& ctx) {
  // The coroutine's frame holds only the reference to `ctx`, which may be gone after a suspension;
  // the copy lives as long as the frame.
  Context c = ctx;
  Impl& m = *impl_;
  auto off = [&](const Error& cause) { return fail(Error::wrap("s3store: политика бакета " + quote(m.bucket), cause)); };
  const sigv4::Params query{{"policy", ""}};
  auto current = co_await m.transport.perform(m.request(c, "GET", "", query, {}, {}, sigv4::kEmptyPayload));
  if (!current) co_return off(current.error());
  // 404 NoSuchBucketPolicy: the bucket has none yet.
  if (current->status != 404 && (current->status < 200 || current->status > 299)) co_return off(answerError(*current));
  // The body of a 404 is the store's error, not a policy, so an empty text stands in for it; the
  // error body would fail as not JSON.
  auto merged = guardedPolicy(current->status == 404 ? "" : current->body, m.bucket);
  if (!merged) co_return off(merged.error());
  // `changed` is set before the PUT, but the guard is returned only once that PUT has succeeded or
  // none was needed.
  UploadGuard guard{.changed = merged->policy.has_value(),
                    .keepsOthers = merged->keepsOthers,
                    .replacedSids = std::move(merged->replacedSids)};
  if (!merged->policy) co_return guard;
  // `merged` lives in the coroutine's frame, so this reference stays valid across the co_await
  // below.
  const std::string& policy = *merged->policy;
  detail::BodySource body = slice(Body::memory(policy), 0, static_cast<int64_t>(policy.size()));
  std::vector<sigv4::Header> headers{{"content-type", "application/json"}};
  // The hash is signed along with the request, so it must be taken from the very bytes that are
  // sent; S3 refuses a body that does not match it.
  detail::HttpRequest req = m.request(c, "PUT", "", query, std::move(headers), body, sha256Hex(policy));
  auto put = co_await m.transport.perform(std::move(req));
  if (!put) co_return off(put.error());
  if (put->status < 200 || put->status > 299) co_return off(answerError(*put));
  co_return guard;
}

}  // namespace stowage::s3store
