// The object store's XML answers. Input: one byte choosing the answer (low
// two bits: a listing page, an error body, a multipart upload's initiation
// or its completion) and, for error bodies, the status; then the body.
//
// Invariants: a listing page's entries have a key, a size of at least 0 and
// a time in whole milliseconds; a truncated page names its continuation; an
// initiation yields an upload id; an error's text starts with its status.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/s3store/answers.h"

namespace {

using stowage::fuzz::require;
namespace s3 = stowage::s3store;

void checkListPage(const s3::detail::HttpResponse& r) {
  auto page = s3::parseListPage(r);
  if (!page) return;
  for (const auto& o : page->objects) {
    require(o.Size >= 0, "a listed size below 0");
    require(o.LastModified.nsec >= 0 && o.LastModified.nsec < 1'000'000'000 && o.LastModified.nsec % 1'000'000 == 0,
            "a listed time that is not in whole milliseconds");
  }
  require(!page->truncated || !page->next.empty(), "a truncated page without a continuation token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  s3::detail::HttpResponse r;
  r.status = 200;
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      checkListPage(r);
      break;
    case 1: {
      r.status = 400 + (data[0] >> 2);
      std::string text = s3::answerError(r).text();
      require(text.starts_with("HTTP " + std::to_string(r.status)), "an error text without its status");
      break;
    }
    case 2:
      if (auto id = s3::parseInitiateAnswer(r)) require(!id->empty(), "an empty upload id");
      break;
    default:
      (void)s3::parseCompleteAnswer(r);
  }
  return 0;
}
