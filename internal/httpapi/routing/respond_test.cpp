// The exact answer format, the {id} grammar and the lenient JSON body reader.
#include <gtest/gtest.h>

#include "internal/httpapi/routing/respond.h"
#include "tests/support/request.h"

namespace stowage::httpapi {
namespace {

using testing::makeRequest;
using testing::StringBody;

TEST(Respond, WritesTheExactJSONFormat) {
  http::ResponseWriter w;
  writeErr(w, 404, "папка <не> найдена & \"всё\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"error\":\"папка \\u003cне\\u003e найдена \\u0026 \\\"всё\\\"\"}\n");

  // An empty list must encode as [] and not null. The element type is spelled out because it
  // selects the vector encoder at compile time, even with no elements.
  http::ResponseWriter list;
  writeJSON(list, 200, std::vector<std::map<std::string, std::string>>{});
  EXPECT_EQ(list.body(), "[]\n");

  // Keys go in as url, key, B and come out in byte order, where upper-case B (0x42) sorts before
  // every lower-case letter.
  http::ResponseWriter sorted;
  writeJSON(sorted, 201, std::map<std::string, std::string>{{"url", "u"}, {"key", "k"}, {"B", "b"}});
  EXPECT_EQ(sorted.body(), "{\"B\":\"b\",\"key\":\"k\",\"url\":\"u\"}\n");
}

// The whole text must be an optional sign and decimal digits. 9223372036854775808 is one above the
// largest int64_t and must fail, not wrap or saturate.
TEST(Respond, PathIDGrammar) {
  struct Case {
    std::string id;
    bool ok;
    int64_t want;
  } cases[] = {
      {"7", true, 7},     {"+7", true, 7},      {"-1", true, -1},  {"0", true, 0},
      {"abc", false, 0},  {"1.5", false, 0},    {"1_0", false, 0}, {" 1", false, 0},
      {"", false, 0},     {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.pathValues = {{"id", c.id}};
    auto got = pathID(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.id;
    // The value is read only when parsing succeeded as expected, so a wrongly refused id fails the
    // check above without dereferencing an error.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Two strings and an integer let one record exercise both target types of JSONField.
struct LoginRecord {
  std::string username, password;
  int64_t level = 0;
};

// Runs readJSON to its end before returning. The fields hold pointers into rec and the request
// points at reader, so both locals have to stay alive until blockOn is done.
Result<LoginRecord> decode(const std::string& body, size_t chunk = 3) {
  StringBody reader(body, chunk);
  http::Request r = makeRequest("POST", "/", &reader);
  LoginRecord rec;
  Status s = blockOn(
      readJSON(r, {{"username", &rec.username}, {"password", &rec.password}, {"level", &rec.level}}));
  if (!s) return fail(s.error());
  return rec;
}

// The accepted bodies pin the lenient rules: the last of two matching keys wins, null keeps an
// earlier "a", and whatever follows the first value is ignored. Key matching folds Unicode too, so
// U+017F (long s) matches the s of username. An invalid byte such as 0xff reads as U+FFFD.
TEST(Respond, ReadsRequestBodiesLeniently) {
  struct Case {
    std::string body;
    std::string username, password;
    int64_t level;
  } accepted[] = {
      {R"({"username":"анна","password":"p"})", "анна", "p", 0},
      {"null", "", "", 0},
      {"  {}  ", "", "", 0},
      {R"({"USERNAME":"a","UserName":"b"})", "b", "", 0},
      {R"({"username":"a","username":null})", "a", "", 0},
      {R"({"username":null,"level":3})", "", "", 3},
      {R"({"extra":{"deep":[1,2,{"x":true}]},"password":"s"})", "", "s", 0},
      {R"({"level":-2} trailing garbage)", "", "", -2},
      {R"({"username":"a"}{"username":"b"})", "a", "", 0},
      {"{\"u\xc5\xbf" "ername\":\"long s\"}", "long s", "", 0},
      {"{\"username\":\"bad\xff\"}", "bad\xef\xbf\xbd", "", 0},
      {R"({"username":"a\u003cb\n"})", "a<b\n", "", 0},
      // A lone surrogate escape reads as U+FFFD; a pair as its character.
      {R"({"username":"\ud800.txt"})", "\xef\xbf\xbd.txt", "", 0},
      {R"({"username":"\uDC00","password":"\ud83d\ude00"})", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", 0},
      {R"({"username":"\ud800\ud83d\ude00\udbff"})", "\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd", "", 0},
      {R"({"username":"\ud800\u0041\ud800\\ud800\ud800\n"})", "\xef\xbf\xbd" "A\xef\xbf\xbd\\ud800\xef\xbf\xbd\n", "", 0},
      {R"({"\ud800username":"x","password":"\"\ud800"})", "", "\"\xef\xbf\xbd", 0},
  };
  for (const auto& c : accepted) {
    // Both chunk sizes must give the same record, so a result may not depend on where the body is
    // cut, such as inside an escape or a multi-byte character.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      auto got = decode(c.body, chunk);
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(got->username, c.username) << c.body;
      EXPECT_EQ(got->password, c.password) << c.body;
      EXPECT_EQ(got->level, c.level) << c.body;
    }
  }
  // Integers are judged by their spelling: 1.0 and 1e2 are refused although both are whole
  // numbers. A broken escape or an unclosed string fails the body, unlike a well-formed lone
  // surrogate, which is replaced.
  const char* refused[] = {
      "",
      "   ",
      "[]",
      R"("text")",
      "42",
      "true",
      "{",
      R"({"username":1})",
      R"({"username":true})",
      R"({"username":{}})",
      R"({"username":["a"]})",
      R"({"level":"3"})",
      R"({"level":1.0})",
      R"({"level":1e2})",
      R"({"level":9223372036854775808})",
      R"({"username":"a",})",
      R"({"username":"\ud800\u00"})",
      R"({"username":"\ud80g"})",
      R"({"username":"\ud800)",
  };
  for (const char* body : refused) EXPECT_FALSE(decode(body)) << body;

  // Texts are held while they arrive: beyond 1 MiB the body is refused, in an
  // ignored member too. A long body of blanks is merely read.
  const std::string huge(2 << 20, 'x');
  // 2 << 20 is 2 MiB, twice what a text may hold.
  EXPECT_FALSE(decode(R"({"username":")" + huge + R"("})", 64 * 1024));
  EXPECT_FALSE(decode(R"({"ignored":")" + huge + R"("})", 64 * 1024));
  // The blanks stand before the closing brace, so the reader has to pass all 2 MiB to finish the
  // object.
  EXPECT_TRUE(decode(R"({"username":"a")" + std::string(2 << 20, ' ') + "}", 64 * 1024));
}


}  // namespace
}  // namespace stowage::httpapi
