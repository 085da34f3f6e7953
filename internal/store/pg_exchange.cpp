/*
 * Opens PostgreSQL connections without blocking, runs one command at a time on them, and turns
 * parameters and results into the forms libpq and the store use. A connection begins in
 * openConnection, which resolves host names on the file pool and then steps libpq's handshake
 * between socket waits. A command queued by the caller goes through exchange, which flushes it and
 * gathers its results; outcomeOf then picks the refusal or the last result, and Row reads the
 * columns. Both the handshake and the exchange suspend only in waitSocket, so cancellation and
 * deadlines are handled there.
 */
#include "internal/store/pg_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/thread_role.h"
#include "internal/base/work_pool.h"
#include "internal/log/log.h"
#include "internal/store/backend.h"
#include "internal/store/store.h"

namespace stowage::store::pg {

namespace {

// Type numbers of the parameters: int8 and text.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A skipped pipeline statement (PGRES_PIPELINE_ABORTED) does not count as failed here, so
// outcomeOf tests for it separately.
bool failed(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

bool hasState(const PGresult* r, const char* state) {
  // The field is null when libpq made the error itself, a lost connection for instance; such a
  // result matches no state.
  const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return s && std::strcmp(s, state) == 0;
}

// The server's notices (NOTICE, WARNING) go to the log as its other lines do,
// never to standard error.
void logNotice(void*, const PGresult* r) {
  // The severity is taken untranslated, so the comparison with WARNING holds whatever language the
  // server writes its messages in.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const std::string text = primary ? primary : trimmed(PQresultErrorMessage(r));
  if (severity && std::strcmp(severity, "WARNING") == 0)
    log::warn("postgres: предупреждение сервера", {{"message", text}});
  else
    log::info("postgres: сообщение сервера", {{"message", text}});
}

}  // namespace

bool holdsNul(const std::vector<Param>& params) {
  return std::any_of(params.begin(), params.end(),
                     [](const Param& p) { return p.isText && p.text.find('\0') != std::string::npos; });
}

// Text goes in binary format (1), where libpq needs the length; numbers go as decimal text (0),
// where it reads up to the terminating NUL and ignores the length. The value pointers lead into
// the strings of `params`, so changing or moving those before the send leaves them dangling.
ParamArrays::ParamArrays(const std::vector<Param>& params) {
  for (const Param& p : params) {
    types.push_back(p.isText ? kText : kInt8);
    values.push_back(p.text.c_str());
    lengths.push_back(static_cast<int>(p.text.size()));
    formats.push_back(p.isText ? 1 : 0);
  }
}

const std::string* PreparedNames::find(std::string_view sql) const {
  auto it = names_.find(sql);
  return it == names_.end() ? nullptr : &it->second;
}

const std::string& PreparedNames::add(std::string_view sql) {
  // The first text gets "s1", the next "s2". A text added again takes a new name in place of its
  // old one. clear() leaves the counter alone, so numbering goes on from where it was.
  return names_.insert_or_assign(std::string(sql), "s" + std::to_string(++counter_)).first->second;
}

void PreparedNames::failed(std::string_view sql, const std::string& name) {
  // Only while the text still maps to that name: a later prepare may have
  // recorded another.
  auto it = names_.find(sql);
  if (it != names_.end() && it->second == name) names_.erase(it);
}

Error connectionError(PGconn* pg) {
  std::string text;
  // A run of line breaks and tabs becomes one space, written only when another character follows:
  // "refused\n\tIs it running" gives "refused Is it running". Breaks at the start or the end leave
  // nothing.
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
  if (text.empty()) text = "соединение с PostgreSQL потеряно";
  return Error::make(text);
}

Error statementError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // The primary message is absent when the error came from libpq and not from the server; the
  // whole message stands in for it.
  std::string text = primary ? primary : trimmed(PQresultErrorMessage(r));
  if (hasState(r, "23505")) return Error::ofKind(ErrUnique, text);
  if (hasState(r, "23503")) return Error::ofKind(ErrForeignKey, text);
  if (hasState(r, "25006")) return Error::ofKind(ErrReadOnlyServer, text);
  return Error::make(text);
}

// Results are searched oldest first, so when a prepare is refused and its run skipped, the caller
// gets the server's reason and not the note about the skip. On success a prepare and its run give
// two results, and the last one, the run's, is returned; the others are freed with the vector.
Result<ResultPtr> outcomeOf(std::vector<ResultPtr> results) {
  for (auto& r : results) {
    if (failed(r.get())) return fail(statementError(r.get()));
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) return fail("statement skipped after an earlier failure");
  }
  if (results.empty()) return fail("no answer");
  return std::move(results.back());
}

