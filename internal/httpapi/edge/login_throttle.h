#pragma once
// Slows down password guessing. Failed sign-ins are counted per client
// address and per user name; a count is forgotten once 15 minutes pass
// without a failure. After 5 failures every further attempt waits before its
// password is checked, 1 s and doubling with each failure:
//  - per address up to 10 s. The attempts of one address take their turns
//    one after another, each waiting for the one before to end (holding
//    nothing meanwhile), so a burst sent at once is checked as if sent one
//    at a time, its delays counted from the real failures before each turn.
//    An attempt that must wait for failures and whose wait from its arrival
//    would pass 20 s is refused unchecked: at once when its queue is full
//    (attempts in flight counted as the failures they may turn out to be),
//    else when its turn comes. Attempts of an address without failures are
//    never refused, however long they queue behind each other;
//  - per user name up to 2 s and never refused: anybody can fail for any
//    name, so the name's delay is what an attacker can impose on its real
//    owner, and it stays short.
// A turn's check waits for a password thread by its address's failures,
// fewest first, so that sign-ins from addresses without failures are checked
// before any of the failing ones: many failing addresses cannot make a real
// user wait for their hashes. A successful sign-in forgets its address's
// failures for that name only. IPv6 addresses count per /64, the block one
// subscriber usually holds. Each table keeps at most `capacity` entries; a
// new one evicts a forgotten one, else the one with the fewest failures (the
// oldest among equals), so a flood of new addresses or names cannot push out
// the counts that matter. Addresses with attempts in flight are never
// evicted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace stowage::httpapi {

struct LoginLimits {
  int freeFailures = 5;
  std::chrono::minutes window{15};
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds addressCap{10'000};
  std::chrono::milliseconds nameCap{2'000};
  std::chrono::milliseconds queueLimit{20'000};
  size_t capacity = 8192;  // entries per table
};

class LoginThrottle {
  struct Waiter;

 public:
  using Clock = std::chrono::steady_clock;
  using Limits = LoginLimits;

  // What an attempt's turn at its address says.
  struct Turn {
    bool gone = false;                 // its client left while it waited: answer nothing
    bool refused = false;              // answer as a failure, unchecked
    std::chrono::nanoseconds wait{0};  // before the check
    int priority = 0;                  // the check's place among those waiting for a password thread
  };

  // One sign-in attempt from its admission to its outcome. While it lasts it
  // counts at its address; one that ends without an outcome (its client
  // left, it was turned away) stops counting, and gives up its turn.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    bool refused = false;  // at once: answer as a failure, unchecked

    // Waits, holding no thread, until the attempts of the same address
    // admitted before it have ended; then says how long to wait before the
    // check. Must be awaited on an executor.
    Task<Turn> turn(const Context& ctx);
    // The password did not match: counts the failure and gives the
    // address's failures within the window.
    int failed();
    // It matched: the address's failures for this name are forgotten.
    void succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string address, std::string name, Clock::time_point admitted)
        : throttle_(throttle), address_(std::move(address)), name_(std::move(name)), admitted_(admitted) {}
    // Gives up the count and the turn, if held; gives whom to grant it to.
    // mu_ held.
    std::shared_ptr<Waiter> end();
    LoginThrottle* throttle_;
    std::string address_;  // the key the address counts under
    std::string name_;     // the key the name counts under
    Clock::time_point admitted_;
    bool pending_ = false;  // counted at the address, no outcome yet
    bool holdsTurn_ = false;
  };

  // `enabled` false: attempts never wait, failures are still counted (for
  // the log line).
  explicit LoginThrottle(bool enabled, Limits limits = Limits{}, std::function<Clock::time_point()> now = Clock::now);

  // Admits an attempt, or refuses it at once (`refused`).
  [[nodiscard]] Attempt admit(std::string_view address, std::string_view username);
  // Counts a failure outside any attempt; gives the address's failures.
  int failed(std::string_view address, std::string_view username);

  // Attempts that waited or were refused, since the start.
  uint64_t throttled() const { return throttled_.load(std::memory_order_relaxed); }
  // Entries held, addresses and names together.
  size_t size() const;

 private:
  // A turn waited for.
  struct Waiter {
    std::atomic<bool> ended{false};  // granted, or its wait abandoned
    std::optional<Completion<bool>> resume;
    Executor* home = nullptr;
  };
  struct Entry {
    int failures = 0;
    int pending = 0;  // admitted attempts without an outcome (addresses)
    Clock::time_point lastFailure;
    Clock::time_point nextCheck;  // the latest turn reserved so far, as estimated (addresses)
    // The failures of the first few names tried from the address, which a
    // success under that name forgets (addresses).
    std::vector<std::pair<std::string, int>> byName;
    bool turnTaken = false;                        // an attempt holds the address's turn
    std::deque<std::shared_ptr<Waiter>> waiters;  // attempts waiting for it, in order
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::nanoseconds delayFor(int failures, std::chrono::milliseconds cap) const;
  // The live entry of `key`, or null; the failures of one past its window are
  // forgotten.
  Entry* live(Table& t, const std::string& key, Clock::time_point now);
  Entry& entry(Table& t, std::string key, Clock::time_point now);
  int countFailure(const std::string& address, const std::string& name, Clock::time_point now);
  Task<bool> takeTurn(const std::string& address, const Context& ctx);
  Turn turnOf(const Attempt& attempt);
  // The next attempt waiting for the address's turn, which it now holds; null
  // when none waits and the turn is free. mu_ held.
  std::shared_ptr<Waiter> passTurn(Entry& a);
  // Wakes the attempt passTurn gave, once mu_ is released.
  static void grant(const std::shared_ptr<Waiter>& next);

  const bool enabled_;
  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  Table addresses_, names_;
  std::atomic<uint64_t> throttled_{0};
};

// The key an address counts under: IPv6 addresses by their /64.
std::string addressKey(std::string_view address);

// Counts a failed sign-in and logs it at INFO for tools such as fail2ban:
//   "msg":"login: неверный логин или пароль","username":"<as sent, cut to
//   64 bytes>","addr":"<client address>","failures":<count of the address>
// The password never appears.
void logFailedLogin(LoginThrottle::Attempt& attempt, std::string_view client, std::string_view username);

}  // namespace stowage::httpapi
