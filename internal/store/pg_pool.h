#pragma once
// Connections to PostgreSQL for the store, private to it. Every wait (for a
// free connection, for the server's answer) is a suspension: libpq runs in
// non-blocking mode and the caller's executor watches the socket, so no
// thread waits for the network. Code with no executor that can watch
// sockets (blockOn at start-up, the administration tool) waits on its own
// thread instead.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/pg_exchange.h"

namespace stowage::store::pg {

class Pool;
struct Conn;

// A connection lent whole to one caller, for a transaction; back to the pool
// when dropped. A connection left inside a transaction or broken is closed
// rather than handed on.
class Lease {
 public:
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::exchange(o.conn_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Runs one statement with its parameters and gives its result (rows, or
  // the number changed). A failure of the connection, or a cancellation
  // while the statement runs, closes the connection; the pool opens a new
  // one at its next use. So does a refusal because the server is read-only.
  Task<Result<ResultPtr>> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Statements without parameters, several separated by ";".
  Task<Status> script(const Context& ctx, std::string_view sql);

 private:
  Task<Result<std::vector<ResultPtr>>> exchangeOrClose(const Context& ctx, bool sent);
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
  // while all are lent. Fails when the context ends first or when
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
  // The connection with the fewest statements in flight among those that
  // can take one now, locked; null when there is none.
  Conn* lockLeastLoaded();
  Task<Status> connect(const Context& ctx, Conn& conn);

  const std::string url_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::vector<Conn*> idle_;  // not lent (they may be shared)
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<bool> closed_{false};
};

}  // namespace stowage::store::pg
