#include "internal/store/pg_pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "internal/base/metrics.h"
#include "internal/store/backend.h"
#include "internal/store/store.h"

namespace stowage::store::pg {

namespace {

using Clock = std::chrono::steady_clock;

// How long opening a connection may take before it counts as failed: a
// server that never answers must not hold a connection of the pool forever.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Type numbers of the parameters: int8 and text.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's message about the connection, on one line (it may hold several,
// one per address tried).
Error connectionError(PGconn* pg) {
  std::string text;
  bool space = false;
  for (char c : trimmed(PQerrorMessage(pg))) {
    if (c == '\n' || c == '\t') {
      space = !text.empty();
      continue;
    }
    if (space) text += ' ';
    space = false;
    text += c;
  }
  return Error::make(text);
}

// The server's refusal of a statement: its primary message, of the kind
// ErrUnique for a repeated unique value.
Error statementError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = primary ? primary : trimmed(PQresultErrorMessage(r));
  if (state && std::strcmp(state, "23505") == 0) return Error::ofKind(ErrUnique, text);
  return Error::make(text);
}

// The first failed result's error, else the last result.
Result<ResultPtr> outcomeOf(std::vector<ResultPtr> results) {
  for (auto& r : results) {
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR)
      return fail(statementError(r.get()));
    if (st == PGRES_PIPELINE_ABORTED) return fail("statement skipped after an earlier failure");
  }
  if (results.empty()) return fail("no answer");
  return std::move(results.back());
}

// The parameters as libpq takes them: text as its bytes, numbers as decimal
// text.
struct ParamArrays {
  explicit ParamArrays(const std::vector<Param>& params) {
    for (const Param& p : params) {
      types.push_back(p.isText ? kText : kInt8);
      values.push_back(p.text.c_str());
      lengths.push_back(static_cast<int>(p.text.size()));
      formats.push_back(p.isText ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(types.size()); }
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
};

// Waits until the socket is ready, the context ends or the deadline passes.
// On the server's threads this is a suspension: the executor watches the
// socket. Elsewhere (blockOn) it polls on the calling thread.
Task<Status> waitReady(const Context& ctx, int fd, bool forWrite, Clock::time_point deadline) {
  if (auto err = ctx.err()) co_return fail(*err);
  Executor* ex = currentExecutor();
  bool watched = ex != nullptr;
  bool ready = false;
  if (watched) {
    std::shared_ptr<FdWait> wait;
    Context::Hook hook;
    ready = co_await waitFor<bool>([&](Completion<bool> done) {
      wait = ex->waitFd(fd, forWrite, [done](bool r) { done(r); });
      if (!wait) {
        watched = false;
        return done(false);
      }
      hook = ctx.onCancel([wait] { wait->cancel(); });
      if (deadline != Clock::time_point::max())
        ex->postAfter(deadline - Clock::now(), [w = std::weak_ptr<FdWait>(wait)] {
          if (auto live = w.lock()) live->cancel();
        });
    });
  }
  if (!watched) {
    const short events = forWrite ? POLLOUT : POLLIN;
    while (!ready && !ctx.done() && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100)));
      if (n < 0 && errno != EINTR) co_return fail(std::string("poll: ") + std::strerror(errno));
      ready = n > 0;
    }
  }
  if (ready) co_return Status{};
  if (auto err = ctx.err()) co_return fail(*err);
  if (Clock::now() >= deadline) co_return fail("timeout");
  co_return fail("socket wait failed");
}

// An idle connection has nothing to read unless the server is ending it (a
// restart, an administrator's command, an idle limit): it then sends its
// reason and closes, and the close may not have arrived yet. Such a
// connection is replaced before a statement is sent on it, rather than
// failing the statement. (The service never listens for notifications,
// so nothing else arrives unasked.)
bool closedWhileIdle(PGconn* pg) {
  pollfd p{PQsocket(pg), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

}  // namespace stowage::store::pg

namespace stowage::store {

Result<PostgresTarget> parsePostgresURL(const std::string& url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://"))
    return fail("DATABASE_URL: ожидается адрес postgres:// или postgresql://");
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (!options) {
    std::string why = pg::trimmed(message);
    PQfreemem(message);
    // libpq quotes the piece it could not read, which may be the password.
    const size_t scheme = url.find("://") + 3;
    const size_t at = url.rfind('@', url.find_first_of("/?", scheme));
    if (at != std::string::npos && at > scheme)
      if (size_t colon = url.find(':', scheme); colon < at) {
        const std::string secret = url.substr(colon + 1, at - colon - 1);
        for (size_t p; !secret.empty() && (p = why.find(secret)) != std::string::npos;) why.replace(p, secret.size(), "***");
      }
    return fail("DATABASE_URL: " + why);
  }
  PostgresTarget t;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "host" || (key == "hostaddr" && t.host.empty())) t.host = o->val;
    if (key == "port") t.port = o->val;
    if (key == "dbname") t.database = o->val;
  }
  PQconninfoFree(options);
  if (t.host.empty()) t.host = "localhost";
  if (t.port.empty()) t.port = "5432";
  return t;
}

}  // namespace stowage::store

