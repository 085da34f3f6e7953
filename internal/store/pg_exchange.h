#pragma once
// One PostgreSQL connection driven through libpq's non-blocking API: what
// every use of a connection shares (parameters, results, refusals, waiting
// for its socket), opening it, and the plain exchange of one command at a
// time that a connection lent whole to one caller uses. Private to the store.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace stowage::store::pg {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The server refused a write because it is read-only (a standby, or a
// primary made read-only for a switchover): the connection is replaced, so
// that the next one finds the writable host of a multi-host address.
inline const Error ErrReadOnlyServer = Error::make("read-only server");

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

// A query parameter: a number, or text sent as its bytes.
struct Param {
  Param(int64_t v) : text(std::to_string(v)), isText(false) {}
  Param(std::string_view v) : text(v), isText(true) {}
  Param(const std::string& v) : text(v), isText(true) {}
  std::string text;
  bool isText;
};

// Whether a text parameter holds a NUL character, which PostgreSQL's text
// cannot hold: such a statement is not sent (ErrUnstorableText).
bool holdsNul(const std::vector<Param>& params);

// The parameters as libpq takes them: text as its bytes, numbers as decimal
// text. Points into `params`, which must outlive it.
struct ParamArrays {
  explicit ParamArrays(const std::vector<Param>& params);
  int count() const { return static_cast<int>(types.size()); }
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
};

// Statements prepared on one connection, by their text: the server parses
// and plans each once, not at every run. Names come from a counter that only
// grows, so a name is never given twice on a connection, not even after a
// prepare under it failed.
class PreparedNames {
 public:
  // The name `sql` is prepared under, or null.
  const std::string* find(std::string_view sql) const;
  // A new name for `sql`, recorded as prepared (the prepare is sent with it).
  const std::string& add(std::string_view sql);
  // The prepare under `name` failed: `sql` is prepared afresh next time.
  void failed(std::string_view sql, const std::string& name);
  void clear() { names_.clear(); }

 private:
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
  uint64_t counter_ = 0;
};

// libpq's message about the connection, on one line.
Error connectionError(PGconn* pg);
// The server's refusal of a statement: its primary message, of the kind
// ErrUnique, ErrForeignKey or ErrReadOnlyServer where its code says so.
Error statementError(const PGresult* r);
// The first refusal among a statement's results, else its last result.
Result<ResultPtr> outcomeOf(std::vector<ResultPtr> results);
// Whether any of the results is a refusal because the server is read-only.
bool refusedAsReadOnly(const std::vector<ResultPtr>& results);

// Waits until the socket is ready for any of `events` (Executor::kReadable,
// kWritable), the context ends or the deadline passes; gives what is ready.
// On the server's threads a suspension (the executor watches the socket);
// elsewhere (blockOn) it polls on the calling thread.
Task<Result<unsigned>> waitSocket(const Context& ctx, int fd, unsigned events,
                                  Clock::time_point deadline = Clock::time_point::max());

// Whether the server has ended an idle connection (a restart, an
// administrator's command, an idle limit): it then sends its reason and
// closes. (The service never listens for notifications, so nothing else
// arrives unasked.)
bool closedWhileIdle(PGconn* pg);

// Opens a connection to `url`, in non-blocking mode, its notices going to
// the log. Host names are looked up on the file thread beforehand and handed
// to libpq as addresses, so that no I/O thread ever waits for a name
// server; libpq tries the hosts in order (target_session_attrs chooses
// among them).
Task<Result<PGconn*>> openConnection(const Context& ctx, const std::string& url);

// Sends what libpq holds for the command just queued on `pg` and reads its
// whole answer. On any failure the connection's state is unknown and the
// caller must close it.
Task<Result<std::vector<ResultPtr>>> exchange(const Context& ctx, PGconn* pg);

}  // namespace stowage::store::pg
