#pragma once
// A point in time with nanosecond resolution, shown either in UTC or in the
// process's local time zone (the TZ environment variable, as libc reads it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stowage {

struct Time {
  int64_t sec = 0;   // Unix seconds
  int32_t nsec = 0;  // 0..999 999 999
  bool utc = false;  // false: shown in the local zone

  static Time now();  // local zone
  // Whole Unix seconds, shown in the local zone.
  static Time fromUnix(int64_t sec) { return Time{sec, 0, false}; }
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with the fraction only when there is one (at most nine digits,
// trailing zeros dropped) and "Z" for a zero offset, else +hh:mm.
std::string formatRFC3339(const Time& t);

// The UTC times of the object store's answers: "2026-12-16T10:00:00Z" or
// with a fraction of one or more digits ("2026-12-16T10:00:00.123Z"), cut to
// whole milliseconds; shown in UTC. Nothing for any other form (another
// offset, a missing field, a month or hour out of range, trailing bytes).
[[nodiscard]] std::optional<Time> parseISOTime(std::string_view s);

}  // namespace stowage