bool refusedAsReadOnly(const std::vector<ResultPtr>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const ResultPtr& r) { return failed(r.get()) && hasState(r.get(), "25006"); });
}

Task<Result<unsigned>> waitSocket(const Context& ctx, int fd, unsigned events, Clock::time_point deadline) {
  if (auto err = ctx.err()) co_return fail(*err);
  Executor* ex = currentExecutor();
  bool watched = ex != nullptr;
  unsigned ready = 0;
  if (watched) {
    // Both live outside the callback, in the coroutine's frame, so the cancel hook stays
    // registered until the wait is over.
    std::shared_ptr<FdWait> wait;
    Context::Hook hook;
    ready = co_await waitFor<unsigned>([&](Completion<unsigned> done) {
      wait = ex->waitFd(fd, events, [done](unsigned r) { done(r); });
      // The executor took no watch. Completing with 0 resumes the coroutine at once, and the
      // cleared flag sends it on to the polling loop.
      if (!wait) {
        watched = false;
        return done(0);
      }
      hook = ctx.onCancel([wait] { wait->cancel(); });
      // No timer is set for the default deadline. The timer holds only a weak pointer, so one that
      // fires after the wait has ended finds nothing to cancel.
      if (deadline != Clock::time_point::max())
        ex->postAfter(deadline - Clock::now(), [w = std::weak_ptr<FdWait>(wait)] {
          if (auto live = w.lock()) live->cancel();
        });
    });
  }
  if (!watched) {
    const short want = static_cast<short>(((events & Executor::kReadable) ? POLLIN : 0) |
                                          ((events & Executor::kWritable) ? POLLOUT : 0));
    while (ready == 0 && !ctx.done() && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, want, 0};
      // Cancellation cannot wake poll, so it sleeps at most 100 ms before the loop looks at the
      // context again: with 250 ms left it waits up to 100, 100 and then about 50.
      int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100)));
      if (n < 0 && errno != EINTR) co_return fail(std::string("poll: ") + std::strerror(errno));
      if (n <= 0) continue;
      // An error or hang-up shows as readiness: libpq's next call reports it.
      const bool broken = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      // Masked with `events`, so a caller is told only of what it asked for: a hang-up while
      // waiting to write gives kWritable alone.
      if ((p.revents & POLLIN) || broken) ready |= events & Executor::kReadable;
      if ((p.revents & POLLOUT) || broken) ready |= events & Executor::kWritable;
    }
  }
  // Readiness wins over a cancellation or deadline that came at the same moment; only a wait that
  // ended with nothing ready is explained below.
  if (ready != 0) co_return ready;
  if (auto err = ctx.err()) co_return fail(*err);
  if (Clock::now() >= deadline) co_return fail("timeout");
  co_return fail("socket wait failed");
}

bool closedWhileIdle(PGconn* pg) {
  pollfd p{PQsocket(pg), POLLIN, 0};
  // A zero timeout makes this a look without waiting. Data, a hang-up and a failed poll all count
  // as closed.
  return ::poll(&p, 1, 0) != 0;
}

