#pragma once
// Plain request and response types that handlers see. Nothing here depends on
// the networking library; the server in server.h fills these in.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"

namespace stowage::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A body read that failed because a time limit passed: the request's read or
// write limit, or the stall limit of a body that stopped moving.
inline const Error ErrBodyTimeout = Error::make("i/o timeout");

// The request body, read on demand by the handler. A read suspends the
// handler until bytes arrive, holding no thread meanwhile; nothing is read
// from the socket before the handler asks, so a slow reader slows the client.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // `co_await body->read(buf)` fills up to buf.size() bytes; 0 at the end of
  // the body. Fails when the client goes away or the read time limit passes.
  auto read(std::span<char> buf) {
    return waitFor<Result<size_t>>([this, buf](Completion<Result<size_t>> done) { startRead(buf, done); });
  }

 protected:
  // Starts a read and calls `done` once, from any thread.
  virtual void startRead(std::span<char> buf, Completion<Result<size_t>> done) = 0;
};

// Lets a handler give its request other time limits than the server's.
class RequestLimits {
 public:
  virtual ~RequestLimits() = default;
  // `read` takes the place of the server's read limit (counted from the
  // request's first byte, headers included) and `write` that of its write
  // limit (from the end of the headers to the end of the answer), for the
  // waits that follow. Spans beyond ten years count as ten years. A body
  // that gets no byte for the server's stall limit still fails.
  virtual void setTimeLimits(std::chrono::nanoseconds read, std::chrono::nanoseconds write) = 0;
};

struct Request {
  std::string method;
  std::string target;    // the request-target as received
  std::string path;      // its path, still percent-encoded
  std::string rawQuery;  // after "?", without it
  Headers headers;
  // The IP address of the connection's other end (IPv4 in dotted form also
  // on a dual-stack socket); behind a proxy, the proxy's.
  std::string peerAddress;
  // Cancelled when the client goes away.
  Context ctx;
  BodyReader* body = nullptr;
  // Set by the server; absent for requests made without a connection.
  RequestLimits* limits = nullptr;
  // Values of the matched route's wildcards, percent-decoded.
  std::vector<std::pair<std::string, std::string>> pathValues;
  // Request-scoped values attached by middleware, keyed by the address of a
  // private object of the attaching module.
  std::unordered_map<const void*, std::any> attached;
  // For the request log and metrics. The matched route's pattern (static text of the route table), empty when no
  // route took the request; the signed-in user's id, 0 for none; the
  // request's id, given only while the request log is on; and a fault of the
  // server that its answer presents as the client's (static text from a
  // short fixed list, such as "spool_full"), empty for none.
  std::string_view route;
  int64_t userID = 0;
  std::string id;
  std::string_view fault;

  std::string pathValue(std::string_view name) const;
  // Values of every "Cookie" header, split into name/value pairs in order.
  std::vector<std::pair<std::string, std::string>> cookies() const;
};

// Collects the answer; the server sends it when the handler returns.
class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  // The first call fixes the status; later calls are ignored.
  void writeHeader(int status);
  // Appends to the body, sending status 200 first if no status was set.
  void write(std::string_view data);
  // Like write, for bytes that outlive the answer (files built into the
  // executable): they are sent from where they are, without a copy.
  void writeStatic(std::string_view data);

  int status() const { return status_ ? status_ : 200; }
  // Whether the handler set a status or wrote anything.
  bool answered() const { return status_ != 0; }
  std::string_view body() const { return static_ ? staticBody_ : std::string_view(body_); }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  std::string_view staticBody_;
  bool static_ = false;
};

// Handlers are coroutines: the server keeps the writer and the request alive
// until the task has finished.
using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Answers with a redirect the way browsers expect: Location, and for GET and
// HEAD a short HTML body naming the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace stowage::http
