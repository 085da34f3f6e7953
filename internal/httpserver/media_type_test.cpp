// The grammar of media types and their parameters.
#include "internal/httpserver/media_type.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace stowage::http {
namespace {

// Runs each input through parseMediaType and compares the outcome with the table. The accepted
// rows cover case folding, blanks, escapes, repeats and extended values: a decoded filename*
// replaces filename, whereas one in latin-1 leaves "a" standing. The rejected rows each break one
// rule of the type or its parameters.
TEST(MediaType, Grammar) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string in;
    bool ok;
    std::string type;
    // Compared as a vector, so the order of the parameters counts as well as their contents.
    Params params;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", true, "multipart/form-data", {{"boundary", "XyZ"}}},
      {" Text/HTML ; Charset = \"utf-8\" ;", true, "text/html", {{"charset", "utf-8"}}},
      {"form-data", true, "form-data", {}},
      {"form-data; name=\"a\\\"b\"; filename=\"C:\\dir\\a.txt\"", true, "form-data",
       {{"name", "a\"b"}, {"filename", "C:\\dir\\a.txt"}}},
      {"form-data; filename=a.txt; FILENAME*=UTF-8''%D0%B0.txt", true, "form-data", {{"filename", "\xd0\xb0.txt"}}},
      {"form-data; filename*=utf-8'ru'%D0%B0", true, "form-data", {{"filename", "\xd0\xb0"}}},
      {"form-data; filename=a; filename*=latin-1''%E4", true, "form-data", {{"filename", "a"}}},
      {"form-data; name=a; name=a", true, "form-data", {{"name", "a"}}},
      {"form-data; *=UTF-8''%D0%B0", true, "form-data", {{"*", "UTF-8''%D0%B0"}}},
      {"form-data; name=a; name=b", false, "", {}},
      {"", false, "", {}},
      {"/plain", false, "", {}},
      {"text/", false, "", {}},
      {"text/plain/x", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; charset=", false, "", {}},
      {"text/plain; charset=\"open", false, "", {}},
      {"text/plain; a=\"line\r\nbreak\"", false, "", {}},
      {"text/plain, text/html", false, "", {}},
  };
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.in);
    // An assertion, not an expectation: a wrong verdict ends the test at that row, before mt is
    // dereferenced below.
    ASSERT_EQ(mt.has_value(), c.ok) << c.in;
    // Rejected rows are checked for failure only, not for the error text.
    if (!mt) continue;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace stowage::http
