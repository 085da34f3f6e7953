/*
 * Checks the logger by capturing what it writes to standard output and taking the captured lines
 * apart. splitLine separates the time, which differs from run to run and is matched by shape or
 * range, from the rest of the line, which is compared exactly. ZoneGuard switches the zone of the
 * whole process for the length of a scope, so the test that uses it must not overlap with code
 * that relies on another zone. The last test logs from several threads at once and accounts for
 * the lines one by one.
 */
#include "internal/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "tests/support/capture_stdout.h"

namespace stowage::log {
namespace {

using stowage::testing::captureStdout;

// A line split into its time text and everything after it.
struct Line {
  std::string time;
  std::string rest;  // from the "level" key to the line feed
};

// The head is 9 characters long, so the search for the closing quote starts at index 9, the first
// character of the time. The rest begins two past that quote, after the comma. A line of another
// shape records a failure and yields empty fields, so the caller goes on to its own comparisons.
Line splitLine(const std::string& line) {
  const std::string head = R"({"time":")";
  const size_t timeEnd = line.find('"', head.size());
  // The npos test must come before compare, which throws std::out_of_range for a position past the
  // end.
  if (!line.starts_with(head) || timeEnd == std::string::npos || line.compare(timeEnd, 2, "\",") != 0) {
    ADD_FAILURE() << "not a log line: " << line;
    return {};
  }
  return {line.substr(head.size(), timeEnd - head.size()), line.substr(timeEnd + 2)};
}

// Date and clock, then a fraction of one to nine digits that does not end
// in zero, then the zone.
const auto kTimeShape = ::testing::MatchesRegex(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})");

class ZoneGuard {
 public:
  // getenv points into the environment, which setenv may change, so the old value is copied first.
  // tzset makes the C library read TZ again.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then removes the variable, since a TZ set to
  // an empty string is not the same as none.
  std::optional<std::string> old_;
};

TEST(Log, LineShapeAttributeKindsAndEscapes) {
  const Error err = Error::wrap("store: CreateUser", Error::make("UNIQUE constraint failed"));
  const std::string out = captureStdout([&] {
    info("сервер запущен", {{"addr", ":8080"}});
    warn("a <b> & \"c\" \\ d\n\t\x01 \xff", {{"text", std::string("x<y>&z")},
                                                  {"negative", -5},
                                                  {"size", size_t{18446744073709551615u}},
                                                  {"ok", true},
                                                  {"no", false},
                                                  {"err", err}});
    error("shutdown");
  });
  const std::vector<std::string> want = {
      R"("level":"INFO","msg":"сервер запущен","addr":":8080"})",
      R"("level":"WARN","msg":"a <b> & \"c\" \\ d\n\t\u0001 \ufffd","text":"x<y>&z","negative":-5,)"
      R"("size":18446744073709551615,"ok":true,"no":false,"err":"store: CreateUser: UNIQUE constraint failed"})",
      R"("level":"ERROR","msg":"shutdown"})",
  };
  size_t pos = 0;
  for (const std::string& w : want) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << out;
    Line line = splitLine(out.substr(pos, end + 1 - pos));
    EXPECT_THAT(line.time, kTimeShape);
    EXPECT_EQ(line.rest, w + "\n");
    pos = end + 1;
  }
  // Nothing may follow the three expected lines.
  EXPECT_EQ(pos, out.size());
}

TEST(Log, TimeIsNowInTheLocalZone) {
  {
    ZoneGuard utc("UTC");
    // The two clock readings bracket the logged moment. The bounds are inclusive because strptime
    // here drops the fraction: a line written at 10.95 s, after a reading of 10.90 s, gives 10 on
    // both sides.
    const Time before = Time::now();
    const std::string time = splitLine(captureStdout([] { info("x"); })).time;
    const Time after = Time::now();
    ASSERT_THAT(time, kTimeShape);
    EXPECT_EQ(time.back(), 'Z');
    std::tm parts{};
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
    // timegm takes the parts as UTC, which is right only because the guard above set that zone.
    const int64_t sec = timegm(&parts);
    EXPECT_GE(sec, before.sec);
    EXPECT_LE(sec, after.sec);
  }
  // Moscow has no summer time, so the expected offset does not depend on the day the test runs.
  ZoneGuard moscow("Europe/Moscow");
  const std::string time = splitLine(captureStdout([] { info("x"); })).time;
  EXPECT_THAT(time, kTimeShape);
  EXPECT_TRUE(time.ends_with("+03:00")) << time;
}

TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 300;
  const std::string filler(5000, 'x');  // longer than an atomic pipe write
  const std::string out = captureStdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) info(filler, {{"thread", t}, {"i", i}});
      });
    // Joining inside the callback keeps every thread's output within the capture.
    for (auto& th : threads) th.join();
  });
  const std::string head = R"("level":"INFO","msg":")" + filler + "\",";
  // Threads may interleave line by line, so order is not checked. All 8 * 300 = 2400 lines are
  // distinct: erasing one returns 1 the first time and 0 for a duplicate or a torn line, and
  // whatever remains at the end was lost.
  std::set<std::string> unseen;  // the rest of every line that should come
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      unseen.insert(head + "\"thread\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}\n");
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string rest = splitLine(out.substr(pos, end + 1 - pos)).rest;
    ASSERT_EQ(unseen.erase(rest), 1u) << rest;
    pos = end + 1;
  }
  EXPECT_TRUE(unseen.empty());
}

}  // namespace
}  // namespace stowage::log
