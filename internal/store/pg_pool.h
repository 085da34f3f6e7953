#pragma once
// Connections to PostgreSQL for the store, private to it. Every wait (for a
// free connection, for the server's answer) is a suspension: libpq runs in
// non-blocking mode and the caller's executor watches the socket, so no
// thread waits for the network. Code with no executor that can watch
// sockets (blockOn at start-up, the administration tool) waits on its own
// thread instead.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace stowage::store::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The columns of one result row, read from left to right in the text
// format. A NULL or a malformed number spoils the row; the first such fault
// is kept.
class Row {
 public:
  Row(const PGresult* r, int row) : r_(r), row_(row) {}
  int64_t integer();
  std::string text();
  Time time() { return Time::fromUnix(integer()); }
  const std::optional<Error>& fault() const { return fault_; }

 private:
  const char* next(int& col);
  void spoil(int col, std::string_view why);
  const PGresult* r_;
  int row_;
  int next_ = 0;
  std::optional<Error> fault_;
};

// A query parameter: a number, or text sent as its bytes (so a NUL byte is
// refused by the server rather than cutting the text short).
struct Param {
  Param(int64_t v) : text(std::to_string(v)), isText(false) {}
  Param(std::string_view v) : text(v), isText(true) {}
  std::string text;
  bool isText;
};

class Pool;
struct Conn;

// A connection held for one operation; back to the pool when dropped.
class Lease {
 public:
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::exchange(o.conn_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Runs one statement with its parameters and gives its result (rows, or
  // the number changed): ErrUnique for a repeated unique value. A failure
  // of the connection, or a cancellation while the statement runs, drops
  // the connection; the pool opens a new one at its next use.
  Task<Result<ResultPtr>> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Statements without parameters, several separated by ";".
  Task<Status> script(const Context& ctx, std::string_view sql);

 private:
  Pool* pool_;
  Conn* conn_;
};

class Pool {
 public:
  Pool(std::string url, int size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection of its own, connected; waits in turn, as a suspension,
  // while all are taken. Fails when the context ends first or when
  // connecting fails. For transactions and for callers whose executor does
  // not watch sockets.
  Task<Result<Lease>> acquire(const Context& ctx);
  // One statement, as Lease::query. On the server's threads it shares a
  // connection with other requests' statements: they go out together and
  // their answers come back in order (libpq's pipeline mode), so a busy
  // service sends and wakes once for many statements.
  Task<Result<ResultPtr>> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Closes the idle connections, and each busy one when it comes back.
  void close();

 private:
  friend class Lease;
  struct Waiter;
  void release(Conn* conn);
  Conn* leastLoaded();
  Task<Status> connect(const Context& ctx, Conn& conn);

  const std::string url_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::vector<Conn*> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<bool> closed_{false};
};

}  // namespace stowage::store::pg
