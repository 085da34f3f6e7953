/*
 * Turns the system clock into seconds plus nanoseconds, and such a pair into text and back. The
 * utc flag changes only how formatRFC3339 shows an instant, not which instant it is. parseISOTime
 * keeps milliseconds, so finer digits are lost on a round trip through text.
 */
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
  // Division truncates towards zero, so before 1970 the remainder is negative: -1 ns gives 0 and
  // -1, corrected here to second -1 and 999 999 999 ns.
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
    // Padding to nine digits keeps the leading zeros: 5 000 000 ns prints as "005000000" and is
    // trimmed to ".005".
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

std::optional<Time> parseISOTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test must precede the separator checks, which index s directly; it also guarantees
  // that s[19] exists below.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but not added, so nsec cannot overflow; ".123" gives
      // 123, which the loop below scales to 123 000 000.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  struct tm parts {};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = sec;
  return Time{static_cast<int64_t>(timegm(&parts)), nsec - nsec % 1'000'000, true};
}

}  // namespace stowage
