#pragma once
// The service's settings. They come only from the environment, which a `.env`
// file in the working directory may fill in; they are read once at start-up
// and never change afterwards. Reading cannot fail: a variable that is unset,
// empty or malformed leaves its setting at the default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace stowage::config {

struct Config {
  int64_t Port = 0;           // PORT, 8080
  std::string DBPath;         // DB_PATH, "data/stowage.db"
  std::string S3Endpoint;     // S3_ENDPOINT
  std::string S3AccessKey;    // S3_ACCESS_KEY
  std::string S3SecretKey;    // S3_SECRET_KEY
  std::string S3Bucket;       // S3_BUCKET, "stowage"
  std::string S3Region;       // S3_REGION, "ru-1"
  bool S3UseSSL = false;      // S3_USE_SSL, true
  std::string AdminUsername;  // ADMIN_USERNAME, "admin"
  std::string AdminPassword;  // ADMIN_PASSWORD
  std::chrono::nanoseconds SessionTTL{0};  // SESSION_TTL, 168h
  bool CookieSecure = false;               // COOKIE_SECURE, false
  // Operations, opt-in: both off by default.
  bool LogRequests = false;  // LOG_REQUESTS, false: one log line per finished request
  std::string MetricsAddr;   // METRICS_ADDR, empty: no metrics listener ("127.0.0.1:9464")
  // TRUSTED_PROXIES, none: the peers whose X-Forwarded-For names the client
  // (comma-separated addresses or CIDR networks; a list with a malformed
  // item is taken as empty).
  std::vector<IPNetwork> TrustedProxies;
  bool LoginThrottle = true;  // LOGIN_THROTTLE, true

  // Deployment settings; left empty, the service behaves as without them.
  // The store's address for browsers and API clients (presigned URLs), when
  // it differs from S3Endpoint, which the service itself uses: a public
  // host name, a reverse proxy, TLS in front of the store. Same grammar as
  // S3Endpoint.
  std::string S3PublicEndpoint;  // S3_PUBLIC_ENDPOINT
  bool S3PublicUseSSL = false;   // S3_PUBLIC_USE_SSL, S3_USE_SSL
  // The read and write limits of the server upload, for people on slow
  // links; zero keeps the server's limits. A zero or negative value reads as
  // unset, since it could only make every upload fail.
  std::chrono::nanoseconds UploadTimeout{0};  // UPLOAD_TIMEOUT
  // A second key of the store, allowed to write objects into the bucket and
  // nothing else, that signs presigned upload addresses. A copy needs read
  // access to its source, so the store itself refuses every copy through
  // such an address. Both empty: addresses are signed with S3AccessKey.
  std::string S3UploadAccessKey;  // S3_UPLOAD_ACCESS_KEY
  std::string S3UploadSecretKey;  // S3_UPLOAD_SECRET_KEY
  // The metadata in PostgreSQL, shared by several replicas: libpq's URI
  // (postgres:// or postgresql://). Empty: SQLite at DBPath. Taken as it
  // stands: a malformed one stops the start, it never falls back to SQLite.
  std::string DatabaseURL;  // DATABASE_URL
  // Connections to PostgreSQL per replica; 1 to 100, else the default.
  int DatabasePool = 4;  // DATABASE_POOL, 4
};

// Applies ".env" from the working directory, then reads every setting.
Config Load();

// The settings file of the installed package, which the service gets from
// systemd (EnvironmentFile=) and stowage-admin reads itself.
inline constexpr const char* kInstalledEnvFile = "/etc/stowage/stowage.env";

// The settings file that stowage-admin applies before ".env": the
// environment's STOWAGE_ENV_FILE, or kInstalledEnvFile when that is unset or
// empty.
std::string installedEnvFile();

// Sets each variable that the file at `path` defines and the environment does
// not hold yet (a variable set to the empty string counts as held), so the
// environment wins over the file and the first line for a name wins over
// later ones. Per line: white space is trimmed, empty lines and lines starting
// with '#' are skipped, the line is split at its first '=' (no '=': skipped),
// the name is trimmed, the value is trimmed and then loses every quote
// character (" or ') at either end. No escapes, no expansion. Reading stops
// silently at a line longer than 65 535 bytes (its line feed not counted) or
// at a read error; a file that cannot be opened is ignored. Returns 0 when
// the file was opened, else the errno of opening it.
int loadDotEnv(const std::string& path);

// The variable's value, or `def` when it is unset or empty. Text is taken as
// it stands, untrimmed.
std::string getEnv(const std::string& name, const std::string& def);
// The variable as a decimal integer (the grammar of parseInt64), else `def`.
int64_t getEnvInt(const std::string& name, int64_t def);
// The variable as parseBool reads it, else `def`.
bool getEnvBool(const std::string& name, bool def);
// The variable as parseDuration reads it, else `def`.
std::chrono::nanoseconds getEnvDuration(const std::string& name, std::chrono::nanoseconds def);

// True for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F",
// "FALSE", "false", "False"; nothing for any other text.
std::optional<bool> parseBool(std::string_view s);

// A span of time: an optional "+" or "-", then one or more numbers, each of
// ASCII digits with an optional "." and fraction (".5" and "5." count), and
// each followed at once by a unit: ns, us, µs (micro sign), μs (Greek mu),
// ms, s, m, h; units may repeat and come in any order ("1h30m", "1.5h").
// A bare "0", also signed, needs no unit. No blanks, no days. Nothing when
// the text does not parse or the span does not fit a signed 64-bit count of
// nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Fails unless S3Endpoint, S3AccessKey and S3SecretKey are all non-empty,
// or when only one of S3UploadAccessKey and S3UploadSecretKey is.
Status ValidateS3(const Config& cfg);

// A listen address "host:port" whose host is empty or an IP address (IPv6
// in brackets) and whose port is 0 to 65535 in plain digits; nothing else.
bool validListenAddr(std::string_view addr);

// The parts of a PostgreSQL address (DATABASE_URL) that may be shown: never
// the password. With several hosts (libpq's "h1:5432,h2:5433" form) host and
// port are the lists as written.
struct PostgresTarget {
  std::string host, port, database;
};
// Checks that `url` is a postgres:// or postgresql:// URI that libpq reads.
// The error names what is wrong without repeating the password.
Result<PostgresTarget> parsePostgresURL(const std::string& url);

}  // namespace stowage::config
