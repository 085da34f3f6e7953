#include "internal/store/pg_pipeline.h"

#include <algorithm>

namespace stowage::store::pg {

namespace {

// How long a statement whose caller gave up may go on running once it is the
// oldest on a shared connection, before the connection is closed under it,
// which ends it in the server; the statements behind it fail with it.
constexpr auto kAbandonedGrace = std::chrono::seconds(1);
constexpr const char* kAbandoned = "a statement given up by its caller did not end: connection closed";

// Hands the statement its outcome: right here when this is its own executor,
// else through it. (The results cannot be copied, so they travel boxed.)
void answer(const std::shared_ptr<InFlight>& f, Outcome outcome) {
  if (!f->home || f->home == currentExecutor()) return (*f->done)(std::move(outcome));
  auto box = std::make_shared<Outcome>(std::move(outcome));
  f->home->post([f, box] { (*f->done)(std::move(*box)); });
}

void handDrained(Conn& conn, Wakeups& out) {
  if (!conn.drained) return;
  out.drained = std::move(conn.drained);
  out.drainedHome = conn.drainedHome;
  conn.drained.reset();
}

// Fails every statement in flight and ends the connection, or, while its
// socket is watched, has the wait's end do so. Under the lock.
void failAll(Conn& conn, const Error& err, Wakeups& out) {
  if (conn.wait) {
    if (conn.state != ConnState::closing) {
      conn.state = ConnState::closing;
      conn.closeReason = err;
      conn.wait->cancel();
    }
    return;
  }
  for (auto& f : conn.inflight)
    if (f->claim()) out.answers.emplace_back(f, fail(err));
  conn.inflight.clear();
  conn.load = 0;
  conn.close();
  // A lease waiting for the answers takes the closed connection and opens it.
  handDrained(conn, out);
}

void onReady(Conn& conn, Executor* ex, unsigned ready);

void watch(Conn& conn, Executor* ex, Wakeups& out) {
  const unsigned events = Executor::kReadable | (conn.unflushed ? Executor::kWritable : 0u);
  conn.wait = ex->waitFd(PQsocket(conn.pg), events, [&conn, ex](unsigned r) { onReady(conn, ex, r); });
  // The executor is shutting down: nothing will read these answers.
  if (!conn.wait) failAll(conn, Error::make("server stopping"), out);
}

void armGrace(Conn& conn, Executor* ex, const std::shared_ptr<InFlight>& f) {
  ex->postAfter(kAbandonedGrace, [&conn, weak = std::weak_ptr<InFlight>(f)] {
    Wakeups out;
    {
      std::lock_guard lock(conn.mu);
      auto still = weak.lock();
      if (still && !conn.inflight.empty() && conn.inflight.front() == still)
        failAll(conn, Error::make(kAbandoned), out);
    }
    out.run();
  });
}

// The oldest statement's results are all in.
void finishOldest(Conn& conn, Wakeups& out) {
  auto f = std::move(conn.inflight.front());
  conn.inflight.pop_front();
  conn.load = conn.inflight.size();
  if (!f->preparedAs.empty() && (f->results.empty() || PQresultStatus(f->results[0].get()) != PGRES_COMMAND_OK))
    conn.prepared.failed(f->prepares, f->preparedAs);
  if (refusedAsReadOnly(f->results)) {
    conn.metReadOnly = true;
    if (conn.state == ConnState::shared || conn.state == ConnState::stalled) conn.state = ConnState::retiring;
  }
  if (f->claim()) out.answers.emplace_back(f, std::move(f->results));
}

// Takes every complete answer, oldest first.
void collect(Conn& conn, Wakeups& out) {
  for (int ends = 0; !conn.inflight.empty() && !PQisBusy(conn.pg);) {
    PGresult* r = PQgetResult(conn.pg);
    // The end of one statement's results; its sync point follows. Two ends
    // in a row would mean libpq has nothing more queued.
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
    finishOldest(conn, out);
  }
}

// After answers were taken: the state that follows, the grace of an
// abandoned statement that became the oldest, and the next wait.
void settle(Conn& conn, Executor* ex, const std::shared_ptr<InFlight>& oldestBefore, Wakeups& out) {
  if (conn.inflight.empty()) {
    switch (conn.state) {
      case ConnState::stalled:
        conn.state = ConnState::shared;
        break;
      case ConnState::retiring:
        conn.close();
        break;
      case ConnState::draining:
        if (PQexitPipelineMode(conn.pg)) {
          conn.state = ConnState::leased;
        } else {
          conn.close();
        }
        handDrained(conn, out);
        break;
      default:
        break;
    }
    return;
  }
  const bool anyAbandoned = std::any_of(conn.inflight.begin(), conn.inflight.end(),
                                        [](const auto& f) { return f->abandoned; });
  if (conn.state == ConnState::stalled && !anyAbandoned) conn.state = ConnState::shared;
  const auto& oldest = conn.inflight.front();
  if (oldest != oldestBefore && oldest->abandoned) armGrace(conn, ex, oldest);
  watch(conn, ex, out);
}

// The socket is ready (or the wait ended without readiness): reads what
// arrived, writes what is left, and hands on every complete answer.
void onReady(Conn& conn, Executor* ex, unsigned ready) {
  Wakeups out;
  {
    std::lock_guard lock(conn.mu);
    conn.wait.reset();
    if (conn.state == ConnState::closing || ready == 0) {
      const Error why = conn.state == ConnState::closing ? *conn.closeReason : Error::make("socket wait failed");
      failAll(conn, why, out);
    } else {
      const auto oldestBefore = conn.inflight.empty() ? nullptr : conn.inflight.front();
      bool ok = !(ready & Executor::kReadable) || PQconsumeInput(conn.pg);
      if (ok && conn.unflushed) {
        const int flushed = PQflush(conn.pg);
        ok = flushed >= 0;
        conn.unflushed = flushed == 1;
      }
      if (ok) collect(conn, out);
      if (!ok || PQstatus(conn.pg) != CONNECTION_OK)
        failAll(conn, connectionError(conn.pg), out);
      else
        settle(conn, ex, oldestBefore, out);
    }
  }
  out.run();
}

}  // namespace

void Conn::close() {
  if (pg) PQfinish(pg);
  pg = nullptr;
  state = ConnState::closed;
  prepared.clear();
  unflushed = false;
  closeReason.reset();
  metReadOnly = false;
}

void Wakeups::run() {
  for (auto& [f, outcome] : answers) answer(f, std::move(outcome));
  if (drained) {
    if (drainedHome && drainedHome == currentExecutor())
      (*drained)(true);
    else
      resumeOn(drainedHome, *drained, true);
  }
}

bool sharable(const Conn& conn) {
  return (conn.state == ConnState::open || conn.state == ConnState::shared) && conn.pg &&
         PQstatus(conn.pg) == CONNECTION_OK;
}

void sendShared(Conn& conn, Executor* ex, std::string_view sql, const std::vector<Param>& params,
                const std::shared_ptr<InFlight>& f, Wakeups& out) {
  const ParamArrays args(params);
  bool queued = true;
  if (conn.state == ConnState::open) {
    queued = PQenterPipelineMode(conn.pg);
    if (queued) conn.state = ConnState::shared;
  }
  const std::string* name = queued ? conn.prepared.find(sql) : nullptr;
  if (queued && !name) {
    // Prepared in the same round trip as its first run.
    name = &conn.prepared.add(sql);
    f->prepares = sql;
    f->preparedAs = *name;
    queued = PQsendPrepare(conn.pg, name->c_str(), f->prepares.c_str(), args.count(), args.types.data());
  }
  queued = queued &&
           PQsendQueryPrepared(conn.pg, name->c_str(), args.count(), args.values.data(), args.lengths.data(),
                               args.formats.data(), 0) &&
           PQpipelineSync(conn.pg);
  const int flushed = queued ? PQflush(conn.pg) : -1;
  // Whatever libpq queued of it is answered in order: it stands in line
  // from here on, and fails with the others if the connection must go.
  conn.inflight.push_back(f);
  conn.load = conn.inflight.size();
  if (flushed < 0) return failAll(conn, connectionError(conn.pg), out);
  conn.unflushed = conn.unflushed || flushed == 1;
  // A wait that is on already reads the earlier statements' answers, after
  // which it writes what is left; a new one watches for both.
  if (!conn.wait) watch(conn, ex, out);
}

void abandon(Conn& conn, Executor* ex, const std::shared_ptr<InFlight>& f) {
  std::lock_guard lock(conn.mu);
  if (std::find(conn.inflight.begin(), conn.inflight.end(), f) == conn.inflight.end()) return;
  f->abandoned = true;
  if (conn.state == ConnState::shared) conn.state = ConnState::stalled;
  if (conn.inflight.front() == f) armGrace(conn, ex, f);
}

bool drainForLease(Conn& conn, Completion<bool> done, Executor* home) {
  if (conn.inflight.empty() && !conn.wait) {
    // Nothing in flight: shared (idle), open or closed.
    if (conn.state == ConnState::shared && !PQexitPipelineMode(conn.pg)) conn.close();
    if (conn.state != ConnState::closed) conn.state = ConnState::leased;
    return true;
  }
  if (conn.state != ConnState::closing) conn.state = ConnState::draining;
  conn.drained.emplace(done);
  conn.drainedHome = home;
  return false;
}

void retire(Conn& conn) {
  if (conn.inflight.empty() && !conn.wait) return conn.close();
  if (conn.state == ConnState::shared || conn.state == ConnState::stalled) conn.state = ConnState::retiring;
}

}  // namespace stowage::store::pg
