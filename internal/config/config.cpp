#include "internal/config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/text.h"

namespace stowage::config {

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

void applyDotEnvLine(std::string_view line) {
  line = trimUnicodeSpace(line);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(trimUnicodeSpace(line.substr(0, eq)));
  std::string_view value = trimUnicodeSpace(line.substr(eq + 1));
  constexpr std::string_view kQuotes = "\"'";
  const size_t first = value.find_first_not_of(kQuotes);
  value = first == std::string_view::npos ? std::string_view()
                                          : value.substr(first, value.find_last_not_of(kQuotes) + 1 - first);
  // The environment holds C strings: a name or value with a NUL cannot be set.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos) return;
  // Without overwriting, a variable already present stays as it is; an empty
  // name is refused by setenv, and that refusal is ignored.
  setenv(name.c_str(), std::string(value).c_str(), 0);
}

constexpr size_t kMaxDotEnvLine = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;  // the magnitude of the most negative span

// Consumes leading digits into `x`; false when the number exceeds 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading digits of a fraction: value x / scale. Digits beyond
// what fits are consumed without adding precision.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits)
    if (name == unit) return nanos;
  return std::nullopt;
}

}  // namespace

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::optional<nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::nullopt;
    uint64_t whole;
    const size_t before = s.size();
    if (!leadingInt(s, whole)) return std::nullopt;
    const bool hasWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t afterPoint = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return std::nullopt;  // ".s", "-."

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    const std::optional<uint64_t> unit = unitNanos(s.substr(0, unitLength));
    s.remove_prefix(unitLength);
    if (!unit || whole > kDurationLimit / *unit) return std::nullopt;
    uint64_t v = whole * *unit;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the
      // product is below one unit, so the conversion cannot overflow.
      v += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (v > kDurationLimit) return std::nullopt;
    }
    total += v;
    if (total > kDurationLimit) return std::nullopt;
  }
  if (negative) return nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kDurationLimit - 1) return std::nullopt;
  return nanoseconds(static_cast<int64_t>(total));
}

int loadDotEnv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string buffer;
  size_t start = 0;  // where the current line begins in `buffer`
  bool atEnd = false;
  // A carriage return before a line feed is white space, so the trimming of
  // each line drops it; it still counts towards the line's length.
  for (;;) {
    const size_t lf = buffer.find('\n', start);
    if (lf != std::string::npos) {
      if (lf - start > kMaxDotEnvLine) break;
      applyDotEnvLine(std::string_view(buffer).substr(start, lf - start));
      start = lf + 1;
      continue;
    }
    if (buffer.size() - start > kMaxDotEnvLine) break;
    if (atEnd) {
      applyDotEnvLine(std::string_view(buffer).substr(start));
      break;
    }
    buffer.erase(0, start);
    start = 0;
    char chunk[16384];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error (a directory gives EISDIR) both
    // end the input; what was read before still counts.
    if (n <= 0)
      atEnd = true;
    else
      buffer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

std::string installedEnvFile() { return getEnv("STOWAGE_ENV_FILE", kInstalledEnvFile); }

std::string getEnv(const std::string& name, const std::string& def) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr || *v == '\0' ? def : std::string(v);
}

// The getters below read through getEnv, so an unset variable arrives as the
// empty text, which no grammar accepts.
int64_t getEnvInt(const std::string& name, int64_t def) {
  int64_t n;
  return parseInt64(getEnv(name, ""), n) ? n : def;
}

bool getEnvBool(const std::string& name, bool def) {
  return parseBool(getEnv(name, "")).value_or(def);
}

nanoseconds getEnvDuration(const std::string& name, nanoseconds def) {
  return parseDuration(getEnv(name, "")).value_or(def);
}

// More connections than this per replica only queue inside PostgreSQL.
constexpr int64_t kMaxDatabasePool = 100;

Config Load() {
  loadDotEnv(".env");
  Config c;
  c.Port = getEnvInt("PORT", 8080);
  c.DBPath = getEnv("DB_PATH", "data/stowage.db");
  c.S3Endpoint = getEnv("S3_ENDPOINT", "");
  c.S3AccessKey = getEnv("S3_ACCESS_KEY", "");
  c.S3SecretKey = getEnv("S3_SECRET_KEY", "");
  c.S3Bucket = getEnv("S3_BUCKET", "stowage");
  c.S3Region = getEnv("S3_REGION", "ru-1");
  c.S3UseSSL = getEnvBool("S3_USE_SSL", true);
  c.AdminUsername = getEnv("ADMIN_USERNAME", "admin");
  c.AdminPassword = getEnv("ADMIN_PASSWORD", "");
  c.SessionTTL = getEnvDuration("SESSION_TTL", hours(168));
  c.CookieSecure = getEnvBool("COOKIE_SECURE", false);
  c.LogRequests = getEnvBool("LOG_REQUESTS", false);
  c.MetricsAddr = getEnv("METRICS_ADDR", "");
  if (!validListenAddr(c.MetricsAddr)) c.MetricsAddr.clear();
  c.TrustedProxies = parseIPNetworks(getEnv("TRUSTED_PROXIES", "")).value_or(std::vector<IPNetwork>{});
  c.LoginThrottle = getEnvBool("LOGIN_THROTTLE", true);
  c.S3PublicEndpoint = getEnv("S3_PUBLIC_ENDPOINT", "");
  c.S3PublicUseSSL = getEnvBool("S3_PUBLIC_USE_SSL", c.S3UseSSL);
  c.UploadTimeout = std::max(getEnvDuration("UPLOAD_TIMEOUT", nanoseconds(0)), nanoseconds(0));
  c.S3UploadAccessKey = getEnv("S3_UPLOAD_ACCESS_KEY", "");
  c.S3UploadSecretKey = getEnv("S3_UPLOAD_SECRET_KEY", "");
  c.DatabaseURL = getEnv("DATABASE_URL", "");
  if (int64_t pool = getEnvInt("DATABASE_POOL", 4); pool >= 1 && pool <= kMaxDatabasePool)
    c.DatabasePool = static_cast<int>(pool);
  return c;
}

bool validListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (std::stoi(std::string(port)) > 65535) return false;
  if (host.empty()) return true;
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

Status ValidateS3(const Config& cfg) {
  if (cfg.S3Endpoint.empty() || cfg.S3AccessKey.empty() || cfg.S3SecretKey.empty())
    return fail("config: обязательны S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (см. .env.example)");
  // Half a key would quietly sign upload addresses with the service's own.
  if (cfg.S3UploadAccessKey.empty() != cfg.S3UploadSecretKey.empty())
    return fail("config: S3_UPLOAD_ACCESS_KEY и S3_UPLOAD_SECRET_KEY задаются только вместе (см. .env.example)");
  return {};
}

}  // namespace stowage::config
