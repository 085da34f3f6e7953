/*
 * Pins down the exact output and the edge cases of the base helpers: error wrapping, cancellable
 * contexts, text and number parsing, times, JSON writing and bcrypt passwords. Much of it is
 * tables of cases run in a loop, with the input added to a failed expectation, so that one bad row
 * names itself and the rows after it still run. The time tests change TZ for the whole process and
 * unset it at the end, so they must not run beside threads that work with local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace stowage {
namespace {

// An error's identity is not its text: is() finds the sentinel through two layers of wrapping, yet
// refuses a fresh error that reads the same. cause() steps down one layer only, so the outer error
// gives the wrapped one and not the sentinel.
TEST(Error, WrapKeepsTextAndIdentity) {
  const Error sentinel = Error::make("not found");
  Error wrapped = Error::wrap("store: DeleteUser 7", sentinel);
  Error outer = Error::wrap("admin", wrapped);
  EXPECT_EQ(outer.text(), "admin: store: DeleteUser 7: not found");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_TRUE(outer.is(wrapped));
  EXPECT_FALSE(outer.is(Error::make("not found")));  // same text, other error
  ASSERT_TRUE(outer.cause());
  EXPECT_EQ(outer.cause()->text(), wrapped.text());
}

// A copy shares its original's state, so cancelling ctx shows in copy. The second cancel() brings
// its own default reason, which must not replace the deadline error.
TEST(Context, CancelKeepsTheFirstReason) {
  Context ctx;
  Context copy = ctx;
  EXPECT_FALSE(copy.done());
  EXPECT_FALSE(copy.err());
  ctx.cancel(ErrDeadlineExceeded);
  ctx.cancel();
  EXPECT_TRUE(copy.done());
  ASSERT_TRUE(copy.err());
  EXPECT_TRUE(copy.err()->is(ErrDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx;
  // Nobody has cancelled yet, so the wait runs out its millisecond and reports false.
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  // The thread holds its own copy of the context. The cancel may come before or after the main
  // thread starts to wait; wait() has to return in both orders.
  std::thread t([ctx] { ctx.cancel(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

TEST(Text, JSONStringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&</a>", true, "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"<&>", false, "<&>"},
      {"Привет", true, "Привет"},
      {"a\\b", true, "a\\\\b"},
      {"\b\f\n\r\t", true, "\\b\\f\\n\\r\\t"},
      {std::string("\x01\x1f\x7f", 3), true, "\\u0001\\u001f\x7f"},
      {std::string("\0", 1), true, "\\u0000"},
      {"\u2028x\u2029", true, "\\u2028x\\u2029"},
      {"ok\xff\xc3(end", true, "ok\\ufffd\\ufffd(end"},
      {"\xed\xa0\x80", true, "\\ufffd\\ufffd\\ufffd"},  // encoded surrogate
      {"😀", true, "😀"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since the function appends. The expected texts also show that
    // it adds no surrounding quotes.
    std::string out;
    appendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Text, QuoteEscapesWhatDoesNotPrint) {
  EXPECT_EQ(quote("a/b.txt"), "\"a/b.txt\"");
  EXPECT_EQ(quote("отчёт \"1\""), "\"отчёт \\\"1\\\"\"");
  EXPECT_EQ(quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(quote("\x01\xff"), "\"\\x01\\xff\"");
  EXPECT_EQ(quote("\u00a0"), "\"\\u00a0\"");
}

// One malformed escape refuses the whole input, with no partial result: in "%%41" the second % is
// no hex digit, so the good %41 does not save it. plusIsSpace touches only a literal plus; %2B
// still decodes to "+", which is why "a+b%2B" gives "a b+".
TEST(Text, PercentDecode) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"a%20b%2Fc", false, "a b/c"},
      {"%d0%B0", false, "\xd0\xb0"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
      {"raw \xff#?&;", false, "raw \xff#?&;"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", true, std::nullopt},
      {"ok%2", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.want) << c.in;
}

// The whole string must be at most one sign followed by digits. INT64_MIN is a case of its own:
// its magnitude, 9223372036854775808, does not fit a positive int64_t, so parsing the digits first
// and negating afterwards would overflow.
TEST(Text, ParseInt64Grammar) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_0", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"+-1", false, 0},
      {"-+1", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"007", true, 7},
      {"-0", true, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 42, so a parse that reports success without storing a result fails. After a
    // refusal the output is left unchecked.
    int64_t got = 42;
    EXPECT_EQ(parseInt64(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// The first three bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL
// alphabet differs from plain base64. Four and five bytes give 6 and 7 characters because no "="
// padding is added.
TEST(Text, Base64URLAndHex) {
  const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 0x00, 0x10};
  EXPECT_EQ(base64URL(std::span(bytes, 3)), "-_-_");
  EXPECT_EQ(base64URL(std::span(bytes, 4)), "-_-_AA");
  EXPECT_EQ(base64URL(std::span(bytes, 5)), "-_-_ABA");
  EXPECT_EQ(hexLower(std::span(bytes, 5)), "fbffbf0010");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto r = randomBytes(32);
  ASSERT_TRUE(r);
  // 32 bytes are 256 bits; at 6 bits a character that is 42.7, rounded up to 43.
  EXPECT_EQ(base64URL(*r).size(), 43u);
}

// The literal "a\xFF" "b" is split because a hex escape would swallow the b as another digit. The
// row with a NUL passes its length, as a string_view made from a bare literal would stop at the
// NUL.
TEST(Text, CountRunesCountsInvalidBytesOneEach) {
  struct Case {
    std::string_view in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Документы", 9},
      {"日本語", 3},
      {"\xF0\x9F\x98\x80", 1},   // one code point outside the BMP
      {"a\xFF" "b", 3},             // invalid byte
      {"\xE2\x82", 2},             // truncated sequence: two invalid bytes
      {"\xED\xA0\x80", 3},         // an encoded surrogate is three invalid bytes
      {"\xC0\xAF", 2},             // overlong
      {std::string_view("a\0b", 3), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(countRunes(c.in), c.want) << quote(c.in);
}

// Trimming goes by code point, not by byte: U+00A0 is removed, but a lone \xA0 byte stays. Spaces
// inside the text are kept.
TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Отчёты 2024  ", "Отчёты 2024"},
      {"\u00A0a b\u00A0", "a b"},          // no-break space
      {"\u2007\u202Fx\u3000\u2028\u2029", "x"},
      {"\u1680\u2000\u200A\u205F\u0085y\u0085", "y"},
      {"\u200Bz\u200B", "\u200Bz\u200B"},  // zero-width space is a format character
      {"\uFEFFz", "\uFEFFz"},
      {"\x1Cz\x1F", "\x1Cz\x1F"},          // separators, not white space
      {" \xFF ", "\xFF"},                 // an invalid byte is kept
      {"a\xC2", "a\xC2"},                 // a truncated no-break space too
      {"\xA0 a", "\xA0 a"},               // a lone continuation byte
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << quote(c.in);
}

TEST(Text, LowerToASCII) {
  struct Case {
    char32_t in;
    char want;
  } cases[] = {
      {'A', 'a'}, {'Z', 'z'}, {'q', 'q'}, {'7', '7'}, {'-', '-'},
      {0x212A, 'k'},  // KELVIN SIGN
      {0x130, 'i'},   // LATIN CAPITAL LETTER I WITH DOT ABOVE
      {0x212B, 0},    // ANGSTROM SIGN lower-cases to U+00E5
      {0x131, 0},     // dotless i
      {0x17F, 0},     // long s upper-cases to S, but is lower case already
      {0x410, 0},     // CYRILLIC CAPITAL LETTER A
      {0xFF21, 0},    // FULLWIDTH LATIN CAPITAL LETTER A
      {0xDF, 0}, {0x1E9E, 0}, {0xFFFD, 0},
  };
  // The cast prints the code point as a hex number, the way the table writes it.
  for (const auto& c : cases) EXPECT_EQ(lowerToASCII(c.in), c.want) << std::hex << uint32_t(c.in);
}

// The third field of Time asks for UTC whatever the local zone is. Trailing zeros of the fraction
// are dropped, so 120000000 ns prints as .12.
TEST(Time, RFC3339InZones) {
  setenv("TZ", "UTC", 1);
  // Not every C library conversion reads TZ again by itself, so each change is followed by
  // tzset().
  tzset();
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1740832200)), "2025-03-01T12:30:00Z");
  EXPECT_EQ(formatRFC3339(Time{1740832200, 120000000, false}), "2025-03-01T12:30:00.12Z");
  EXPECT_EQ(formatRFC3339(Time{1740832200, 1, true}), "2025-03-01T12:30:00.000000001Z");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1740832200)), "2025-03-01T15:30:00+03:00");
  EXPECT_EQ(formatRFC3339(Time{1740832200, 0, true}), "2025-03-01T12:30:00Z");
  // A negative offset with a half hour: 12:30 less 3:30 is 09:00, and the sign covers the minutes
  // too.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1740832200)), "2025-03-01T09:00:00-03:30");
  unsetenv("TZ");
  tzset();
}

// The times of the object store's listings: UTC with "Z", an optional
// fraction cut to whole milliseconds, whatever the local zone is.
TEST(Time, ParseISOTimeAcceptsTheStoresFormOnly) {
  // A zone far from UTC exposes any conversion that goes through local time.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // Extra digits are cut, not rounded: .1239 becomes .123. Second 60 is accepted and rolls over
  // into the next minute, here into a new year; 61 is refused.
  struct Case {
    const char* in;
    const char* want;  // formatRFC3339 of the result; nullptr: refused
  } cases[] = {
      {"2026-12-16T10:00:00.000Z", "2026-12-16T10:00:00Z"},
      {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z"},
      {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.1239Z", "2024-05-01T10:00:00.123Z"},
      {"2024-05-01T10:00:00.987654321987Z", "2024-05-01T10:00:00.987Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // a leap second
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"", nullptr},
      {"2026-12-16T10:00:00", nullptr},
      {"2026-12-16T10:00:00.000", nullptr},
      {"2026-12-16T10:00:00.000z", nullptr},
      {"2026-12-16T10:00:00+00:00", nullptr},
      {"2026-12-16T10:00:00.000+03:00", nullptr},
      {"2026-12-16 10:00:00Z", nullptr},
      {"2026-12-16T10:00:00.Z", nullptr},
      {"2026-12-16T10:00:00ZZ", nullptr},
      {"2026-12-16T10:00:00.000Z ", nullptr},
      {" 2026-12-16T10:00:00Z", nullptr},
      {"2026-12-16T10:00Z", nullptr},
      {"26-12-16T10:00:00.000Z", nullptr},
      {"2026-1-16T10:00:00.000Z", nullptr},
      {"2026-12-16T1a:00:00Z", nullptr},
      {"+026-12-16T10:00:00Z", nullptr},
      {"2026-00-16T10:00:00Z", nullptr},
      {"2026-13-16T10:00:00Z", nullptr},
      {"2026-12-00T10:00:00Z", nullptr},
      {"2026-12-32T10:00:00Z", nullptr},
      {"2026-12-16T24:00:00Z", nullptr},
      {"2026-12-16T10:60:00Z", nullptr},
      {"2026-12-16T10:00:61Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parseISOTime(c.in);
    if (!c.want) {
      EXPECT_FALSE(t) << c.in << " was accepted";
      continue;
    }
    // Recorded without leaving the test, so the remaining rows still run and the empty result is
    // not dereferenced below.
    if (!t) {
      ADD_FAILURE() << c.in << " was refused";
      continue;
    }
    EXPECT_TRUE(t->utc) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.want) << c.in;
  }
  // Checks the raw seconds, since a parser and a formatter that are wrong in the same way would
  // cancel out in the round trip above.
  EXPECT_EQ(parseISOTime("2026-12-16T10:00:00.000Z")->sec, 1797415200);
  unsetenv("TZ");
  tzset();
}

// The writer places the commas itself, also after an empty array and after a closed object. A
// string literal converts to bool more readily than to a string class, so "a<b" also checks that
// text does not come out as true.
TEST(JsonWriter, ShapesAndCommas) {
  JsonWriter w;
  w.beginObject().key("id").value(int64_t{1}).key("tags").beginArray().endArray();
  w.key("nested").beginArray().value("a<b").beginObject().key("ok").value(true).endObject().null().endArray();
  w.endObject();
  EXPECT_EQ(w.str(), R"({"id":1,"tags":[],"nested":["a\u003cb",{"ok":true},null]})");
}

}  // namespace
}  // namespace stowage

#include "internal/base/password.h"

namespace stowage {
namespace {

// 60 characters are the 7 of the prefix with its cost of 10, 22 of salt and 31 of hash. As the
// salt is fresh each time, hashes cannot be compared with each other; only checkPassword can tell.
TEST(Password, HashesAndChecksBcrypt) {
  auto hash = hashPassword("секрет пароль");
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(checkPassword(*hash, "секрет пароль"));
  EXPECT_FALSE(checkPassword(*hash, "секрет пароль "));
  EXPECT_NE(*hashPassword("секрет пароль"), *hash);  // fresh salt each time

  // The other spellings of the same algorithm verify too (a published vector).
  const std::string twoA = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Only the letter at index 2 changes. The cost of 05 is read from the hash itself, so it need
  // not match the one used for new hashes.
  std::string twoB = twoA, twoY = twoA;
  twoB[2] = 'b';
  twoY[2] = 'y';
  for (const auto& h : {twoA, twoB, twoY}) {
    EXPECT_TRUE(checkPassword(h, "U*U")) << h;
    EXPECT_FALSE(checkPassword(h, "U*V")) << h;
  }

  // A malformed hash counts as a wrong password, because the bool result has no room for an error.
  for (const char* bad : {"", "plain", "$1$abc$def", "$2b$10$short", "*0"}) EXPECT_FALSE(checkPassword(bad, "x"));
}

// bcrypt takes in only 72 bytes, so a longer password would match any other with the same start.
// The limit counts bytes, not characters: 36 Cyrillic letters already reach it.
TEST(Password, RefusesPasswordsOver72Bytes) {
  auto at72 = hashPassword(std::string(72, 'a'));
  ASSERT_TRUE(at72);
  EXPECT_TRUE(checkPassword(*at72, std::string(72, 'a')));
  EXPECT_FALSE(checkPassword(*at72, std::string(73, 'a')));  // would match if truncated
  auto over = hashPassword(std::string(73, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "bcrypt: password length exceeds 72 bytes");
  // Code working on C strings would stop at the NUL and hash just "a".
  EXPECT_FALSE(hashPassword(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace stowage