namespace stowage::store::pg {

const char* Row::next(int& col) {
  col = next_++;
  if (col >= PQnfields(r_)) {
    spoil(col, "missing");
    return nullptr;
  }
  if (PQgetisnull(r_, row_, col)) {
    spoil(col, "NULL");
    return nullptr;
  }
  return PQgetvalue(r_, row_, col);
}

int64_t Row::integer() {
  int col = 0;
  const char* v = next(col);
  if (!v) return 0;
  int64_t out = 0;
  const char* end = v + PQgetlength(r_, row_, col);
  auto [p, ec] = std::from_chars(v, end, out);
  if (ec != std::errc() || p != end) spoil(col, "not an integer");
  return out;
}

std::string Row::text() {
  int col = 0;
  const char* v = next(col);
  if (!v) return {};
  return std::string(v, static_cast<size_t>(PQgetlength(r_, row_, col)));
}

void Row::spoil(int col, std::string_view why) {
  if (fault_) return;
  const char* name = col < PQnfields(r_) ? PQfname(r_, col) : "?";
  fault_ = Error::make("column " + std::string(name) + ": " + std::string(why));
}

using Outcome = Result<std::vector<ResultPtr>>;

// One statement sent on a shared connection, waiting for its answer: every
// result up to the statement's sync point.
struct InFlight {
  std::string prepares;  // the statement text it prepared on the way, if any
  std::vector<ResultPtr> results;
  std::optional<Completion<Outcome>> done;
  Executor* home = nullptr;
  std::atomic<bool> answered{false};  // done was called, by the answer or by a cancellation

  // Calls done once, whoever comes first.
  bool claim() { return !answered.exchange(true); }
};

// One connection of the pool; `pg` is null until connected and again after
// a failure. A connection is either lent whole to one Lease, or shared by
// the statements in flight on it; `mu` guards the shared use.
struct Conn {
  PGconn* pg = nullptr;
  std::mutex mu;
  std::deque<std::shared_ptr<InFlight>> inflight;
  std::atomic<size_t> load{0};  // inflight.size(), read without the lock
  bool reading = false;         // a wait for the answers is on
  std::shared_ptr<FdWait> readWait;
  // The statement being run was given up by its caller: nothing more is
  // sent on this connection until its answers are in.
  bool stalled = false;
  bool leased = false;          // lent whole: nothing more is sent on it shared
  bool pipelining = false;      // in libpq's pipeline mode
  // A Lease waiting for the shared statements in flight to be answered.
  std::optional<Completion<bool>> drained;
  Executor* drainedHome = nullptr;
  // Statements prepared on this connection, by their text: the server
  // parses and plans each once, not at every run.
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
  void drop() {
    if (pg) PQfinish(pg);
    pg = nullptr;
    prepared.clear();
    pipelining = false;
  }
  ~Conn() { drop(); }
};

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
  for (Conn* c : idle_) {
    // One whose answers are awaited stays open until they come: the wait
    // still watches its socket.
    std::lock_guard connLock(c->mu);
    if (!c->reading) c->drop();
  }
}

Task<Result<Lease>> Pool::acquire(const Context& ctx) {
  const auto asked = Clock::now();
  Conn* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail("database is closed");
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
    conn->leased = true;
    if (conn->inflight.empty() && !conn->reading) {
      lock.unlock();
      return done(true);
    }
    conn->drained.emplace(done);
    conn->drainedHome = currentExecutor();
  });
  if (conn->pg && conn->pipelining) {
    if (PQexitPipelineMode(conn->pg))
      conn->pipelining = false;
    else
      conn->drop();
  }
  if (auto err = ctx.err()) co_return fail(*err);
  if (conn->pg && closedWhileIdle(conn->pg)) conn->drop();
  if (!conn->pg || PQstatus(conn->pg) != CONNECTION_OK) {
    Status connected = co_await connect(ctx, *conn);
    if (!connected) co_return fail(connected.error());
  }
  co_return std::move(lease);
}

