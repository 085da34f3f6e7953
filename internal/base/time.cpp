#include "internal/base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace stowage {

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(rem), false};
}

std::string formatRFC3339(const Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm parts {};
  if (t.utc)
    gmtime_r(&secs, &parts);
  else
    localtime_r(&secs, &parts);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string digits(frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long offset = t.utc ? 0 : parts.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace stowage
