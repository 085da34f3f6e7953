#include "internal/store/pg_pool.h"

#include <algorithm>

#include "internal/base/metrics.h"
#include "internal/store/backend.h"
#include "internal/store/pg_pipeline.h"
#include "internal/store/store.h"

namespace stowage::store::pg {

namespace {

// Closes a connection the caller holds as a lease; under its lock all the
// same, since the pool reads the states of all connections.
void closeLeased(Conn& conn) {
  std::lock_guard lock(conn.mu);
  conn.close();
  conn.state = ConnState::leased;
}

}  // namespace

struct Pool::Waiter {
  std::optional<Completion<Conn*>> done;
  Executor* home = nullptr;
};

Pool::Pool(std::string url, int size) : url_(std::move(url)) {
  for (int i = 0; i < std::max(1, size); ++i) {
    conns_.push_back(std::make_unique<Conn>());
    idle_.push_back(conns_.back().get());
  }
}

Pool::~Pool() { close(); }

void Pool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // One whose answers are awaited closes once they are in.
  for (Conn* c : idle_) {
    std::lock_guard connLock(c->mu);
    retire(*c);
  }
}

Task<Result<Lease>> Pool::acquire(const Context& ctx) {
  const auto asked = Clock::now();
  Conn* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail("database is closed");
    // The one given back last: an open connection is used again rather
    // than another opened, so statements crowd onto few connections, where
    // the server answers them in larger batches.
    if (!idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    }
  }
  if (!conn) {
    auto waiter = std::make_shared<Waiter>();
    Context::Hook hook;
    conn = co_await waitFor<Conn*>([&](Completion<Conn*> done) {
      {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
          Conn* c = idle_.back();
          idle_.pop_back();
          return done(c);
        }
        waiter->done.emplace(done);
        waiter->home = currentExecutor();
        waiters_.push_back(waiter);
      }
      // A waiter whose caller gave up leaves the queue at once.
      hook = ctx.onCancel([this, waiter] {
        std::unique_lock lock(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) return;
        waiters_.erase(it);
        lock.unlock();
        resumeOn(waiter->home, *waiter->done, static_cast<Conn*>(nullptr));
      });
    });
    if (!conn) co_return fail(*ctx.err());
  }
  if (metrics::enabled()) connectionWaits().observe(Clock::now() - asked);
  Lease lease(this, conn);
  // Shared statements still in flight on it are answered first.
  co_await waitFor<bool>([&](Completion<bool> done) {
    std::unique_lock lock(conn->mu);
    if (!drainForLease(*conn, done, currentExecutor())) return;
    lock.unlock();
    done(true);
  });
  // From here the lease alone uses the connection.
  if (conn->pg && (conn->metReadOnly || closedWhileIdle(conn->pg))) closeLeased(*conn);
  if (auto err = ctx.err()) co_return fail(*err);
  if (!conn->pg || PQstatus(conn->pg) != CONNECTION_OK) {
    Status connected = co_await connect(ctx, *conn);
    if (!connected) co_return fail(connected.error());
  }
  co_return std::move(lease);
}