namespace {

// How long opening a connection may take before it counts as failed: a
// server that never answers must not hold a connection of the pool forever.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

struct ConnDeleter {
  void operator()(PGconn* pg) const { PQfinish(pg); }
};

// Empty parts are kept so that positions still match between the host and port lists: "a,,b" gives
// three parts. An empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (size_t from = 0;;) {
    const size_t to = s.find(sep, from);
    out.push_back(s.substr(from, to - from));
    if (to == std::string::npos) return out;
    from = to + 1;
  }
}

// libpq's host, hostaddr and port lists with every host name of `url`
// replaced by the addresses it has now (each address a host of its own, in
// the resolver's order); none when nothing needs a look-up: addresses,
// socket directories, or a hostaddr given in the address itself. Without
// `lookUp` it only tells whether a look-up is needed; with it, it blocks,
// and runs on the file thread.
struct HostList {
  std::string hosts, hostaddrs, ports;
  bool any = false;
  bool needsLookup = false;
};
Result<HostList> resolveHosts(const std::string& url, bool lookUp) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (!options) {
    PQfreemem(message);
    return HostList{};  // refused at start already; libpq says why when it connects
  }
  std::string host, port, hostaddr;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    // Options the address does not set have a null value.
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "host") host = o->val;
    if (key == "port") port = o->val;
    if (key == "hostaddr") hostaddr = o->val;
  }
  // The values were copied into strings above, since this frees them.
  PQconninfoFree(options);
  const auto hosts = split(host, ','), ports = split(port, ',');
  // An empty host or a socket directory is reached without an address.
  auto isSocket = [](const std::string& h) { return h.empty() || h[0] == '/' || h[0] == '@'; };
  auto needsLookup = [&](const std::string& h) {
    unsigned char buf[sizeof(in6_addr)];
    return !isSocket(h) && inet_pton(AF_INET, h.c_str(), buf) != 1 && inet_pton(AF_INET6, h.c_str(), buf) != 1;
  };
  // A hostaddr given in the address, or no host at all, leaves libpq to work from the address
  // alone.
  if (!hostaddr.empty() || std::none_of(hosts.begin(), hosts.end(), needsLookup)) return HostList{};
  if (!lookUp) {
    HostList pending;
    pending.needsLookup = true;
    return pending;
  }
  forbidOnIoThread("getaddrinfo");
  HostList out;
  // The three lists grow together, one entry in each per address, because libpq matches them by
  // position. The host name stays beside its address, since libpq still uses it for checking the
  // server's certificate and for finding a password.
  auto add = [&](const std::string& h, const std::string& addr, const std::string& p) {
    const bool first = !out.any;
    out.any = true;
    if (!first) out.hosts += ',', out.hostaddrs += ',', out.ports += ',';
    out.hosts += h;
    out.hostaddrs += addr;
    out.ports += p;
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    // A single port serves every host; otherwise ports go by position, and a host without one gets
    // an empty entry, libpq's default. With hosts "a,b" and ports "5432,5433", where a has two
    // addresses, the result is hosts "a,a,b" and ports "5432,5432,5433".
    const std::string p = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
    if (!needsLookup(h)) {
      add(h, isSocket(h) ? "" : h, p);
      continue;
    }
    addrinfo hints{};
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &found); rc != 0)
      return fail("адрес " + quote(h) + ": " + gai_strerror(rc));
    std::vector<std::string> seen;
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* where = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !inet_ntop(a->ai_family, where, text, sizeof text))
        continue;
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.emplace_back(text);
      add(h, text, p);
    }
    freeaddrinfo(found);
    if (seen.empty()) return fail("адрес " + quote(h) + ": нет адресов IPv4 или IPv6");
  }
  return out;
}

}  // namespace

