#pragma once
// Header field values made of a type and parameters: a media type
// ("multipart/form-data; boundary=x") or a disposition ("form-data;
// name=file; filename=a.txt").
//
// Grammar: the type is a token, optionally "/" and a second token, with
// blanks around it; then any number of ";" key "=" value, with blanks
// around each piece; a trailing ";" is allowed. Keys are tokens, matched
// without regard to ASCII case. A value is a token or a quoted string;
// inside quotes a backslash escapes the next character only when that is a
// special character (so the unescaped Windows paths some browsers send,
// C:\dir\a.txt, survive), and a CR or LF ends the value as malformed. A key
// given twice with different values is malformed; twice with the same value
// counts once. A key of a name and "*" carries an RFC 5987 value
// (charset'language'percent-encoded, charset UTF-8 or US-ASCII in any case)
// that replaces the plain key's value when it decodes and is dropped when
// it does not.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace stowage::http {

// Space or horizontal tab, the blanks of header values.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A character of a token: visible ASCII except ( ) < > @ , ; : \ " / [ ] ? =.
bool isTokenChar(char c);
// s without blanks at either end.
std::string_view trimBlanks(std::string_view s);
// The elements of a comma-separated header list, each without blanks at
// either end, empty ones included ("a, ,b" gives "a", "", "b").
std::vector<std::string_view> listElements(std::string_view list);

struct MediaType {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // keys lower case, in arrival order

  // The value of a lower-case key, empty without one.
  std::string_view param(std::string_view key) const;
};

Result<MediaType> parseMediaType(std::string_view v);

}  // namespace stowage::http
