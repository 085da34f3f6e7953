#pragma once
// Slows down password guessing. Failed sign-ins are counted per client
// address and per user name; a count is forgotten once 15 minutes pass
// without a failure. After 5 failures every further attempt waits before its
// password is checked, 1 s and doubling with each failure:
//  - per address up to 10 s, and the attempts of one address are checked
//    one after another at least that far apart, so sending many at once gains
//    nothing; an attempt that would wait more than 20 s (the queue of its
//    address is full) is refused unchecked;
//  - per user name up to 2 s and never refused: anybody can fail for any
//    name, so the name's delay is what an attacker can impose on its real
//    owner, and it stays short.
// A successful sign-in forgets its address's count. IPv6 addresses count per
// /64, the block one subscriber usually holds. Each table keeps at most
// `capacity` entries; a new one evicts a forgotten one, else the one with the
// fewest failures (the oldest among equals), so a flood of new addresses or
// names cannot push out the counts that matter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = LoginLimits;

  struct Admission {
    bool refused = false;                  // answer as a failure, unchecked
    std::chrono::nanoseconds wait{0};      // before the check
  };

  // `enabled` false: attempts never wait, failures are still counted (for
  // the log line).
  explicit LoginThrottle(bool enabled, Limits limits = Limits{}, std::function<Clock::time_point()> now = Clock::now);

  // Reserves the attempt's turn.
  [[nodiscard]] Admission admit(std::string_view address, std::string_view username);
  // Counts a failure; gives the address's failures within the window.
  int failed(std::string_view address, std::string_view username);
  void succeeded(std::string_view address);

  // Attempts that waited or were refused, since the start.
  uint64_t throttled() const { return throttled_.load(std::memory_order_relaxed); }
  // Entries held, addresses and names together.
  size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point nextCheck;  // the earliest turn of the next attempt (addresses)
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::nanoseconds delayFor(int failures, std::chrono::milliseconds cap) const;
  bool forgotten(const Entry& e, Clock::time_point now) const { return now - e.lastFailure > limits_.window; }
  // The live entry of `key`, or null.
  Entry* live(Table& t, const std::string& key, Clock::time_point now);
  Entry& count(Table& t, std::string key, Clock::time_point now);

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
void logFailedLogin(LoginThrottle& throttle, std::string_view client, std::string_view username);

}  // namespace stowage::httpapi