Task<Result<PGconn*>> openConnection(const Context& ctx, const std::string& url) {
  // This first pass only parses, so it may run on an I/O thread; the file pool is used just when a
  // name needs looking up.
  auto resolved = resolveHosts(url, false);
  if (resolved && resolved->needsLookup)
    resolved = co_await filePool().run(ctx, [&] { return resolveHosts(url, true); });
  if (!resolved) co_return fail(Error::wrap("подключиться к PostgreSQL", resolved.error()));
  // Keywords after the expanded address override what it says.
  std::vector<const char*> keys{"dbname", "client_encoding", "application_name"};
  std::vector<const char*> values{url.c_str(), "UTF8", "stowage"};
  if (resolved->any) {
    keys.insert(keys.end(), {"host", "hostaddr", "port"});
    values.insert(values.end(), {resolved->hosts.c_str(), resolved->hostaddrs.c_str(), resolved->ports.c_str()});
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The holder closes the half-open connection on every early return; release() at the end passes
  // ownership to the caller.
  std::unique_ptr<PGconn, ConnDeleter> pg(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!pg) co_return fail("подключиться к PostgreSQL: нет памяти");
  // One limit covers all the hosts libpq tries. It starts after the look-up, whose time is not
  // counted.
  const auto deadline = Clock::now() + kConnectTimeout;
  // libpq wants the first wait to be for writing, before PQconnectPoll is called at all.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (PQstatus(pg.get()) == CONNECTION_BAD) state = PGRES_POLLING_FAILED;
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED)
      co_return fail(Error::wrap("подключиться к PostgreSQL", connectionError(pg.get())));
    // The socket is asked for afresh in each round, as libpq may open another when it moves to the
    // next host.
    auto ready = co_await waitSocket(ctx, PQsocket(pg.get()),
                                     state == PGRES_POLLING_WRITING ? Executor::kWritable : Executor::kReadable,
                                     deadline);
    if (!ready) co_return fail(Error::wrap("подключиться к PostgreSQL", ready.error()));
    state = PQconnectPoll(pg.get());
  }
  // From here PQflush returns 1 when the socket is full instead of blocking, which exchange relies
  // on.
  if (PQsetnonblocking(pg.get(), 1) != 0)
    co_return fail(Error::wrap("подключиться к PostgreSQL", connectionError(pg.get())));
  PQsetNoticeReceiver(pg.get(), logNotice, nullptr);
  co_return pg.release();
}

Task<Result<std::vector<ResultPtr>>> exchange(const Context& ctx, PGconn* pg) {
  const int fd = PQsocket(pg);
  // Until all is sent the server may need its answers read before it reads
  // more, so the wait is for either.
  for (int flushed; (flushed = PQflush(pg)) != 0;) {
    if (flushed < 0) co_return fail(connectionError(pg));
    auto ready = co_await waitSocket(ctx, fd, Executor::kReadable | Executor::kWritable);
    if (!ready) co_return fail(ready.error());
    if ((*ready & Executor::kReadable) && !PQconsumeInput(pg)) co_return fail(connectionError(pg));
  }
  std::vector<ResultPtr> results;
  for (;;) {
    // PQgetResult would block while an answer is incomplete, so it is called only once libpq is no
    // longer busy. Its null marks the end of the command.
    while (PQisBusy(pg)) {
      auto ready = co_await waitSocket(ctx, fd, Executor::kReadable);
      if (!ready) co_return fail(ready.error());
      if (!PQconsumeInput(pg)) co_return fail(connectionError(pg));
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    results.emplace_back(r);
  }
  // A failure of the connection itself shows as a failed result.
  if (PQstatus(pg) != CONNECTION_OK) co_return fail(connectionError(pg));
  // A statement the server refused still arrives here as a success, with the refusal among the
  // results; outcomeOf turns it into an error.
  co_return results;
}

// The position moves on even when the column is missing or NULL, so later reads stay on their own
// columns. The returned pointer belongs to the result.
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
  // The whole value must be a number: "12x" spoils the row though 12 is returned, and a value too
  // large for int64 spoils it and returns 0. Results therefore count only once fault() has been
  // checked.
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

}  // namespace stowage::store::pg
