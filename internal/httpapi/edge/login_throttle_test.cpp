// The sign-in throttle's counts, waits and turns.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "internal/httpapi/edge/login_throttle.h"

namespace stowage::httpapi {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class FakeClock {
 public:
  Clock::time_point now() const { return t_; }
  void advance(Clock::duration d) { t_ += d; }
  std::function<Clock::time_point()> fn() {
    return [this] { return t_; };
  }

 private:
  Clock::time_point t_{std::chrono::hours(1)};
};

int64_t ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The attempt's turn, when nothing of its address is in flight before it.
LoginThrottle::Turn turnOf(LoginThrottle::Attempt& a, const Context& ctx = Context()) { return blockOn(a.turn(ctx)); }
// The wait of an attempt that ends unanswered.
std::chrono::nanoseconds waitOf(LoginThrottle& t, std::string_view address, std::string_view name) {
  auto a = t.admit(address, name);
  return turnOf(a).wait;
}

TEST(LoginThrottle, DelaysGrowPerAddressAndStayShortPerName) {
  FakeClock clock;
  LoginThrottle t(true, {}, clock.fn());
  // Failures from one address under changing names: only the address counts up.
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) {
    auto attempt = t.admit("192.0.2.1", "name" + std::to_string(i));
    ASSERT_FALSE(attempt.refused) << i;
    auto turn = turnOf(attempt);
    ASSERT_FALSE(turn.refused) << i;
    waits.push_back(ms(turn.wait));
    clock.advance(turn.wait);
    EXPECT_EQ(attempt.failed(), i + 1);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 1000, 2000, 4000, 8000}));
  EXPECT_EQ(waitOf(t, "192.0.2.1", "x"), 10s) << "capped";
  // Failures for one name from changing addresses: capped at 2 s.
  waits.clear();
  for (int i = 0; i < 8; ++i) {
    auto attempt = t.admit("198.51.100." + std::to_string(i), "ivan");
    waits.push_back(ms(turnOf(attempt).wait));
    (void)attempt.failed();
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 1000, 2000, 2000}));
  EXPECT_EQ(t.throttled(), 4u + 1 + 3);
}

// An address that has failed gets its attempts in flight counted as the
// failures they may turn out to be: a burst waits one second, then doubling
// turns on top of each other, and whatever would wait past 20 s is refused at
// once. An address without failures is not held up by its own attempts.
TEST(LoginThrottle, ABurstFromAFailingAddressIsRefusedBeyondItsQueue) {
  struct Case {
    std::string name;
    int failuresBefore;
    int admitted;
  } cases[] = {{"a fresh address", 0, 30}, {"an address with five failures", 5, 4}};
  for (const auto& c : cases) {
    FakeClock clock;
    LoginThrottle t(true, {}, clock.fn());
    for (int i = 0; i < c.failuresBefore; ++i) (void)t.failed("192.0.2.1", "ivan" + std::to_string(i));
    std::vector<LoginThrottle::Attempt> held;
    for (int i = 0; i < 30; ++i) {
      auto attempt = t.admit("192.0.2.1", "n");
      if (!attempt.refused) held.push_back(std::move(attempt));
    }
    EXPECT_EQ(static_cast<int>(held.size()), c.admitted) << c.name;
    EXPECT_EQ(t.throttled(), static_cast<uint64_t>(30 - c.admitted)) << c.name;
    // Another client is not held up.
    EXPECT_EQ(waitOf(t, "192.0.2.2", "n"), 0s) << c.name;
  }
}

