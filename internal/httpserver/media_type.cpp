/*
 * Parses header values of a type and parameters by consuming a view from the left: each helper
 * takes what it recognises off the front and leaves the rest to its caller. parseMediaType checks
 * the type first, then loops over the parameters, gathering plain keys and extended keys (ending
 * in "*") in separate lists. Only when the whole value has parsed are the extended ones decoded
 * and merged, so their position relative to the plain key does not matter.
 */
#include "internal/httpserver/media_type.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace stowage::http {

namespace {

// strchr also matches the terminating NUL of its list, hence the separate test for '\0'.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Moves s past the token; an empty result leaves s as it was, and callers treat that as a syntax
// error.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string. Inside quotes a backslash escapes the next
// character only when that is a special character; otherwise it stands for
// itself, as in the unescaped Windows paths that some browsers send.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      // Taking the escaped character here keeps an escaped quote from ending the string in the
      // next round.
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Splits at the first two quotes: UTF-8'ru'%D0%B0 has charset "utf-8" and text "%D0%B0"; the
// language between them is ignored. An empty or other charset yields nothing.
std::optional<std::string> decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos || q1 == 0) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

}  // namespace

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimBlanks(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> listElements(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = list.find(',');
    // Pushed before the end test, so an empty list gives one empty element and "a," gives "a" and
    // "".
    out.push_back(trimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string_view MediaType::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

Result<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = lowerASCII(trimBlanks(v.substr(0, semi)));
  {
    // A second view is consumed for the check, while mt.type stays whole.
    std::string_view t = mt.type;
    if (consumeToken(t).empty()) return fail("no media type");
    if (!t.empty()) {
      if (t.front() != '/') return fail("unexpected text after the media type");
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return fail("no media subtype");
      if (!t.empty()) return fail("unexpected text after the media subtype");
    }
  }
  // Keeps the semicolon, so that every round of the loop, the first included, starts at one.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  std::vector<std::pair<std::string, std::string>> ext;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail("malformed parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon
    std::string key = lowerASCII(consumeToken(rest));
    if (key.empty()) return fail("malformed parameter");
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return fail("malformed parameter");
    rest = trimLeft(rest.substr(1));
    std::optional<std::string> value = consumeValue(rest);
    if (!value) return fail("malformed parameter value");
    // "*" alone is a plain key: an RFC 5987 key names the parameter it stands for.
    auto& into = key.size() > 1 && key.ends_with('*') ? ext : mt.params;
    bool seen = false;
    // Repeats are compared within one list and before decoding, so filename and filename* never
    // clash here.
    for (const auto& [k, old] : into) {
      if (k != key) continue;
      if (old != *value) return fail("duplicate parameter " + quote(key));
      seen = true;
    }
    if (!seen) into.emplace_back(std::move(key), std::move(*value));
  }
  for (auto& [k, v] : ext) {
    std::optional<std::string> decoded = decodeExtValue(v);
    // A value that does not decode leaves the plain key, if there is one, untouched.
    if (!decoded) continue;
    std::string base = k.substr(0, k.size() - 1);
    auto it = std::find_if(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == base; });
    // A name given only in extended form is appended, and so comes after the plain parameters.
    if (it != mt.params.end())
      it->second = std::move(*decoded);
    else
      mt.params.emplace_back(std::move(base), std::move(*decoded));
  }
  return mt;
}

}  // namespace stowage::http