void Pool::release(Conn* conn) {
  {
    std::lock_guard lock(conn->mu);
    // A connection left inside a transaction, or broken, is not handed on.
    if (conn->pg && (PQstatus(conn->pg) != CONNECTION_OK || PQtransactionStatus(conn->pg) != PQTRANS_IDLE))
      conn->close();
    conn->state = conn->pg ? ConnState::open : ConnState::closed;
  }
  std::unique_lock lock(mu_);
  if (closed_) {
    std::lock_guard connLock(conn->mu);
    conn->close();
  }
  if (waiters_.empty()) {
    idle_.push_back(conn);
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // On the waiter's own executor it continues right here, up to its next
  // wait: a hand-over through the queue would cost a wake-up per request
  // while every connection is busy.
  if (next->home && next->home == currentExecutor()) return (*next->done)(conn);
  resumeOn(next->home, *next->done, conn);
}

Task<Status> Pool::connect(const Context& ctx, Conn& conn) {
  closeLeased(conn);
  auto pg = co_await openConnection(ctx, url_);
  if (!pg) co_return fail(pg.error());
  std::lock_guard lock(conn.mu);
  conn.pg = *pg;
  conn.state = ConnState::leased;
  co_return Status{};
}

Lease::~Lease() {
  if (conn_) pool_->release(conn_);
}

Task<Result<std::vector<ResultPtr>>> Lease::exchangeOrClose(const Context& ctx, bool sent) {
  Conn& conn = *conn_;
  if (!sent) {
    Error err = connectionError(conn.pg);
    closeLeased(conn);
    co_return fail(err);
  }
  auto results = co_await exchange(ctx, conn.pg);
  if (!results || refusedAsReadOnly(*results)) closeLeased(conn);
  co_return results;
}

Task<Result<ResultPtr>> Lease::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  Conn& conn = *conn_;
  if (holdsNul(params)) co_return fail(Error::wrap("store", ErrUnstorableText));
  if (!conn.pg) co_return fail("нет соединения с PostgreSQL");
  const ParamArrays args(params);
  const std::string* name = conn.prepared.find(sql);
  if (!name) {
    const std::string statement(sql);
    const std::string fresh = conn.prepared.add(statement);
    auto prepared = co_await exchangeOrClose(
        ctx, PQsendPrepare(conn.pg, fresh.c_str(), statement.c_str(), args.count(), args.types.data()));
    if (!prepared) co_return fail(prepared.error());
    auto ready = outcomeOf(std::move(*prepared));
    if (!ready) {
      conn.prepared.failed(statement, fresh);
      co_return fail(ready.error());
    }
    name = conn.prepared.find(sql);
  }
  auto results = co_await exchangeOrClose(ctx, PQsendQueryPrepared(conn.pg, name->c_str(), args.count(),
                                                                   args.values.data(), args.lengths.data(),
                                                                   args.formats.data(), 0));
  if (!results) co_return fail(results.error());
  co_return outcomeOf(std::move(*results));
}

Task<Status> Lease::script(const Context& ctx, std::string_view sql) {
  Conn& conn = *conn_;
  if (!conn.pg) co_return fail("нет соединения с PostgreSQL");
  const std::string statements(sql);
  auto results = co_await exchangeOrClose(ctx, PQsendQuery(conn.pg, statements.c_str()));
  if (!results) co_return fail(results.error());
  auto last = outcomeOf(std::move(*results));
  if (!last) co_return fail(last.error());
  co_return Status{};
}

Conn* Pool::lockLeastLoaded() {
  // Chosen by the counts read without locks, then checked under the chosen
  // one's lock: another request may have leased or failed it meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Conn* best = nullptr;
    for (auto& c : conns_)
      if (!best || c->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) {
        std::lock_guard lock(c->mu);
        // One with nothing in flight may have been ended by the server meanwhile.
        if (c->pg && c->inflight.empty() && !c->wait && sharable(*c) && closedWhileIdle(c->pg)) c->close();
        if (sharable(*c)) best = c.get();
      }
    if (!best) return nullptr;
    best->mu.lock();
    if (sharable(*best)) return best;
    best->mu.unlock();
  }
  return nullptr;
}

Task<Result<ResultPtr>> Pool::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  if (holdsNul(params)) co_return fail(Error::wrap("store", ErrUnstorableText));
  Executor* ex = currentExecutor();
  Conn* conn = ex && ex->watchesSockets() && !closed_.load() ? lockLeastLoaded() : nullptr;
  if (!conn) {
    // No executor to read shared answers, or no connection open now: a
    // connection of its own (which opens one).
    auto lease = co_await acquire(ctx);
    if (!lease) co_return fail(lease.error());
    co_return co_await lease->query(ctx, sql, params);
  }
  auto f = std::make_shared<InFlight>();
  Context::Hook hook;
  Outcome got = co_await waitFor<Outcome>([&](Completion<Outcome> done) {
    f->done.emplace(done);
    f->home = ex;
    Wakeups out;
    sendShared(*conn, ex, sql, params, f, out);
    conn->mu.unlock();
    out.run();
    // A caller that gives up stops waiting at once: its answer is handed to
    // it through its executor (never inside the cancellation itself, which
    // holds its own lock), and the statement's own answer, when it comes,
    // is dropped.
    hook = ctx.onCancel([f, cancelled = ctx, conn, ex] {
      if (!f->claim()) return;
      ex->post([f, why = *cancelled.err()] { (*f->done)(fail(why)); });
      abandon(*conn, ex, f);
    });
  });
  if (!got) co_return fail(got.error());
  co_return outcomeOf(std::move(*got));
}

}  // namespace stowage::store::pg