void Pool::release(Conn* conn) {
  // A connection left inside a transaction, or broken, is not handed on.
  if (conn->pg && (PQstatus(conn->pg) != CONNECTION_OK || PQtransactionStatus(conn->pg) != PQTRANS_IDLE))
    conn->drop();
  {
    std::lock_guard lock(conn->mu);
    conn->leased = false;
  }
  std::unique_lock lock(mu_);
  if (closed_) conn->drop();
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
  conn.drop();
  const char* keys[] = {"dbname", "client_encoding", "application_name", nullptr};
  const char* values[] = {url_.c_str(), "UTF8", "stowage", nullptr};
  conn.pg = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
  if (!conn.pg) co_return fail("подключиться к PostgreSQL: нет памяти");
  const auto deadline = Clock::now() + kConnectTimeout;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (PQstatus(conn.pg) == CONNECTION_BAD) state = PGRES_POLLING_FAILED;
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      Error err = connectionError(conn.pg);
      conn.drop();
      co_return fail(Error::wrap("подключиться к PostgreSQL", err));
    }
    Status ready = co_await waitReady(ctx, PQsocket(conn.pg), state == PGRES_POLLING_WRITING, deadline);
    if (!ready) {
      conn.drop();
      co_return fail(Error::wrap("подключиться к PostgreSQL", ready.error()));
    }
    state = PQconnectPoll(conn.pg);
  }
  if (PQsetnonblocking(conn.pg, 1) != 0) {
    Error err = connectionError(conn.pg);
    conn.drop();
    co_return fail(Error::wrap("подключиться к PostgreSQL", err));
  }
  co_return Status{};
}

Lease::~Lease() {
  if (conn_) pool_->release(conn_);
}

namespace {

// Sends what libpq holds, then reads until the whole answer is in. Gives
// every result of it; the connection is dropped on any failure, since its
// state is then unknown.
Task<Result<std::vector<ResultPtr>>> finish(const Context& ctx, Conn& conn) {
  const int fd = PQsocket(conn.pg);
  for (;;) {
    int flushed = PQflush(conn.pg);
    if (flushed == 0) break;
    if (flushed < 0) co_return fail(connectionError(conn.pg));
    Status ready = co_await waitReady(ctx, fd, true, Clock::time_point::max());
    if (!ready) co_return fail(ready.error());
  }
  std::vector<ResultPtr> results;
  for (;;) {
    while (PQisBusy(conn.pg)) {
      Status ready = co_await waitReady(ctx, fd, false, Clock::time_point::max());
      if (!ready) co_return fail(ready.error());
      if (!PQconsumeInput(conn.pg)) co_return fail(connectionError(conn.pg));
    }
    PGresult* r = PQgetResult(conn.pg);
    if (!r) break;
    results.emplace_back(r);
  }
  co_return results;
}

// outcomeOf, where a failure of the connection itself (which shows as a
// failed result) is reported as the connection's.
Result<ResultPtr> outcome(Conn& conn, std::vector<ResultPtr> results) {
  auto r = outcomeOf(std::move(results));
  if (!r && PQstatus(conn.pg) != CONNECTION_OK) return fail(connectionError(conn.pg));
  return r;
}

// The answer to what was just handed to libpq (`sent` false: it refused
// it); the connection is dropped on any failure.
Task<Result<std::vector<ResultPtr>>> exchange(const Context& ctx, Conn& conn, bool sent) {
  if (!sent) {
    Error err = connectionError(conn.pg);
    conn.drop();
    co_return fail(err);
  }
  auto results = co_await finish(ctx, conn);
  if (!results) conn.drop();
  co_return results;
}

}  // namespace

Task<Result<ResultPtr>> Lease::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  Conn& conn = *conn_;
  if (!conn.pg) co_return fail("нет соединения с PostgreSQL");
  const ParamArrays args(params);
  auto known = conn.prepared.find(sql);
  if (known == conn.prepared.end()) {
    const std::string name = "s" + std::to_string(conn.prepared.size());
    const std::string statement(sql);
    auto prepared = co_await exchange(
        ctx, conn, PQsendPrepare(conn.pg, name.c_str(), statement.c_str(), args.count(), args.types.data()));
    if (!prepared) co_return fail(prepared.error());
    auto ready = outcome(conn, std::move(*prepared));
    if (!ready) co_return fail(ready.error());
    known = conn.prepared.emplace(statement, name).first;
  }
  auto results = co_await exchange(ctx, conn,
                                   PQsendQueryPrepared(conn.pg, known->second.c_str(), args.count(), args.values.data(),
                                                       args.lengths.data(), args.formats.data(), 0));
  if (!results) co_return fail(results.error());
  co_return outcome(conn, std::move(*results));
}

