/*
 * Turns the store's HTTP answers into values or errors. The parsers of XML bodies share
 * parseAnswer, which loads the document and checks its root element, and then read the fields they
 * need. They judge by the body alone, while partETag tests the status first. Failed answers and
 * <Error> bodies both get their text from answerError.
 */
#include "internal/s3store/answers.h"

#include <pugixml.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"

namespace stowage::s3store {

using detail::HttpResponse;

namespace {

// Parses an XML answer; the root element must be `root`. An <Error> answer
// (S3 sends some with status 200) becomes its error.
Result<pugi::xml_node> parseAnswer(pugi::xml_document& doc, const HttpResponse& r, std::string_view root) {
  auto parsed = doc.load_buffer(r.body.data(), r.body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return fail(std::string("malformed XML answer: ") + parsed.description());
  pugi::xml_node node = doc.document_element();
  // Tested before the expected root, so that the store's code and message are reported instead of
  // a mere mismatch of names.
  if (std::string_view(node.name()) == "Error") return fail(answerError(r));
  if (std::string_view(node.name()) != root)
    return fail("unexpected XML answer <" + std::string(node.name()) + ">, want <" + std::string(root) + ">");
  // The node is only a handle into `doc`; the caller owns the document and must keep it alive
  // while reading the node.
  return node;
}

}  // namespace

bool success(const HttpResponse& r) { return r.status >= 200 && r.status < 300; }

// Details are added only as far as they can be read: status 404 with the code NoSuchKey and no
// message gives "HTTP 404 NoSuchKey", and a body that is not XML leaves just "HTTP 404".
Error answerError(const HttpResponse& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  if (!r.body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(r.body.data(), r.body.size(), pugi::parse_default, pugi::encoding_utf8)) {
      // Without an <Error> root this is a null node, whose child values are empty strings, so
      // nothing is appended.
      pugi::xml_node e = doc.child("Error");
      std::string_view code = e.child_value("Code"), message = e.child_value("Message");
      if (!code.empty()) text.append(" ").append(code);
      if (!message.empty()) text.append(": ").append(message);
    }
  }
  return Error::make(std::move(text));
}

Result<std::string> partETag(Result<HttpResponse> r) {
  if (!r) return fail(r.error());
  if (!success(*r)) return fail(answerError(*r));
  if (r->etag.empty()) return fail("the answer has no ETag");
  return std::move(r->etag);
}

// All or nothing: a single malformed entry fails the whole page, so a caller never takes a partial
// listing for a complete one.
Result<ListPage> parseListPage(const HttpResponse& r) {
  pugi::xml_document doc;
  auto root = parseAnswer(doc, r, "ListBucketResult");
  if (!root) return fail(root.error());
  ListPage page;
  for (pugi::xml_node c : root->children("Contents")) {
    Object o;
    pugi::xml_node key = c.child("Key");
    if (!key) return fail("malformed listing: an entry without a key");
    o.Key = key.text().get();
    std::string_view size = c.child_value("Size");
    if (!parseInt64(size, o.Size) || o.Size < 0)
      return fail("malformed listing: size " + quote(size) + " of " + quote(o.Key));
    std::string_view modified = c.child_value("LastModified");
    auto t = parseISOTime(modified);
    if (!t) return fail("malformed listing: time " + quote(modified) + " of " + quote(o.Key));
    o.LastModified = *t;
    page.objects.push_back(std::move(o));
  }
  // A missing IsTruncated counts as false.
  page.truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  page.next = root->child_value("NextContinuationToken");
  // Without a token the following page cannot be asked for, and returning this one would silently
  // cut the listing short.
  if (page.truncated && page.next.empty()) return fail("malformed listing: truncated without a continuation token");
  return page;
}

Result<std::string> parseInitiateAnswer(const HttpResponse& r) {
  pugi::xml_document doc;
  auto root = parseAnswer(doc, r, "InitiateMultipartUploadResult");
  if (!root) return fail(root.error());
  std::string id = root->child_value("UploadId");
  if (id.empty()) return fail("the answer has no upload id");
  return id;
}

// Only the root element matters here; the fields inside it are not read.
Status parseCompleteAnswer(const HttpResponse& r) {
  pugi::xml_document doc;
  if (auto root = parseAnswer(doc, r, "CompleteMultipartUploadResult"); !root) return fail(root.error());
  return {};
}

}  // namespace stowage::s3store
