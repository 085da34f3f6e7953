#include "internal/httpapi/edge/login_throttle.h"

#include <algorithm>

#include "internal/base/netaddr.h"
#include "internal/log/log.h"

namespace stowage::httpapi {

namespace {

// Names longer than any account's count under their first bytes: the table
// keeps no unbounded keys.
constexpr size_t kNameKeyBytes = 128;
constexpr size_t kLoggedNameBytes = 64;
// Per address, the names whose failures a success can forget; failures under
// further names only count.
constexpr size_t kNamesPerAddress = 8;
// Addresses with this many failures and more share the last place in the
// password threads' queue.
constexpr int kLowestPriority = 1000;

std::string nameKey(std::string_view username) { return std::string(username.substr(0, kNameKeyBytes)); }

// The failures counted under `name` at an address, if tracked.
template <class Entry>
auto failuresUnder(Entry& address, const std::string& name) {
  return std::find_if(address.byName.begin(), address.byName.end(), [&](const auto& p) { return p.first == name; });
}

// At most `limit` bytes of s, not splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string addressKey(std::string_view address) {
  auto a = parseIPAddress(address);
  if (!a || a->v4) return std::string(address);
  std::fill(a->bytes.begin() + 8, a->bytes.end(), 0);
  return a->text() + "/64";
}

LoginThrottle::LoginThrottle(bool enabled, Limits limits, std::function<Clock::time_point()> now)
    : enabled_(enabled), limits_(limits), now_(std::move(now)) {}

std::chrono::nanoseconds LoginThrottle::delayFor(int failures, std::chrono::milliseconds cap) const {
  if (failures < limits_.freeFailures) return std::chrono::nanoseconds(0);
  int doublings = std::min(failures - limits_.freeFailures, 20);
  return std::min<std::chrono::nanoseconds>(limits_.firstDelay * (int64_t{1} << doublings), cap);
}

LoginThrottle::Entry* LoginThrottle::live(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) return nullptr;
  Entry& e = it->second;
  if (now - e.lastFailure > limits_.window) {
    if (e.pending == 0) {
      t.erase(it);
      return nullptr;
    }
    e.failures = 0;
    e.byName.clear();
  }
  return &e;
}

LoginThrottle::Entry& LoginThrottle::entry(Table& t, std::string key, Clock::time_point now) {
  if (Entry* e = live(t, key, now)) return *e;
  if (t.size() >= limits_.capacity) {
    auto victim = t.end();
    for (auto it = t.begin(); it != t.end(); ++it) {
      const Entry& a = it->second;
      if (a.pending > 0) continue;
      if (now - a.lastFailure > limits_.window) {
        victim = it;
        break;
      }
      if (victim == t.end()) {
        victim = it;
        continue;
      }
      const Entry& b = victim->second;
      if (a.failures < b.failures || (a.failures == b.failures && a.lastFailure < b.lastFailure)) victim = it;
    }
    // When every entry has attempts in flight the table holds one more: the
    // connections behind them are bounded anyway.
    if (victim != t.end()) t.erase(victim);
  }
  return t[std::move(key)];
}

LoginThrottle::Attempt LoginThrottle::admit(std::string_view address, std::string_view username) {
  const Clock::time_point now = now_();
  Attempt out(this, addressKey(address), nameKey(username), now);
  if (!enabled_) return out;
  std::lock_guard lk(mu_);
  Entry& a = entry(addresses_, out.address_, now);
  // An address that has failed has its attempts in flight counted as the
  // failures they may turn out to be, and the turns they will take
  // estimated: one whose turn would come too late is refused right away.
  // An address without failures is not held up by its own successes.
  if (a.failures > 0) {
    if (auto d = delayFor(a.failures + a.pending, limits_.addressCap); d.count() > 0) {
      Clock::time_point turn = std::max(now, a.nextCheck) + d;
      if (turn - now > limits_.queueLimit) {
        out.refused = true;
        throttled_.fetch_add(1, std::memory_order_relaxed);
        return out;
      }
      a.nextCheck = turn;
    }
  }
  ++a.pending;
  out.pending_ = true;
  return out;
}

Task<bool> LoginThrottle::takeTurn(const std::string& address, const Context& ctx) {
  std::shared_ptr<Waiter> me;  // made only when the turn is taken
  Context::Hook hook;
  bool granted = co_await waitFor<bool>([&](Completion<bool> done) {
    {
      std::lock_guard lk(mu_);
      Entry& a = addresses_[address];  // held in place by the attempt's count
      if (!a.turnTaken) {
        a.turnTaken = true;
        return done(true);
      }
      me = std::make_shared<Waiter>();
      me->home = currentExecutor();
      me->resume.emplace(done);
      a.waiters.push_back(me);
    }
    hook = ctx.onCancel([me] {
      if (me->ended.exchange(true)) return;
      resumeOn(me->home, *me->resume, false);
    });
  });
  co_return granted;
}

