// Values from a query string by the rules of HTML forms.
#include <gtest/gtest.h>

#include "internal/httpapi/routing/query.h"

namespace stowage::httpapi {
namespace {

// Covers splitting and decoding together. A bare "name", "name=" and a missing key all give an
// empty string, so callers cannot tell them apart. Names match with case, and a raw byte such as
// 0xFF passes through unchanged.
TEST(Query, FirstValueOfAKeyByFormRules) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  } cases[] = {
      {"name=a%20b+c", "name", "a b c"},
      {"x=1&name=first&name=second", "name", "first"},
      {"na%6De=%D0%B0", "name", "\xd0\xb0"},
      {"name", "name", ""},
      {"name=", "name", ""},
      {"name=%2B%26%3D", "name", "+&="},
      {"name=a=b", "name", "a=b"},
      // A pair with a malformed escape or a raw ";" is skipped, not the query.
      {"name=%zz&name=ok", "name", "ok"},
      {"name=a;b&name=ok", "name", "ok"},
      {"bad=%&name=ok", "name", "ok"},
      {"&&name=ok&", "name", "ok"},
      {"Name=x", "name", ""},
      {"", "name", ""},
      {"name=raw \xff#", "name", "raw \xff#"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the query printed with it tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
}

// Looks up the fixed key "name" throughout. "nam=x" shows that a prefix does not match, and
// "%D0%AF" that two escapes join into one UTF-8 character.
TEST(Query, FormRules) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"name=a+b", "a b"},           {"name=a%2Bb", "a+b"},        {"x=1&name=first&name=second", "first"},
      {"name=a;b&name=c", "c"},      {"name=%zz&name=ok", "ok"},   {"", ""},
      {"nam=x", ""},                 {"name", ""},                 {"name=%D0%AF", "Я"},
      {"&&name=x", "x"},             {"na%6De=y", "y"},            {"name=a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, "name"), c.want) << c.query;
}

}  // namespace
}  // namespace stowage::httpapi
