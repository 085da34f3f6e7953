#pragma once
// A connection of the pool and the statements of several requests that share
// it in libpq's pipeline mode: each statement goes out with its own sync
// point, and the answers come back in the order the statements were sent.
//
// The one invariant: every statement libpq has queued on the connection is
// in `inflight`, in the same order, until its sync point has been read.
// PQflush answering 1 means "queued, not all written yet", never a failure;
// a connection that cannot keep the invariant is closed and every statement
// in flight on it fails with it. Private to the store.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/pg_exchange.h"

namespace stowage::store::pg {

using Outcome = Result<std::vector<ResultPtr>>;

// One statement sent on a shared connection, waiting for its answer: every
// result up to its sync point.
struct InFlight {
  std::vector<ResultPtr> results;
  std::optional<Completion<Outcome>> done;
  Executor* home = nullptr;
  // The statement's text and the name it was prepared under on the way,
  // when it was.
  std::string prepares, preparedAs;
  // Its caller gave up: its answer is dropped, and once it is the oldest in
  // flight it may run only for a short grace before the connection is cut.
  bool abandoned = false;
  std::atomic<bool> answered{false};  // done was called, by the answer or by a cancellation

  // Calls done once, whoever comes first.
  bool claim() { return !answered.exchange(true); }
};

enum class ConnState {
  closed,    // no server connection; the next lease opens one
  open,      // connected, not in pipeline mode, nothing in flight
  shared,    // in pipeline mode, carrying statements of any number of requests
  stalled,   // shared, but a statement whose caller gave up is in flight:
             // nothing more is sent until it is answered or cut off
  retiring,  // shared, but the server refused a write as read-only: nothing
             // more is sent, and it closes once its statements are answered
  draining,  // wanted whole by a lease: nothing more is sent, and the lease
             // takes it once its statements are answered
  leased,    // lent whole to one lease, which alone uses it
  closing,   // failed or cut off while its socket was watched: closes, and
             // fails what is in flight, once the wait has ended
};

// One connection of the pool. `mu` guards everything but the use a lease
// makes of `pg` while it holds the connection.
struct Conn {
  std::mutex mu;
  ConnState state = ConnState::closed;
  PGconn* pg = nullptr;
  PreparedNames prepared;
  std::deque<std::shared_ptr<InFlight>> inflight;
  std::atomic<size_t> load{0};  // inflight.size(), read without the lock
  // Shared: libpq holds output that the socket did not take yet.
  bool unflushed = false;
  // Shared: the one wait on the socket, while it is on.
  std::shared_ptr<FdWait> wait;
  // Why a closing connection fails what is in flight.
  std::optional<Error> closeReason;
  // The server refused a write as read-only: a lease that drained this
  // connection opens a new one rather than use it.
  bool metReadOnly = false;
  // A lease waiting for the statements in flight to be answered.
  std::optional<Completion<bool>> drained;
  Executor* drainedHome = nullptr;

  // Ends the server connection; under the lock (or the lease), with no wait
  // on its socket.
  void close();
  ~Conn() { close(); }
};

// Sends one statement on a shared connection, on executor `ex`, which reads
// the answers. `f` is answered in every case: by its results, or with the
// connection's failure when it cannot be queued, which fails everything in
// flight and closes the connection. The caller holds conn.mu and checked
// sharable(conn).
struct Wakeups;
void sendShared(Conn& conn, Executor* ex, std::string_view sql, const std::vector<Param>& params,
                const std::shared_ptr<InFlight>& f, Wakeups& out);
// Whether a statement may be sent on the connection now. Under conn.mu.
bool sharable(const Conn& conn);
// The caller of `f` gave up (its answer has been handed to it): marks it,
// stops new statements on the connection, and arms the grace once it is the
// oldest in flight. Takes conn.mu.
void abandon(Conn& conn, Executor* ex, const std::shared_ptr<InFlight>& f);
// A lease wants the connection whole: true when it may take it now (nothing
// in flight); otherwise `done` is called once the statements in flight are
// answered. Under conn.mu.
bool drainForLease(Conn& conn, Completion<bool> done, Executor* home);
// Closes the connection once nothing is in flight (the pool is closing).
// Under conn.mu.
void retire(Conn& conn);

// What the answers of a shared connection set free, run once its lock is
// released: nothing resumes a waiting coroutine while the lock is held.
struct Wakeups {
  std::vector<std::pair<std::shared_ptr<InFlight>, Outcome>> answers;
  std::optional<Completion<bool>> drained;
  Executor* drainedHome = nullptr;
  void run();
};

}  // namespace stowage::store::pg
