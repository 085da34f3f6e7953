#pragma once
// Small text helpers shared across modules: UTF-8 decoding, quoting for
// messages, JSON string escaping, hex and URL-safe Base64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stowage {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the rune at s[pos]. Returns its length in bytes; an invalid or
// truncated sequence yields kReplacementChar with length 1.
size_t decodeRune(std::string_view s, size_t pos, char32_t& rune);
void appendRune(std::string& out, char32_t rune);
bool validUTF8(std::string_view s);
// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view s);

// The number of code points in s; each byte that is not part of valid UTF-8
// counts as one.
size_t countRunes(std::string_view s);

// Unicode's White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, the no-break spaces U+00A0, U+2007 and
// U+202F, U+1680, U+2000 to U+200A, U+2028, U+2029, U+205F and U+3000.
bool isUnicodeSpace(char32_t r);
// s without the white space (isUnicodeSpace) at either end. A byte that is
// not valid UTF-8 is not white space.
std::string_view trimUnicodeSpace(std::string_view s);

// The lower case of r under Unicode's simple case mapping when that lower
// case is an ASCII character, else 0 (as for NUL itself). Besides ASCII
// itself only two code points lower-case into ASCII: U+0130 (capital I with
// dot above) to "i" and U+212A (Kelvin sign) to "k".
char lowerToASCII(char32_t r);

// s between double quotes, for messages and logs: '"' and '\\' get a
// backslash; \a \b \f \n \r \t \v stand for those controls; other
// characters that do not print (controls, non-ASCII spaces, format and
// private-use characters) are written as \xXX below U+0080, \uXXXX below
// U+10000 and \UXXXXXXXX above; a byte that is not valid UTF-8 as \xXX (lower-case
// hex). Everything else is copied as it is.
std::string quote(std::string_view s);

// Appends s as the inside of a JSON string (no surrounding quotes).
// Control characters, '"' and '\\' are escaped; invalid UTF-8 becomes
// \ufffd; U+2028 and U+2029 are escaped; with escapeHTML, '<', '>' and '&'
// become \u003c, \u003e and \u0026. Everything else is copied as UTF-8.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML);

std::string hexLower(std::span<const unsigned char> bytes);

// "%XX" escapes decoded (either case of hex digit), and with plusIsSpace "+"
// read as a space (form encoding); every other byte stands for itself.
// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

// Lexical cleaning of a slash-separated path, read as starting at "/":
// repeated slashes collapse, "." segments go, ".." removes the segment before
// it (at the root it is dropped, so the result never climbs above "/"). The
// trailing slash is dropped except for "/" itself. Nothing is looked up.
std::string cleanPath(std::string_view p);

// Text made safe to stand in HTML or XML, also inside attribute values:
// & < > " ' as character references.
std::string escapeMarkup(std::string_view s);
// RFC 4648 URL-safe alphabet, no padding.
std::string base64URL(std::span<const unsigned char> bytes);

// ASCII-only comparison (HTTP tokens, header names, file extensions).
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);

// A decimal integer: an optional "+" or "-", one or more ASCII digits and
// nothing else (no blanks, separators or base prefix), within the signed
// 64-bit range.
bool parseInt64(std::string_view s, int64_t& out);

}  // namespace stowage
