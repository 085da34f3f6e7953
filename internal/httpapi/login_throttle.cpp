/*
 * Keeps failure counts in two tables, by address key and by name, and turns them into waits. admit
 * reads both and returns a delay or a refusal without sleeping itself; failed adds to both, and
 * succeeded drops the address's entry. One mutex covers both tables. No timer removes expired
 * entries: they stay until a lookup, an eviction or a success meets them.
 */
#include "internal/httpapi/login_throttle.h"

#include <algorithm>

#include "internal/base/netaddr.h"
#include "internal/log/log.h"

namespace stowage::httpapi {

namespace {

// Names longer than any account's count under their first bytes: the table
// keeps no unbounded keys.
constexpr size_t kNameKeyBytes = 128;
constexpr size_t kLoggedNameBytes = 64;

// At most `limit` bytes of s, not splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out; a continuation byte there means the cut would split a
  // character. With a limit of 64, a two-byte character at bytes 63 and 64 moves the cut back to
  // 63.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string addressKey(std::string_view address) {
  auto a = parseIPAddress(address);
  // Text that does not parse as an address is its own key.
  if (!a || a->v4) return std::string(address);
  std::fill(a->bytes.begin() + 8, a->bytes.end(), 0);
  return a->text() + "/64";
}

LoginThrottle::LoginThrottle(bool enabled, Limits limits, std::function<Clock::time_point()> now)
    : enabled_(enabled), limits_(limits), now_(std::move(now)) {}

std::chrono::nanoseconds LoginThrottle::delayFor(int failures, std::chrono::milliseconds cap) const {
  if (failures < limits_.freeFailures) return std::chrono::nanoseconds(0);
  // By default 5 failures give 1 s, 6 give 2 s, 8 give 8 s, and 9 give 16 s before the cap.
  // Stopping at 20 doublings keeps the product within 64 bits.
  int doublings = std::min(failures - limits_.freeFailures, 20);
  return std::min<std::chrono::nanoseconds>(limits_.firstDelay * (int64_t{1} << doublings), cap);
}

LoginThrottle::Entry* LoginThrottle::live(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) return nullptr;
  if (forgotten(it->second, now)) {
    t.erase(it);
    return nullptr;
  }
  return &it->second;
}

LoginThrottle::Entry& LoginThrottle::count(Table& t, std::string key, Clock::time_point now) {
  if (Entry* e = live(t, key, now)) return *e;
  if (t.size() >= limits_.capacity) {
    auto victim = t.begin();
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (forgotten(it->second, now)) {
        victim = it;
        break;
      }
      const Entry &a = it->second, &b = victim->second;
      if (a.failures < b.failures || (a.failures == b.failures && a.lastFailure < b.lastFailure)) victim = it;
    }
    t.erase(victim);
  }
  return t[std::move(key)];
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view address, std::string_view username) {
  if (!enabled_) return {};
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  Admission out;
  if (Entry* a = live(addresses_, addressKey(address), now)) {
    if (auto d = delayFor(a->failures, limits_.addressCap); d.count() > 0) {
      // Turns queue behind nextCheck: at a 10 s delay, three attempts at once get 10 s, 20 s and a
      // refusal, since 30 s exceeds the limit. A refusal leaves nextCheck alone, so it does not
      // lengthen the queue.
      Clock::time_point turn = std::max(now, a->nextCheck) + d;
      if (turn - now > limits_.queueLimit) {
        out.refused = true;
      } else {
        a->nextCheck = turn;
        out.wait = turn - now;
      }
    }
  }
  // Names have no queue: simultaneous attempts on one name get the same delay.
  if (Entry* n = live(names_, std::string(username.substr(0, kNameKeyBytes)), now))
    out.wait = std::max(out.wait, delayFor(n->failures, limits_.nameCap));
  // The name's delay may have given a refused attempt a wait.
  if (out.refused) out.wait = std::chrono::nanoseconds(0);
  if (out.refused || out.wait.count() > 0) throttled_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

int LoginThrottle::failed(std::string_view address, std::string_view username) {
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  Entry& n = count(names_, std::string(username.substr(0, kNameKeyBytes)), now);
  ++n.failures;
  n.lastFailure = now;
  Entry& a = count(addresses_, addressKey(address), now);
  ++a.failures;
  a.lastFailure = now;
  return a.failures;
}

void LoginThrottle::succeeded(std::string_view address) {
  std::lock_guard lk(mu_);
  // The queue position goes with the count; the name's count stays.
  addresses_.erase(addressKey(address));
}

void logFailedLogin(LoginThrottle& throttle, std::string_view client, std::string_view username) {
  int failures = throttle.failed(client, username);
  log::info("login: неверный логин или пароль",
            {{"username", cutUTF8(username, kLoggedNameBytes)}, {"addr", client}, {"failures", failures}});
}

size_t LoginThrottle::size() const {
  std::lock_guard lk(mu_);
  return addresses_.size() + names_.size();
}

}  // namespace stowage::httpapi
