/*
 * Converts text at the byte level: decodes and encodes UTF-8, escapes strings for quoting, JSON
 * and markup, writes hex and base64, and parses percent escapes, integers and paths. The UTF-8
 * loops share decodeRune and advance by the length it returns, which is at least 1, so they end on
 * any input. An invalid byte comes back as kReplacementChar with length 1, whereas that character
 * properly encoded has length 3; callers that must tell the two apart test both values.
 */
#include "internal/base/text.h"

#include <boost/url/pct_string_view.hpp>

#include <charconv>
#include <vector>

namespace stowage {

// Needs pos below s.size(), as the first byte is read unchecked. The rune starts out as the
// replacement, so every failing path just returns 1 and the caller goes on at the next byte. For
// example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC and length 3; cut off after 82, it gives
// two invalid bytes.
size_t decodeRune(std::string_view s, size_t pos, char32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const size_t left = s.size() - pos;
  const unsigned char b0 = byte(pos);
  rune = kReplacementChar;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < left && (byte(pos + i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 1;
    rune = ((b0 & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    char32_t r = ((b0 & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
    // Refuses values that fit in two bytes, such as E0 80 80 for zero, and the surrogates, which
    // are no characters of their own.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 1;
    rune = r;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    char32_t r = ((b0 & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
                 ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
    // The lead byte alone does not bound the value: F4 90 80 80 would come to 0x110000, just past
    // the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 1;
    rune = r;
    return 4;
  }
  return 1;
}

// Surrogates and values past the last code point are replaced first, so what is appended is
// well-formed UTF-8. For example, 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (r == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

// Each invalid byte counts as one, so the count matches the number of runes replaceInvalidUTF8
// writes.
size_t countRunes(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t r;
    i += decodeRune(s, i, r);
  }
  return count;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's storage and lives no longer than that.
std::string_view trimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, start, r);
    if (!isUnicodeSpace(r)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back to the start of the last code point. A valid one
  // is at most four bytes long and starts with a byte that is not a
  // continuation byte; anything else is an invalid byte, which is not space.
  while (!s.empty()) {
    size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    char32_t r;
    size_t n = decodeRune(s, begin, r);
    // The decoded length must reach exactly to the end. With a space followed by a stray 0x80, the
    // step back lands on the space, which decodes with length 1 of 2; without this test the wrong
    // byte would be cut off.
    if (begin + n != s.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Gives 0 when the lower case is not ASCII; U+0000 gives 0 as well. U+0130 (dotted capital I) and
// U+212A (the Kelvin sign) are the characters outside ASCII whose simple lower case falls inside
// it.
char lowerToASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r + ('a' - 'A'));
  if (r < 0x80) return static_cast<char>(r);
  if (r == 0x130) return 'i';
  if (r == 0x212A) return 'k';
  return 0;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of the replacement.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    appendRune(out, r);
    i += n;
  }
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// An approximation of Unicode's "printable" class: everything but control
// characters, non-ASCII spaces, format characters and private use.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
      r >= 0xF0000)
    return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // A raw byte is written as two hex digits, so the original stays readable, while a replacement
    // character really present in the text is copied as it is.
    if (r == kReplacementChar && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits = r < 0x80 ? 2 : (r < 0x10000 ? 4 : 8);
          out += digits == 2 ? "\\x" : (digits == 4 ? "\\u" : "\\U");
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  size_t start = 0;
  auto flush = [&](size_t end) { out.append(s.substr(start, end - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = escapeHTML && (b == '<' || b == '>' || b == '&');
      if (b >= 0x20 && b != '"' && b != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (r == kReplacementChar && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Both are legal inside JSON strings but end a line in older JavaScript, so they are escaped
    // whatever escapeHTML says.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
}

// Gives nothing when an escape is malformed, such as a "%" without two hex digits. "a+b%20c"
// becomes "a b c" with plusIsSpace and "a+b c" without. The decoded bytes need not be valid UTF-8:
// "%FF" yields the single byte 0xFF.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  std::string out;
  escaped->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

// Going byte by byte leaves UTF-8 intact, since the bytes of a multi-byte character are all 0x80
// or above. An ampersand that already begins an entity is escaped again, so apply this once.
std::string escapeMarkup(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string hexLower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string base64URL(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, 4/3 of the input rounded up: 1, 2 and 3 bytes give 2, 3 and 4
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  size_t rest = bytes.size() - i;
  // The leftover bits are filled up with zeros and no "=" is added. A single 0xFF gives the
  // indexes 63 and 48, hence "_w".
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (rest == 2) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

// Only A to Z are folded; bytes from 0x80 up must match exactly.
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool parseInt64(std::string_view s, int64_t& out) {
  // from_chars takes a "-" but no "+": one "+" may stand where a "-" could.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this, "+-5" would be read as -5 once the plus is gone.
    if (s.starts_with('-')) return false;
  }
  int64_t value;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole input must be used, so "12x" fails, as do an empty string and a value out of range.
  // On failure out keeps its old value.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = value;
  return true;
}

// Works on the text alone and looks at no file system. The result starts with "/" and has no
// trailing slash except when it is "/" itself. For "/a/./b//../c/" the parts grow to a, b; ".."
// drops b; c follows, giving "/a/c".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../x" gives "/x" and the path cannot
      // climb above its root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

}  // namespace stowage
