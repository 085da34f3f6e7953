#pragma once
// How every handler answers and reads: JSON answers in one exact byte
// format, the error envelope, the {id} parser and the lenient JSON body reader.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Encoders for the shapes answers are made of. Records provide their own
// `toJSON(JsonWriter&, const Record&)`, found by argument-dependent lookup.
inline void toJSON(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.key(k).value(v);  // std::map iterates in key byte order
  w.endObject();
}
template <class T>
void toJSON(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) toJSON(w, item);
  w.endArray();
}

// Answers `status` with `json` (one encoded document) and a closing line feed.
void writeEncodedJSON(http::ResponseWriter& w, int status, std::string json);

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  JsonWriter enc;
  toJSON(enc, value);
  writeEncodedJSON(w, status, enc.take());
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// An error a handler expects from an operation, and the answer it gets.
struct Refusal {
  const Error& kind;  // a sentinel, recognised through any wrapping
  int status;
  std::string_view message;
};

// The one way a failed operation is answered. An error of an expected kind
// gets its refusal and leaves no trace in the log; any other is an internal
// failure: one ERROR line whose message names the operation and whose `err`
// holds the error's text, and 500 "внутренняя ошибка" (the text never
// reaches the client).
void answerFailure(http::ResponseWriter& w, const http::Request& r, const Error& err, std::string_view operation,
                   std::initializer_list<Refusal> expected = {});

// A failure that does not stop the request: one WARN line.
void warnFailure(const http::Request& r, const Error& err, std::string_view operation);

// The route's {id} as a signed 64-bit integer.
Result<int64_t> pathID(const http::Request& r);

// One member of a request record: the key it is filled from and where the
// value goes.
struct JSONField {
  std::string_view key;
  std::variant<std::string*, int64_t*> target;
};

// Reads the first JSON value of the body into the fields: an object whose
// members match keys without regard to case (the last one wins), or null.
// Unknown members are ignored; null members leave fields as they are. Fails
// on an empty or malformed body, another kind of value, or a member of the
// wrong kind.
Task<Status> readJSON(http::Request& r, const std::vector<JSONField>& fields);

}  // namespace stowage::httpapi
