/*
 * Pins down how settings are read from the environment and from .env files, and what happens to
 * values that do not parse. The parser tests call parseBool and parseDuration directly, the
 * ConfigValidate ones build a Config by hand, and the fixture's tests set variables or write files
 * before calling getEnvInt, Load or loadDotEnv. The process environment is the state they share:
 * loadDotEnv writes into it, Load reads from it, and a table row can see what an earlier row left,
 * so rows set, unset or avoid each other's names.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The POSIX array of "NAME=value" strings, ended by a null pointer. TearDown walks it because the
// names a test's .env file introduced are not listed anywhere.
extern char** environ;

namespace stowage::config {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::nanoseconds;

// SetUp saves and unsets these names, and TearDown clears them again. A setting that Load reads
// but that is absent here would leak in from the shell running the tests and could upset the
// checks of defaults.
constexpr const char* kLoadVars[] = {
    "PORT",          "DB_PATH",        "S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_BUCKET",
    "S3_REGION",     "S3_USE_SSL",     "ADMIN_USERNAME", "ADMIN_PASSWORD", "SESSION_TTL", "COOKIE_SECURE",
    "LOG_REQUESTS",  "METRICS_ADDR", "TRUSTED_PROXIES", "LOGIN_THROTTLE",
    "S3_PUBLIC_ENDPOINT", "S3_PUBLIC_USE_SSL", "UPLOAD_TIMEOUT", "S3_UPLOAD_ACCESS_KEY", "S3_UPLOAD_SECRET_KEY",
    "DATABASE_URL", "DATABASE_POOL", "STOWAGE_ENV_FILE",
};
// Variables of the tests' own all carry this marker.
constexpr std::string_view kMarker = "CFGT_";

// Keeps "unset" apart from "set but empty", which several tests depend on. The value is copied at
// once because a later setenv or unsetenv may invalidate the pointer getenv returned.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Sets each variable to its value, or unsets it where the value is null.
template <size_t N>
void setOrUnset(const std::pair<const char*, const char*> (&vars)[N]) {
  // Unsetting matters as much as setting: table rows share one environment, so a null that was
  // merely skipped would leave the previous row's value in force.
  for (const auto& [name, value] : vars) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
}

// Each test starts with none of the service's variables set and runs in an
// empty temporary working directory; both are restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLoadVars) {
      // Only variables that exist are saved, so an empty one comes back empty and an absent one
      // stays absent.
      if (auto v = env(name)) saved_[name] = *v;
      unsetenv(name);
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = std::filesystem::current_path();
    // Load picks up .env from the working directory, so moving into an empty one keeps a
    // developer's own .env out of the results.
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    // The process leaves the temporary directory before deleting it, so that it does not stay in a
    // working directory that no longer exists.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
    // Names are collected first and unset afterwards, because unsetenv alters the very array this
    // loop is walking.
    std::vector<std::string> own;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      // The marker is looked for anywhere in the entry, not just at its start: DotEnvLineRules
      // creates a variable whose name is "export CFGT_X".
      if (entry.find(kMarker) != std::string_view::npos) own.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : own) unsetenv(name.c_str());
    // Clearing comes before restoring. A name that was absent before the test may have been set
    // since, by the test or by its .env file, and saved_ has no entry that would undo that.
    for (const char* name : kLoadVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Writes `content` to `name` inside the working directory; returns its path.
  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps "\r\n" and NUL bytes exactly as the test spelled them. The temporary
    // stream is closed at the end of this statement, so the file is complete when the path is
    // returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // An absolute path under /tmp, so the paths writeFile returns do not depend on the working
  // directory.
  std::string dir_;
  std::filesystem::path oldCwd_;
  std::map<std::string, std::string> saved_;
};

// The accepted spellings are a closed list. Mixed case such as "tRUE", padding and words such as
// "yes" give nothing instead of false, which lets a caller tell a malformed value from a false one
// and use its default.
TEST(ConfigGrammar, Bool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(s), false) << s;
  for (const char* s : {"", "yes", "no", "on", "tRUE", "TRUE ", " 1", "2", "y"})
    EXPECT_EQ(parseBool(s), std::nullopt) << s;
}

// Covers signs, fractions, units in any order and both ends of the range. "10.5s4m" is 10.5 s plus
// 240 s, so 250.5 s. A bare "0" needs no unit, but "3" and "00" are refused. The micro sign is
// accepted as U+00B5 or U+03BC in UTF-8, while the lone byte 0xB5 is not.
TEST(ConfigGrammar, Duration) {
  // The negative end reaches one nanosecond further than the positive one, so
  // "-9223372036854775808ns" is valid while the same digits without the sign overflow and are
  // refused.
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  // The row 9007199254740993ns is 2^53 + 1, which a double cannot hold, so it fails if whole
  // numbers are ever passed through floating point.
  struct Case {
    const char* in;
    std::optional<int64_t> want;  // nanoseconds
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0.0h", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"30m", 1'800'000'000'000},
      {"24h", 86'400'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"007s", 7'000'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {".s", std::nullopt},
      {"3", std::nullopt},
      {"00", std::nullopt},
      {"s", std::nullopt},
      {"7d", std::nullopt},
      {"1H", std::nullopt},
      {"1.5.5h", std::nullopt},
      {"1h 30m", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1e3s", std::nullopt},
      {"--1s", std::nullopt},
      {"\xb5s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"9223372036854775.808us", std::nullopt},
      {"9223372036854ms775us808ns", std::nullopt},
      {"-9223372036854775809ns", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"2562047h48m", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<nanoseconds> got = parseDuration(c.in);
    // Stops the test on a mismatch, so that c.want is known to hold a value when it is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.in << '"';
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.in;
    }
  }
}

// The fallback 42 is not the value of any well-formed row, so getting 42 back shows that the text
// was rejected. INT64_MIN is accepted, one past INT64_MAX falls back, and 70000 passes because
// this function does not judge what the number is for.
TEST_F(ConfigTest, IntegerGrammarThroughGetEnvInt) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {
      {nullptr, 42},
      {"", 42},
      {"8081", 8081},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"70000", 70000},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 42},
      {"letters", 42},
      {" 1", 42},
      {"1 ", 42},
      {"1_000", 42},
      {"0x10", 42},
      {"1.0", 42},
      {"+", 42},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("CFGT_INT", c.value, 1);
    else
      unsetenv("CFGT_INT");
    EXPECT_EQ(getEnvInt("CFGT_INT", 42), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Relies on the fixture: no listed variable is set and the working directory holds no .env, so
// each value seen here is a built-in default.
TEST_F(ConfigTest, DefaultsInEmptyEnvironment) {
  Config c = Load();
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.DBPath, "data/stowage.db");
  EXPECT_EQ(c.S3Endpoint, "");
  EXPECT_EQ(c.S3AccessKey, "");
  EXPECT_EQ(c.S3SecretKey, "");
  EXPECT_EQ(c.S3Bucket, "stowage");
  EXPECT_EQ(c.S3Region, "ru-1");
  EXPECT_TRUE(c.S3UseSSL);
  EXPECT_EQ(c.AdminUsername, "admin");
  EXPECT_EQ(c.AdminPassword, "");
  EXPECT_EQ(c.SessionTTL, 168h);
  EXPECT_FALSE(c.CookieSecure);
  EXPECT_FALSE(c.LogRequests);
  EXPECT_EQ(c.MetricsAddr, "");
  EXPECT_EQ(c.S3PublicEndpoint, "");
  EXPECT_TRUE(c.S3PublicUseSSL);
  EXPECT_EQ(c.UploadTimeout, 0ns);
  EXPECT_EQ(c.DatabaseURL, "");
  EXPECT_EQ(c.DatabasePool, 4);
  // Load itself does not complain about missing S3 credentials. Refusing them is left to
  // ValidateS3, which a caller has to invoke separately.
  Status s = ValidateS3(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "config: обязательны S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (см. .env.example)");
}

// A malformed value falls back, but a well-formed odd one is kept. "7d" has no valid unit and
// gives the default 168h, whereas "0" is a real zero and "-1.5h" becomes minus 90 minutes. Ports
// -1 and 70000 come through unchanged, so Load does no range check on them.
TEST_F(ConfigTest, LoadReadsEachVariableByItsGrammar) {
  struct Case {
    const char *port, *useSSL, *cookieSecure, *ttl;
    int64_t wantPort;
    bool wantSSL, wantCookie;
    nanoseconds wantTTL;
  } cases[] = {
      {"letters", "no", "yes", "7d", 8080, true, false, 168h},
      {" 1", "0", "1", "30m", 8080, false, true, 30min},
      {"", "False", "TRUE", "0", 8080, false, true, 0ns},
      {"-1", "t", "f", "-1.5h", -1, true, false, -90min},
      {"70000", "", "", "", 70000, true, false, 168h},
  };
  // Each row sets all four variables, using "" where the default is wanted, so nothing carries
  // over from the row before.
  for (const auto& c : cases) {
    setenv("PORT", c.port, 1);
    setenv("S3_USE_SSL", c.useSSL, 1);
    setenv("COOKIE_SECURE", c.cookieSecure, 1);
    setenv("SESSION_TTL", c.ttl, 1);
    Config got = Load();
    EXPECT_EQ(got.Port, c.wantPort) << c.port;
    EXPECT_EQ(got.S3UseSSL, c.wantSSL) << c.useSSL;
    EXPECT_EQ(got.CookieSecure, c.wantCookie) << c.cookieSecure;
    EXPECT_EQ(got.SessionTTL, c.wantTTL) << c.ttl;
  }
}

// The operations settings: a malformed value falls back to "off".
TEST_F(ConfigTest, OperationsSettings) {
  // The address must be a numeric host, or none, followed by a port made of digits only. ":9464"
  // and port 0 are accepted. "localhost" is a name, "::1:9464" lacks the brackets IPv6 needs,
  // 70000 exceeds 65535, and "+80" and " 80" are not plain digits, so those rows expect an empty
  // address.
  const struct {
    const char *logRequests, *metricsAddr;
    bool wantLog;
    std::string wantAddr;
  } cases[] = {
      {"true", "127.0.0.1:9464", true, "127.0.0.1:9464"},
      {"1", ":9464", true, ":9464"},
      {"yes", "[::1]:9464", false, "[::1]:9464"},
      {"False", "0.0.0.0:0", false, "0.0.0.0:0"},
      {"", "localhost:9464", false, ""},
      {"T", "127.0.0.1", true, ""},
      {"on", "127.0.0.1:70000", false, ""},
      {"0", "127.0.0.1:+80", false, ""},
      {"f", "127.0.0.1: 80", false, ""},
      {"TRUE", "::1:9464", true, ""},
      {"true", "[::1]:", true, ""},
      {"true", "", true, ""},
  };
  for (const auto& c : cases) {
    setenv("LOG_REQUESTS", c.logRequests, 1);
    setenv("METRICS_ADDR", c.metricsAddr, 1);
    Config got = Load();
    EXPECT_EQ(got.LogRequests, c.wantLog) << c.logRequests;
    EXPECT_EQ(got.MetricsAddr, c.wantAddr) << c.metricsAddr;
  }
}

// The proxy list and the throttle switch fall back to their defaults (no
// proxy, throttle on) like every other setting.
TEST_F(ConfigTest, ProxiesAndThrottleFallBackToTheirDefaults) {
  // Loaded before the loop sets anything, since the rows below leave both variables in the
  // environment.
  Config none = Load();
  EXPECT_TRUE(none.TrustedProxies.empty());
  EXPECT_TRUE(none.LoginThrottle);
  struct Case {
    const char *proxies, *throttle;
    size_t wantProxies;
    bool wantThrottle;
  } cases[] = {
      {"127.0.0.1", "false", 1, false},
      {"10.0.0.0/8, ::1", "0", 2, false},
      {"10.0.0.0/8,not-an-address", "no", 0, true},
      {"10.0.0.0/40", "FALSE", 0, false},
      {"", "", 0, true},
      {"192.0.2.1", "yes", 1, true},
  };
  for (const auto& c : cases) {
    setenv("TRUSTED_PROXIES", c.proxies, 1);
    setenv("LOGIN_THROTTLE", c.throttle, 1);
    Config got = Load();
    EXPECT_EQ(got.TrustedProxies.size(), c.wantProxies) << c.proxies;
    EXPECT_EQ(got.LoginThrottle, c.wantThrottle) << c.throttle;
  }
}

// The deployment settings: TLS towards the public endpoint follows
// S3_USE_SSL unless given; the upload limit is a duration, unset when
// malformed, zero or negative.
TEST_F(ConfigTest, DeploymentSettingsKeepTodaysBehaviourUnlessGiven) {
  // The fallback for the public switch is the parsed S3_USE_SSL, not a constant. With S3_USE_SSL
  // "0" and S3_PUBLIC_USE_SSL "yes", the malformed "yes" is dropped and the result is false; with
  // "1" and "no" it is true. The endpoint keeps its surrounding blanks.
  struct Case {
    const char *publicEndpoint, *useSSL, *publicSSL, *uploadTimeout;
    std::string wantEndpoint;
    bool wantPublicSSL;
    nanoseconds wantTimeout;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "", true, 0ns},
      {"", "false", "", "", "", false, 0ns},
      {"files.example.org", "false", "true", "2h", "files.example.org", true, 2h},
      {" https://s3.example.org/ ", "true", "0", "1h30m", " https://s3.example.org/ ", false, 90min},
      {"x", "0", "yes", "7d", "x", false, 0ns},
      {"x", "1", "no", "0", "x", true, 0ns},
      {"x", "", "F", "-5m", "x", false, 0ns},
      {"x", "f", "T", "1.5s", "x", true, 1500ms},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> vars[] = {{"S3_PUBLIC_ENDPOINT", c.publicEndpoint},
                                                        {"S3_USE_SSL", c.useSSL},
                                                        {"S3_PUBLIC_USE_SSL", c.publicSSL},
                                                        {"UPLOAD_TIMEOUT", c.uploadTimeout}};
    setOrUnset(vars);
    Config got = Load();
    const std::string label = std::string(c.publicSSL ? c.publicSSL : "(unset)") + " / " +
                              (c.uploadTimeout ? c.uploadTimeout : "(unset)");
    EXPECT_EQ(got.S3PublicEndpoint, c.wantEndpoint) << label;
    EXPECT_EQ(got.S3PublicUseSSL, c.wantPublicSSL) << label;
    EXPECT_EQ(got.UploadTimeout, c.wantTimeout) << label;
  }
}

// The address of a shared database is taken as it stands (the store judges
// it, and never falls back); the pool size is a number from 1 to 100.
TEST_F(ConfigTest, DatabaseSettings) {
  // A pool size outside the range is replaced by the default 4 and is not clamped: "101" gives 4,
  // not 100, and "0" gives 4, not 1. The rows "1" and "100" fix the two accepted ends. The padded
  // mysql address shows that Load neither trims the URL nor checks its scheme.
  struct Case {
    const char *url, *pool;
    std::string wantURL;
    int wantPool;
  } cases[] = {
      {nullptr, nullptr, "", 4},
      {"", "", "", 4},
      {"postgresql://u:p@db:5432/stowage?sslmode=require", "16", "postgresql://u:p@db:5432/stowage?sslmode=require", 16},
      {" mysql://x ", "0", " mysql://x ", 4},
      {"postgres://db/s", "101", "postgres://db/s", 4},
      {"postgres://db/s", "100", "postgres://db/s", 100},
      {"postgres://db/s", "1", "postgres://db/s", 1},
      {"postgres://db/s", "-3", "postgres://db/s", 4},
      {"postgres://db/s", "four", "postgres://db/s", 4},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> vars[] = {{"DATABASE_URL", c.url}, {"DATABASE_POOL", c.pool}};
    setOrUnset(vars);
    Config got = Load();
    EXPECT_EQ(got.DatabaseURL, c.wantURL) << (c.pool ? c.pool : "(unset)");
    EXPECT_EQ(got.DatabasePool, c.wantPool) << (c.pool ? c.pool : "(unset)");
  }
}

// Values from the real environment keep their blanks, quotes, letter case and non-ASCII text. This
// differs from values read out of a .env file, where surrounding blanks and quotes are removed.
TEST_F(ConfigTest, TextIsTakenAsItStands) {
  const std::map<std::string, std::string> values = {
      {"DB_PATH", " /srv/db "},     {"S3_ENDPOINT", "127.0.0.1:7480"}, {"S3_ACCESS_KEY", "AK"},
      {"S3_SECRET_KEY", "\"sk\""}, {"S3_BUCKET", "Files"},            {"S3_REGION", "eu"},
      {"ADMIN_USERNAME", "Root"},  {"ADMIN_PASSWORD", "пароль 1"},
  };
  for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  Config c = Load();
  // Uses the same keys as the input, so a single comparison covers all eight settings and also
  // catches one being read into another's field.
  const std::map<std::string, std::string> got = {
      {"DB_PATH", c.DBPath},       {"S3_ENDPOINT", c.S3Endpoint}, {"S3_ACCESS_KEY", c.S3AccessKey},
      {"S3_SECRET_KEY", c.S3SecretKey}, {"S3_BUCKET", c.S3Bucket}, {"S3_REGION", c.S3Region},
      {"ADMIN_USERNAME", c.AdminUsername}, {"ADMIN_PASSWORD", c.AdminPassword},
  };
  EXPECT_EQ(got, values);
  EXPECT_TRUE(ValidateS3(c));
}

TEST(ConfigValidate, EachS3SettingIsRequired) {
  Config complete;
  complete.S3Endpoint = "e";
  complete.S3AccessKey = "a";
  complete.S3SecretKey = "s";
  EXPECT_TRUE(ValidateS3(complete));
  // Each round starts from a fresh copy of the complete config and blanks one field through a
  // member pointer, so exactly one missing setting causes the refusal.
  for (std::string Config::*field : {&Config::S3Endpoint, &Config::S3AccessKey, &Config::S3SecretKey}) {
    Config c = complete;
    c.*field = "";
    Status s = ValidateS3(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "config: обязательны S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (см. .env.example)");
  }
}

// The upload key pair is optional, but half of it is an error. The main S3 settings are filled in
// so that they cannot be what fails.
TEST(ConfigValidate, TheUploadKeyComesWhole) {
  struct Case {
    const char *access, *secret;
    bool ok;
  } cases[] = {{"", "", true}, {"uploader", "secret", true}, {"uploader", "", false}, {"", "secret", false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.S3Endpoint = "e";
    cfg.S3AccessKey = "a";
    cfg.S3SecretKey = "s";
    cfg.S3UploadAccessKey = c.access;
    cfg.S3UploadSecretKey = c.secret;
    Status s = ValidateS3(cfg);
    EXPECT_EQ(bool(s), c.ok) << c.access << "/" << c.secret;
    if (!s)
      EXPECT_EQ(s.error().text(),
                "config: S3_UPLOAD_ACCESS_KEY и S3_UPLOAD_SECRET_KEY задаются только вместе (см. .env.example)");
  }
}

// The first assignment of a name wins. Blanks, including Unicode ones such as U+3000, are trimmed
// before quotes, so "  x " in quotes keeps its inner blanks. Quote characters are stripped from
// both ends even when they do not match. A "#" starts a comment only at the beginning of a line,
// and there are no escapes, no $ expansion and no "export" keyword.
TEST_F(ConfigTest, DotEnvLineRules) {
  using Want = std::optional<std::string>;  // nothing: the variable stays unset
  struct Case {
    // A std::string and not a C string, because one row contains a NUL byte that would otherwise
    // cut the text short. That row expects only the line holding the NUL to be dropped, with the
    // next line still applied.
    std::string file;
    std::vector<std::pair<std::string, Want>> want;
  } cases[] = {
      {"CFGT_A=1\nCFGT_A=2\n", {{"CFGT_A", "1"}}},
      {"CFGT_Q1=\"v\"\nCFGT_Q2='v'\nCFGT_Q3=\"v'\nCFGT_Q4=''\"v\"'\"\nCFGT_Q5=\"  x \"\n"
       "CFGT_Q6=a\"b'c\nCFGT_Q7=\"\"\nCFGT_Q8=\" \"'\n",
       {{"CFGT_Q1", "v"}, {"CFGT_Q2", "v"}, {"CFGT_Q3", "v"}, {"CFGT_Q4", "v"}, {"CFGT_Q5", "  x "},
        {"CFGT_Q6", "a\"b'c"}, {"CFGT_Q7", ""}, {"CFGT_Q8", " "}}},
      {"  CFGT_S1 =  v1  \n\t CFGT_S2\t=\tv 2\t\n\u00a0CFGT_S3\u3000=\u2003v3\u00a0\u0085\n"
       "CFGT_S4=v\u200b\nCFGT_S5=\xff \n",
       {{"CFGT_S1", "v1"}, {"CFGT_S2", "v 2"}, {"CFGT_S3", "v3"}, {"CFGT_S4", "v\u200b"}, {"CFGT_S5", "\xff"}}},
      {"# CFGT_C1=x\n   #CFGT_C2=x\n\u3000#CFGT_C3=x\nCFGT_H=a # b\n",
       {{"CFGT_C1", {}}, {"CFGT_C2", {}}, {"CFGT_C3", {}}, {"CFGT_H", "a # b"}}},
      {"CFGT_NOEQ\n\n   \n=orphan\nCFGT_E=a=b\nCFGT_LIT=a\\nb $HOME ${X}\n",
       {{"CFGT_NOEQ", {}}, {"CFGT_E", "a=b"}, {"CFGT_LIT", "a\\nb $HOME ${X}"}}},
      {"export CFGT_X=1\n", {{"export CFGT_X", "1"}, {"CFGT_X", {}}}},
      {"CFGT_NUL=a\0b\nCFGT_AFTER_NUL=1\n"s, {{"CFGT_NUL", {}}, {"CFGT_AFTER_NUL", "1"}}},
      {"CFGT_R1=a\r\nCFGT_R2=\"b\"\r\n\r\nCFGT_R3=c\r", {{"CFGT_R1", "a"}, {"CFGT_R2", "b"}, {"CFGT_R3", "c"}}},
      {"CFGT_LAST=final", {{"CFGT_LAST", "final"}}},
  };
  for (const auto& c : cases) {
    // The file is overwritten for each row but the variables stay set until TearDown, and a set
    // variable is not replaced. Rows therefore have to use names that no other row uses.
    loadDotEnv(writeFile("case.env", c.file));
    for (const auto& [name, want] : c.want) EXPECT_EQ(env(name), want) << name;
  }
}

TEST_F(ConfigTest, DotEnvLineLengthLimit) {
  // Two short lines, then CFGT_LONG whose line holds `length` bytes before
  // `ending`, then (when there is an ending) one more line.
  struct Case {
    // Counts the bytes before the ending, including "CFGT_LONG=". The longest accepted line is
    // 65535 bytes, and a carriage return counts towards it while the newline does not: 65535 bytes
    // plus "\r\n" make 65536 and fail, 65534 plus "\r\n" just fit.
    size_t length;
    std::string ending;
    bool applied;
  } cases[] = {
      {65535, "\n", true},   {65536, "\n", false},  {70000, "\n", false},
      {65535, "\r\n", false}, {65534, "\r\n", true}, {65535, "", true},
      {65536, "", false},
  };
  for (const auto& c : cases) {
    const std::string head = "CFGT_LONG=";
    // The name and "=" take 10 of the bytes, so a length of 65535 leaves 65525 for the value.
    std::string file = "CFGT_FIRST=1\nCFGT_SECOND=2\n" + head + std::string(c.length - head.size(), 'x') + c.ending;
    if (!c.ending.empty()) file += "CFGT_AFTER=3\n";
    loadDotEnv(writeFile("long.env", file));
    SCOPED_TRACE(testing::Message() << c.length << " bytes, ending of " << c.ending.size());
    EXPECT_EQ(env("CFGT_FIRST"), "1");
    EXPECT_EQ(env("CFGT_SECOND"), "2");
    EXPECT_EQ(env("CFGT_LONG").has_value(), c.applied);
    // Reading stops at a line that is too long, so nothing after it is applied, while the two
    // short lines before it remain in force.
    EXPECT_EQ(env("CFGT_AFTER").has_value(), c.applied && !c.ending.empty());
    // The rows reuse these names, and loadDotEnv does not replace a variable that is already set,
    // so leftovers would make a later row pass or fail for the wrong reason.
    for (const char* name : {"CFGT_FIRST", "CFGT_SECOND", "CFGT_LONG", "CFGT_AFTER"}) unsetenv(name);
  }
}

// Two rules meet here. An empty variable still counts as set, so the file's S3_BUCKET is not
// applied; Load then treats the empty text as missing and returns the default "stowage".
TEST_F(ConfigTest, EnvironmentWinsOverDotEnvEvenWhenEmpty) {
  setenv("CFGT_ENV", "from env", 1);
  setenv("S3_BUCKET", "", 1);
  setenv("S3_REGION", "", 1);
  writeFile(".env", "CFGT_ENV=from file\nS3_BUCKET=from-file\nS3_REGION=from-file\n");
  Config c = Load();
  EXPECT_EQ(env("CFGT_ENV"), "from env");
  EXPECT_EQ(env("S3_BUCKET"), "");
  EXPECT_EQ(c.S3Bucket, "stowage");
  EXPECT_EQ(c.S3Region, "ru-1");
}

// Goes through Load with a CRLF file. The repeated DB_PATH keeps its first value, the S3_REGION
// line without "=" is skipped, the commented bucket leaves the default, and the last line counts
// although it has no line ending.
TEST_F(ConfigTest, LoadReadsDotEnvOfWorkingDirectory) {
  writeFile(".env",
            "DB_PATH=/first.db\r\nDB_PATH=/second.db\r\n S3_REGION = \"ru-2\" \r\nS3_REGION\r\n"
            "# S3_BUCKET=commented\r\nSESSION_TTL=1h30m\r\nPORT=9090");
  Config c = Load();
  EXPECT_EQ(c.DBPath, "/first.db");
  EXPECT_EQ(c.S3Region, "ru-2");
  EXPECT_EQ(c.S3Bucket, "stowage");
  EXPECT_EQ(c.SessionTTL, 90min);
  EXPECT_EQ(c.Port, 9090);
}

TEST_F(ConfigTest, DotEnvThatCannotBeReadIsIgnored) {
  loadDotEnv(dir_ + "/absent.env");
  // A directory named .env exists but cannot be read as a file, which is a different failure from
  // the absent file above.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/.env"));
  EXPECT_EQ(Load().DBPath, "data/stowage.db");
  loadDotEnv(dir_ + "/.env");
  EXPECT_EQ(env("DB_PATH"), std::nullopt);
}

// Root reads files whatever their mode, so when the tests run as root the
// reading is done by a child that has become the user nobody.
TEST_F(ConfigTest, UnreadableDotEnvIsIgnored) {
  const std::string path = writeFile("secret.env", "CFGT_SECRET=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The statement runs in a child process, so giving up root does not affect the remaining tests.
  // The group is changed before the user, since afterwards the right to do so is gone. Mode 0711
  // lets the new user pass through the directory, so the refusal comes from the file's own mode.
  // Exit code 2 marks a failed setup and 1 a wrong result.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (chmod(dir_.c_str(), 0711) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
          std::_Exit(2);
        const int err = loadDotEnv(path);
        std::_Exit(err == EACCES && !env("CFGT_SECRET") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The result is 0 or an errno value, and an empty file counts as read. The last check uses
// settings.env, written by the first line, as if it were a directory, which gives ENOTDIR and not
// ENOENT.
TEST_F(ConfigTest, LoadDotEnvSaysWhyAFileWasNotRead) {
  EXPECT_EQ(loadDotEnv(writeFile("settings.env", "CFGT_READ=1\n")), 0);
  EXPECT_EQ(env("CFGT_READ"), "1");
  EXPECT_EQ(loadDotEnv(writeFile("empty.env", "")), 0);
  EXPECT_EQ(loadDotEnv(dir_ + "/absent.env"), ENOENT);
  EXPECT_EQ(loadDotEnv(dir_ + "/settings.env/below"), ENOTDIR);
}

// stowage-admin applies the installed file before .env: the environment wins
// over both, the installed file over .env, and an empty value there still
// counts as held.
TEST_F(ConfigTest, InstalledEnvFileComesBetweenEnvironmentAndDotEnv) {
  EXPECT_EQ(installedEnvFile(), "/etc/stowage/stowage.env");
  // An empty STOWAGE_ENV_FILE is treated like an unset one and gives the built-in path.
  setenv("STOWAGE_ENV_FILE", "", 1);
  EXPECT_EQ(installedEnvFile(), kInstalledEnvFile);
  const std::string installed =
      writeFile("stowage.env", "DB_PATH=/var/lib/stowage/stowage.db\nS3_BUCKET=installed\nS3_REGION=\nPORT=9000\n");
  setenv("STOWAGE_ENV_FILE", installed.c_str(), 1);
  EXPECT_EQ(installedEnvFile(), installed);

  writeFile(".env", "DB_PATH=data/other.db\nS3_REGION=dotenv\nSESSION_TTL=1h\nPORT=9100\n");
  setenv("PORT", "9200", 1);
  // Must run before Load, which applies .env: the first file to set a name keeps it. PORT shows
  // all three levels, with 9200 from the environment beating 9000 and 9100. The installed file's
  // empty S3_REGION blocks "dotenv", so the default "ru-1" results.
  ASSERT_EQ(loadDotEnv(installedEnvFile()), 0);
  Config c = Load();
  EXPECT_EQ(c.DBPath, "/var/lib/stowage/stowage.db");
  EXPECT_EQ(c.S3Bucket, "installed");
  EXPECT_EQ(c.S3Region, "ru-1");
  EXPECT_EQ(c.SessionTTL, 1h);
  EXPECT_EQ(c.Port, 9200);
}

}  // namespace
}  // namespace stowage::config