Task<Status> Lease::script(const Context& ctx, std::string_view sql) {
  Conn& conn = *conn_;
  if (!conn.pg) co_return fail("нет соединения с PostgreSQL");
  const std::string statements(sql);
  auto results = co_await exchange(ctx, conn, PQsendQuery(conn.pg, statements.c_str()));
  if (!results) co_return fail(results.error());
  auto last = outcome(conn, std::move(*results));
  if (!last) co_return fail(last.error());
  co_return Status{};
}

namespace {

// Hands the statement its outcome: right here when `here` allows and this
// is its own executor, else through it. (The results cannot be copied, so
// they travel boxed.)
void answer(const std::shared_ptr<InFlight>& f, Outcome outcome, bool here = true) {
  if (!f->home || (here && f->home == currentExecutor())) return (*f->done)(std::move(outcome));
  auto box = std::make_shared<Outcome>(std::move(outcome));
  f->home->post([f, box] { (*f->done)(std::move(*box)); });
}

// What the answers of a shared connection set free, called once its lock
// is released: each may send its next statement on the same connection.
struct Wakeups {
  std::vector<std::pair<std::shared_ptr<InFlight>, Outcome>> answers;
  std::optional<Completion<bool>> drained;
  Executor* drainedHome = nullptr;

  void run() {
    for (auto& [f, outcome] : answers) answer(f, std::move(outcome));
    if (drained) {
      if (drainedHome && drainedHome == currentExecutor())
        (*drained)(true);
      else
        resumeOn(drainedHome, *drained, true);
    }
  }
};

// How long a statement whose caller gave up may go on running on a shared
// connection before the connection is closed under it, which ends it in the
// server; the statements queued behind it fail with it.
constexpr auto kAbandonedGrace = std::chrono::seconds(1);
constexpr const char* kAbandoned = "a statement given up by its caller did not end: connection closed";

// Fails every statement in flight and ends the connection. Under its lock,
// with no wait on its socket.
void failAll(Conn& conn, const Error& err, Wakeups& out) {
  for (auto& f : conn.inflight)
    if (f->claim()) out.answers.emplace_back(f, fail(err));
  conn.inflight.clear();
  conn.load = 0;
  conn.stalled = false;
  conn.drop();
}

void armReading(Conn& conn, Executor* ex);

// The connection's socket can be read: takes in what arrived and hands each
// statement whose answer is complete its results, in the order they were
// sent. Waits again while statements are in flight.
void onReadable(Conn& conn, Executor* ex, bool ready) {
  Wakeups out;
  {
    std::lock_guard lock(conn.mu);
    conn.reading = false;
    conn.readWait.reset();
    if (!ready || !PQconsumeInput(conn.pg)) {
      failAll(conn, ready ? connectionError(conn.pg) : Error::make(conn.stalled ? kAbandoned : "socket wait failed"),
              out);
    } else {
      for (int ends = 0; !conn.inflight.empty() && !PQisBusy(conn.pg);) {
        PGresult* r = PQgetResult(conn.pg);
        // The end of one statement's results; its sync point follows. Two
        // ends in a row would mean libpq has nothing more queued.
        if (!r) {
          if (++ends > 1) break;
          continue;
        }
        ends = 0;
        if (PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
          conn.inflight.front()->results.emplace_back(r);
          continue;
        }
        PQclear(r);
        auto f = std::move(conn.inflight.front());
        conn.inflight.pop_front();
        conn.load = conn.inflight.size();
        // A statement that could not be prepared is prepared again next time.
        if (!f->prepares.empty() && (f->results.empty() || PQresultStatus(f->results[0].get()) != PGRES_COMMAND_OK))
          conn.prepared.erase(f->prepares);
        if (f->claim()) out.answers.emplace_back(f, std::move(f->results));
      }
      if (PQstatus(conn.pg) != CONNECTION_OK) failAll(conn, connectionError(conn.pg), out);
    }
    if (!conn.inflight.empty()) armReading(conn, ex);
    if (conn.inflight.empty()) conn.stalled = false;
    if (conn.inflight.empty() && conn.drained) {
      out.drained = std::move(conn.drained);
      out.drainedHome = conn.drainedHome;
      conn.drained.reset();
    }
  }
  out.run();
}

void armReading(Conn& conn, Executor* ex) {
  conn.reading = true;
  auto wait = ex->waitFd(PQsocket(conn.pg), false, [&conn, ex](bool ready) { onReadable(conn, ex, ready); });
  conn.readWait = wait;
  if (!wait) {
    // The executor is shutting down: nothing will read these answers.
    conn.reading = false;
    Wakeups out;
    failAll(conn, Error::make("server stopping"), out);
    out.run();
  }
}

// Sends one statement on a shared connection. Under the connection's lock.
// False when it could not be sent. `prepares` gets the statement's text
// when it is prepared on the way.
bool send(Conn& conn, std::string_view sql, const std::vector<Param>& params, std::string& prepares) {
  const ParamArrays args(params);
  if (!conn.pipelining) {
    if (!PQenterPipelineMode(conn.pg)) return false;
    conn.pipelining = true;
  }
  auto known = conn.prepared.find(sql);
  if (known == conn.prepared.end()) {
    const std::string name = "s" + std::to_string(conn.prepared.size());
    const std::string statement(sql);
    // Prepared in the same round trip as its first run.
    if (!PQsendPrepare(conn.pg, name.c_str(), statement.c_str(), args.count(), args.types.data())) return false;
    known = conn.prepared.emplace(statement, name).first;
    prepares = statement;
  }
  return PQsendQueryPrepared(conn.pg, known->second.c_str(), args.count(), args.values.data(), args.lengths.data(),
                             args.formats.data(), 0) &&
         PQpipelineSync(conn.pg) && PQflush(conn.pg) == 0;
}

}  // namespace

