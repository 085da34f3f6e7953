#pragma once
// What the store's answers say: the error of an answer that is not a
// success, and the XML bodies of the successful ones. Plain functions of the
// bytes received, shared by the client, its tests and its fuzz target.
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/s3store/s3store.h"
#include "internal/s3store/transport.h"

namespace stowage::s3store {

// Whether the answer's status is a success (2xx).
[[nodiscard]] bool success(const detail::HttpResponse& r);

// The error of an answer that is not a success: "HTTP 404 NoSuchKey: <message>"
// with the code and message of the XML error body when there is one.
[[nodiscard]] Error answerError(const detail::HttpResponse& r);

// The ETag of a part's answer; the exchange's error, the answer's error, or
// an error when the answer has no ETag.
Result<std::string> partETag(Result<detail::HttpResponse> r);

// The XML bodies of successful answers. An <Error> body (which some stores
// send with status 200) fails with its answerError.
struct ListPage {
  std::vector<Object> objects;  // in the order delivered, markers included
  bool truncated = false;
  std::string next;  // the continuation token when truncated
};
// A page of ListObjectsV2: every entry with a key, a size and a time.
Result<ListPage> parseListPage(const detail::HttpResponse& r);
// The upload id of a multipart upload's initiation.
Result<std::string> parseInitiateAnswer(const detail::HttpResponse& r);
// The completion of a multipart upload.
Status parseCompleteAnswer(const detail::HttpResponse& r);

}  // namespace stowage::s3store