// The attempts of one address take their turns one after another, each
// waiting (holding no thread) for the one before to end, and its delay
// counts the failures before its turn: a burst sent at once is checked as
// if sent one at a time. An attempt whose client leaves gives up its place.
TEST(LoginThrottle, TurnsOfOneAddressComeOneAfterAnother) {
  LoginThrottle t(true);
  for (int i = 0; i < 4; ++i) (void)t.failed("192.0.2.1", "ivan");
  auto first = t.admit("192.0.2.1", "ivan");
  auto leaving = t.admit("192.0.2.1", "ivan");
  auto second = t.admit("192.0.2.1", "ivan");
  EXPECT_EQ(turnOf(first).wait, 0s);
  Context gone;
  std::optional<LoginThrottle::Turn> leavingTurn, secondTurn;
  std::thread a([&] { leavingTurn = turnOf(leaving, gone); });
  std::thread b([&] { secondTurn = turnOf(second); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(leavingTurn || secondTurn) << "both wait for the first";
  gone.cancel();
  a.join();
  ASSERT_TRUE(leavingTurn);
  EXPECT_TRUE(leavingTurn->gone);
  EXPECT_FALSE(secondTurn);
  EXPECT_EQ(first.failed(), 5);
  b.join();
  ASSERT_TRUE(secondTurn);
  EXPECT_EQ(secondTurn->wait, 1s) << "after the fifth failure";
  EXPECT_EQ(secondTurn->priority, 5);
}

// A turn that comes more than 20 s after its attempt arrived is refused.
TEST(LoginThrottle, ATurnTooLateIsRefused) {
  FakeClock clock;
  LoginThrottle t(true, {}, clock.fn());
  for (int i = 0; i < 9; ++i) (void)t.failed("192.0.2.1", "ivan");
  auto attempt = t.admit("192.0.2.1", "ivan");
  ASSERT_FALSE(attempt.refused);
  clock.advance(11s);  // waiting behind others of its address
  auto turn = turnOf(attempt);
  EXPECT_TRUE(turn.refused);
  EXPECT_EQ(turn.wait, 0s);
}

// A success forgets the address's failures under that name only: signing in
// to one's own account does not wipe out the guesses at somebody else's.
TEST(LoginThrottle, SuccessForgetsOnlyThatNamesFailures) {
  FakeClock clock;
  LoginThrottle t(true, {}, clock.fn());
  for (int i = 0; i < 6; ++i) (void)t.failed("192.0.2.1", "admin");
  for (int i = 0; i < 2; ++i) (void)t.failed("192.0.2.1", "ivan");
  auto signIn = [&](const std::string& name) {
    auto attempt = t.admit("192.0.2.1", name);
    clock.advance(turnOf(attempt).wait);
    attempt.succeeded();
  };
  signIn("ivan");
  EXPECT_EQ(waitOf(t, "192.0.2.1", "other"), 2s) << "the six failures as admin stay";
  signIn("admin");
  EXPECT_EQ(waitOf(t, "192.0.2.1", "other"), 0s);
  EXPECT_EQ(waitOf(t, "192.0.2.9", "admin"), 2s) << "the name's count stays";
  clock.advance(16min);
  EXPECT_EQ(waitOf(t, "192.0.2.9", "admin"), 0s) << "15 minutes without a failure";
  EXPECT_EQ(t.failed("192.0.2.1", "admin"), 1);
}

// A turn's check waits for a password thread by its address's failures:
// clean addresses first.
TEST(LoginThrottle, CleanAddressesAreCheckedFirst) {
  LoginThrottle t(true);
  auto clean = t.admit("192.0.2.1", "admin");
  EXPECT_EQ(turnOf(clean).priority, 0);
  for (int i = 0; i < 3; ++i) (void)t.failed("192.0.2.7", "admin");
  auto failing = t.admit("192.0.2.7", "admin");
  EXPECT_EQ(turnOf(failing).priority, 3);
}

TEST(LoginThrottle, OffNeverDelaysButStillCounts) {
  LoginThrottle t(false);
  for (int i = 1; i <= 20; ++i) {
    auto attempt = t.admit("192.0.2.1", "ivan");
    EXPECT_FALSE(attempt.refused);
    auto turn = turnOf(attempt);
    EXPECT_FALSE(turn.refused);
    EXPECT_EQ(turn.wait, 0s);
    EXPECT_EQ(attempt.failed(), i);
  }
  EXPECT_EQ(t.throttled(), 0u);
}

TEST(LoginThrottle, MemoryStaysBoundedAndTheHeavyCountsStay) {
  FakeClock clock;
  LoginLimits limits;
  limits.capacity = 100;
  LoginThrottle t(true, limits, clock.fn());
  for (int i = 0; i < 7; ++i) (void)t.failed("192.0.2.1", "ivan");
  // A thousand times the capacity in different addresses and names, each
  // failing once (names far longer than any account's).
  for (int i = 0; i < 100'000; ++i) {
    std::string n = std::to_string(i);
    (void)t.failed("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                       std::to_string(i & 255),
                   "guess" + n + std::string(1000, 'x'));
    clock.advance(1ms);
  }
  EXPECT_LE(t.size(), 2 * limits.capacity);
  EXPECT_EQ(waitOf(t, "192.0.2.1", "x"), 4s) << "the address that failed most is still counted";
  EXPECT_EQ(waitOf(t, "192.0.2.2", "ivan"), 2s) << "so is the name";
}

TEST(LoginThrottle, IPv6CountsPerBlock) {
  EXPECT_EQ(addressKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(addressKey("2001:db8:1:2:bbbb::7"), "2001:db8:1:2::/64");
  EXPECT_EQ(addressKey("192.0.2.1"), "192.0.2.1");
  LoginThrottle t(true);
  for (int i = 0; i < 5; ++i) (void)t.failed("2001:db8::" + std::to_string(i + 1), "n" + std::to_string(i));
  EXPECT_EQ(waitOf(t, "2001:db8::ffff", "other"), 1s);
}

}  // namespace
}  // namespace stowage::httpapi