// The connection with the fewest statements in flight among those shared and
// connected; null when there is none.
Conn* Pool::leastLoaded() {
  Conn* best = nullptr;
  size_t bestLoad = 0;
  for (auto& c : conns_) {
    const size_t load = c->load.load(std::memory_order_relaxed);
    if (best && load >= bestLoad) continue;
    std::lock_guard lock(c->mu);
    if (c->leased || c->stalled || !c->pg) continue;
    // One with nothing in flight may have been ended by the server meanwhile.
    if (!c->reading && c->inflight.empty() && closedWhileIdle(c->pg)) c->drop();
    if (!c->pg || PQstatus(c->pg) != CONNECTION_OK) continue;
    best = c.get();
    bestLoad = load;
  }
  return best;
}

Task<Result<ResultPtr>> Pool::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  Executor* ex = currentExecutor();
  Conn* conn = ex && ex->watchesSockets() && !closed_.load() ? leastLoaded() : nullptr;
  if (!conn) {
    // No executor to read shared answers, or no connection open yet: a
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
    {
      std::unique_lock lock(conn->mu);
      if (conn->leased || !conn->pg) {
        lock.unlock();
        f->claim();
        return done(fail("нет соединения с PostgreSQL"));
      }
      if (!send(*conn, sql, params, f->prepares)) {
        Wakeups out;
        f->claim();
        Error err = connectionError(conn->pg);
        // With answers awaited the wait on the socket ends the connection.
        if (conn->inflight.empty()) failAll(*conn, err, out);
        lock.unlock();
        out.run();
        return done(fail(err));
      }
      conn->inflight.push_back(f);
      conn->load = conn->inflight.size();
      if (!conn->reading) armReading(*conn, ex);
    }
    // A caller that gives up stops waiting at once (never inside the
    // cancellation itself, which holds its own lock); its answer, when it
    // comes, is dropped. When its statement is the one running, nothing
    // more goes on the connection, and if the statement does not end soon
    // the connection is closed, which ends it in the server.
    hook = ctx.onCancel([f, cancelled = ctx, conn, ex] {
      if (!f->claim()) return;
      answer(f, fail(*cancelled.err()), false);
      std::lock_guard lock(conn->mu);
      if (conn->inflight.empty() || conn->inflight.front() != f) return;
      conn->stalled = true;
      ex->postAfter(kAbandonedGrace, [conn, weak = std::weak_ptr<InFlight>(f)] {
        std::lock_guard lock(conn->mu);
        auto still = weak.lock();
        if (still && !conn->inflight.empty() && conn->inflight.front() == still && conn->readWait)
          conn->readWait->cancel();
      });
    });
  });
  if (!got) co_return fail(got.error());
  co_return outcomeOf(std::move(*got));
}

}  // namespace stowage::store::pg
