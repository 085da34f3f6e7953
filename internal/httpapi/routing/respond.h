#pragma once
// How every handler answers and reads: JSON answers in one exact byte
// format, the error envelope, the {id} parser and the lenient JSON body reader.
#include <cstdint>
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

// Answer to store, object-store and other internal failures.
inline constexpr std::string_view kInternalError = "внутренняя ошибка";

// An internal failure: one ERROR line whose message names the operation and
// whose `err` holds the error's text, and 500 "внутренняя ошибка" (the text
// never reaches the client).
void answerFailure(http::ResponseWriter& w, const http::Request& r, const Error& err, std::string_view operation);

// An error a group of routes expects, and the answer it gets.
struct Refusal {
  const Error& kind;  // a sentinel, recognised through any wrapping
  int status;
  std::string_view message;
};

// The 4xx answers of one group of routes, each by the error kind that leads
// to it: the one place where that group's refusals are written.
class RefusalTable {
 public:
  explicit RefusalTable(std::vector<Refusal> refusals) : refusals_(std::move(refusals)) {}

  // Answers err: its refusal when the table holds its kind, which leaves no
  // trace in the log; otherwise an internal failure of `operation`.
  void answer(http::ResponseWriter& w, const http::Request& r, const Error& err, std::string_view operation) const;
  // Answers the refusal of `kind`, one of the table's.
  void refuse(http::ResponseWriter& w, const http::Request& r, const Error& kind) const {
    answer(w, r, kind, "refusal without an answer");
  }

 private:
  std::vector<Refusal> refusals_;
};

// Kinds every group that reads bodies or ids refuses, and their answers.
inline const Error ErrUnreadableBody = Error::make("unreadable request body");
inline constexpr std::string_view kBadRequest = "некорректный запрос";
inline const Error ErrBadID = Error::make("bad id");
inline constexpr std::string_view kBadID = "некорректный id";

// Faults of the server that the answers present as the client's: a form
// that could not be read answers 400 and a session the guard could not look
// up answers 401, whatever kept them. The answer stays; operators see the
// cause in the metric stowage_http_masked_faults_total{cause} and, with the
// request log on, as the request line's "cause".
enum class ServerFault {
  SpoolFull,      // spool_full: the spool file's disk is full
  SpoolFailed,    // spool_failed: the spool file could not be made or written
  PoolCancelled,  // pool_cancelled: the file pool dropped a job of the form,
                  // the request cancelled while the job waited for its thread
  BodyTimeout,    // body_timeout: the body did not arrive within the time limits
  SessionStore,   // session_store: the store failed the session lookup
};

// Notes the fault behind the request's answer, for the request log and the
// metric.
void noteServerFault(http::Request& r, ServerFault fault);

// A failure that does not stop the request: one WARN line.
void warnFailure(const http::Request& r, const Error& err, std::string_view operation);

// The route's {id} as a signed 64-bit integer; an error of kind ErrBadID
// otherwise.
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
