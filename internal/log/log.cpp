#include "internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stowage::log {

namespace {

std::mutex outputMutex;

// Writes all of `line` to standard output, resuming after partial writes and
// interruptions; a line that cannot be written is dropped.
void writeLine(std::string_view line) {
  std::lock_guard lock(outputMutex);
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// A finite number with three decimals; JSON has no NaN or infinity.
std::string fixed3(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void emit(std::string_view level, std::string_view msg, std::span<const Attr> attrs) {
  JsonWriter w(/*escapeHTML=*/false);
  w.beginObject().key("time").value(Time::now()).key("level").value(level).key("msg").value(msg);
  for (const Attr& a : attrs) {
    w.key(a.key);
    std::visit(
        [&w]<class T>(const T& v) {
          if constexpr (std::same_as<T, uint64_t>)
            w.raw(std::to_string(v));
          else if constexpr (std::same_as<T, double>)
            w.raw(fixed3(v));
          else
            w.value(v);
        },
        a.value.get());
  }
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  writeLine(line);
}

}  // namespace

void info(std::string_view msg, Attrs attrs) { emit("INFO", msg, {attrs.begin(), attrs.size()}); }
void info(std::string_view msg, std::span<const Attr> attrs) { emit("INFO", msg, attrs); }
void warn(std::string_view msg, Attrs attrs) { emit("WARN", msg, {attrs.begin(), attrs.size()}); }
void error(std::string_view msg, Attrs attrs) { emit("ERROR", msg, {attrs.begin(), attrs.size()}); }

}  // namespace stowage::log