std::shared_ptr<LoginThrottle::Waiter> LoginThrottle::passTurn(Entry& a) {
  while (!a.waiters.empty()) {
    std::shared_ptr<Waiter> next = std::move(a.waiters.front());
    a.waiters.pop_front();
    if (!next->ended.exchange(true)) return next;
    // Its client has left.
  }
  a.turnTaken = false;
  return nullptr;
}

void LoginThrottle::grant(const std::shared_ptr<Waiter>& next) {
  if (next) resumeOn(next->home, *next->resume, true);
}

LoginThrottle::Turn LoginThrottle::turnOf(const Attempt& attempt) {
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  Turn out;
  Entry* a = live(addresses_, attempt.address_, now);
  const int failures = a ? a->failures : 0;
  out.priority = std::min(failures, kLowestPriority);
  const std::chrono::nanoseconds d = delayFor(failures, limits_.addressCap);
  // Only a delay for failures refuses: attempts of an address without
  // failures that queue behind each other are all checked.
  if (d.count() > 0 && (now - attempt.admitted_) + d > limits_.queueLimit) {
    out.refused = true;
  } else {
    out.wait = d;
    if (Entry* n = live(names_, attempt.name_, now)) out.wait = std::max(out.wait, delayFor(n->failures, limits_.nameCap));
  }
  if (out.refused || out.wait.count() > 0) throttled_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

int LoginThrottle::countFailure(const std::string& address, const std::string& name, Clock::time_point now) {
  Entry& n = entry(names_, name, now);
  ++n.failures;
  n.lastFailure = now;
  Entry& a = entry(addresses_, address, now);
  ++a.failures;
  a.lastFailure = now;
  auto mine = failuresUnder(a, name);
  if (mine != a.byName.end())
    ++mine->second;
  else if (a.byName.size() < kNamesPerAddress)
    a.byName.emplace_back(name, 1);
  return a.failures;
}

int LoginThrottle::failed(std::string_view address, std::string_view username) {
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  return countFailure(addressKey(address), nameKey(username), now);
}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : refused(other.refused),
      throttle_(other.throttle_),
      address_(std::move(other.address_)),
      name_(std::move(other.name_)),
      admitted_(other.admitted_),
      pending_(std::exchange(other.pending_, false)),
      holdsTurn_(std::exchange(other.holdsTurn_, false)) {}

LoginThrottle::Attempt::~Attempt() {
  if (!pending_) return;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(throttle_->mu_);
    next = end();
  }
  grant(next);
}

std::shared_ptr<LoginThrottle::Waiter> LoginThrottle::Attempt::end() {
  auto it = throttle_->addresses_.find(address_);
  if (!std::exchange(pending_, false) || it == throttle_->addresses_.end()) return nullptr;
  Entry& a = it->second;
  --a.pending;
  std::shared_ptr<Waiter> next;
  if (std::exchange(holdsTurn_, false)) next = throttle_->passTurn(a);
  if (a.pending == 0 && a.failures == 0) throttle_->addresses_.erase(it);
  return next;
}

Task<LoginThrottle::Turn> LoginThrottle::Attempt::turn(const Context& ctx) {
  if (!pending_) co_return Turn{};  // the throttle is off
  // Named first: g++ 12 never starts a coroutine whose co_await sits in the
  // condition of an `if` that co_returns a value.
  const bool mine = co_await throttle_->takeTurn(address_, ctx);
  if (!mine) co_return Turn{.gone = true};
  holdsTurn_ = true;
  co_return throttle_->turnOf(*this);
}

int LoginThrottle::Attempt::failed() {
  const Clock::time_point now = throttle_->now_();
  std::shared_ptr<Waiter> next;
  int failures;
  {
    std::lock_guard lk(throttle_->mu_);
    // Counted first: the entry must not go while the attempt ends.
    failures = throttle_->countFailure(address_, name_, now);
    next = end();
  }
  grant(next);
  return failures;
}

void LoginThrottle::Attempt::succeeded() {
  std::unique_lock lk(throttle_->mu_);
  auto it = throttle_->addresses_.find(address_);
  if (it != throttle_->addresses_.end()) {
    Entry& a = it->second;
    auto mine = failuresUnder(a, name_);
    if (mine != a.byName.end()) {
      a.failures -= mine->second;
      a.byName.erase(mine);
    }
    // A success from the address makes the estimate of its turns start over.
    if (a.failures == 0) a.nextCheck = {};
  }
  std::shared_ptr<Waiter> next = end();
  lk.unlock();
  grant(next);
}

void logFailedLogin(LoginThrottle::Attempt& attempt, std::string_view client, std::string_view username) {
  int failures = attempt.failed();
  log::info("login: неверный логин или пароль",
            {{"username", cutUTF8(username, kLoggedNameBytes)}, {"addr", client}, {"failures", failures}});
}

size_t LoginThrottle::size() const {
  std::lock_guard lk(mu_);
  return addresses_.size() + names_.size();
}

}  // namespace stowage::httpapi
