// The client's pure parts: the signer against AWS's published examples and
// against the AWS JavaScript signer, the file-name rule, the download header
// the client's set-up and which failed requests are repeated. No store is
// needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/s3store/client_impl.h"
#include "internal/s3store/retry.h"
#include "internal/s3store/s3store.h"
#include "internal/s3store/sigv4.h"

namespace stowage::s3store {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const Time k20130524{1369353600, 0, true};  // 20130524T000000Z

config::Config testConfig(std::string endpoint, bool ssl = false, std::string region = "ru-1") {
  config::Config cfg;
  cfg.S3Endpoint = std::move(endpoint);
  cfg.S3AccessKey = kAccess;
  cfg.S3SecretKey = kSecret;
  cfg.S3Bucket = "stowage";
  cfg.S3Region = std::move(region);
  cfg.S3UseSSL = ssl;
  return cfg;
}

std::unique_ptr<Client> fixedClockClient(const config::Config& cfg, Time at = k20130524) {
  Options o;
  o.now = [at] { return at; };
  auto c = New(cfg, o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

std::string queryParam(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  for (size_t pos = q + 1; pos < url.size();) {
    size_t amp = url.find('&', pos);
    if (amp == std::string::npos) amp = url.size();
    std::string pair = url.substr(pos, amp - pos);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    pos = amp + 1;
  }
  return "";
}

// ---- signer -----------------------------------------------------------------

TEST(Signer, AWSPublishedPresignedGet) {
  sigv4::Credentials creds{kAccess, kSecret, "us-east-1", "s3"};
  EXPECT_EQ(sigv4::presignedQuery(creds, "GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, 86400, k20130524),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
            "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Signer, AWSPublishedHeaderSignedGet) {
  sigv4::Credentials creds{kAccess, kSecret, "us-east-1", "s3"};
  // Given out of order: the signer sorts them.
  std::vector<sigv4::Header> headers{{"x-amz-date", "20130524T000000Z"},
                                     {"range", "bytes=0-9"},
                                     {"host", "examplebucket.s3.amazonaws.com"},
                                     {"x-amz-content-sha256", std::string(sigv4::kEmptyPayload)}};
  EXPECT_EQ(sigv4::authorization(creds, "GET", "/test.txt", {}, headers, sigv4::kEmptyPayload, k20130524),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The path-style addresses of this service, through the client itself.
TEST(Signer, PathStyleVectors) {
  auto client = fixedClockClient(testConfig("127.0.0.1:9000"));
  ASSERT_TRUE(client);
  struct Row {
    bool get;
    std::string key, fileName, signature, path;
  } rows[] = {
      {true, "docs-4fa01c/report.pdf", "report.pdf",
       "1c1bb8a05ebd5047b8a3de484d7e82ca918611f0cdde5b7cf114565781a0637d", "/stowage/docs-4fa01c/report.pdf"},
      {true, "docs-4fa01c/отчёт 1.pdf", "отчёт 1.pdf",
       "870a52f0087d0fa3b3a35acd2c0f4f088375c1927dd4fcec2ed5c29515479e15",
       "/stowage/docs-4fa01c/%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf"},
      {true, "docs-4fa01c/Q&A (draft).txt", "Q&A (draft).txt",
       "57276933e780f01a4a5512ac265a89053f7eb28316402814495cdf7a707a56f7",
       "/stowage/docs-4fa01c/Q%26A%20%28draft%29.txt"},
      {false, "docs-4fa01c/naïve+plus ~x.txt", "",
       "5a6b7b38891ef47b878c5c1e9ff580d74bd682cd8873fbb63d8d5186e41e496d",
       "/stowage/docs-4fa01c/na%C3%AFve%2Bplus%20~x.txt"},
  };
  Context ctx;
  for (const auto& r : rows) {
    auto url = r.get ? client->PresignGet(ctx, r.key, r.fileName, 15min) : client->PresignPut(ctx, r.key, 15min);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:9000" + r.path + "?")) << *url;
    EXPECT_EQ(queryParam(*url, "X-Amz-Signature"), r.signature) << r.key;
    EXPECT_EQ(queryParam(*url, "X-Amz-Expires"), "900");
    EXPECT_TRUE(url->ends_with("&X-Amz-Signature=" + r.signature)) << "the signature comes last: " << *url;
  }
}

// Our presigned URLs must equal, text for text, those of the AWS JavaScript
// signer for the same inputs and clock.
TEST(Signer, MatchesAWSJavaScriptSigner) {
  struct Case {
    std::string endpoint;  // as configured
    std::string host;      // as the reference signer is told
    bool ssl;
    std::string region, key;
    std::optional<std::string> fileName;  // GET with a disposition; PUT without
    int64_t expires;
    int64_t date;
    std::string publicEndpoint = "";  // as configured; then `host` and `ssl` are the public ones
    bool internalSSL = false;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", "127.0.0.1:9000", false, "ru-1", "docs/report.pdf", "report.pdf", 900, 1369353600},
      {"http://127.0.0.1:9000/", "127.0.0.1:9000", false, "ru-1", "docs/отчёт 1.pdf", "отчёт 1.pdf", 900,
       1700000000},
      {"https://s3.example.ru", "s3.example.ru", true, "ru-1", "a b/Q&A (draft).txt", "Q&A (draft).txt", 604800,
       1700000123},
      {"s3.example.ru:8443", "s3.example.ru:8443", true, "us-east-1", "p/say \"hi\"; it's 100%.txt",
       "say \"hi\"; it's 100%.txt", 1, 1234567890},
      {"localhost:9000", "localhost:9000", false, "eu-central-1", "p/naïve+plus ~x=y@z$.txt", std::nullopt, 900,
       1700000000},
      {"127.0.0.1:9000", "127.0.0.1:9000", false, "ru-1", "p/emoji 😀 ,?#[]!*'.bin", "emoji 😀 ,?#[]!*'.bin",
       3600, 1600000000},
      {"127.0.0.1:9000", "127.0.0.1:9000", false, "ru-1", "p/...", std::nullopt, 60, 1600000000},
      {"127.0.0.1:7480", "files.example.org", true, "ru-1", "docs/отчёт.pdf", "отчёт.pdf", 900, 1700000000,
       "https://files.example.org/"},
      {"s3.internal:7480", "s3.example.ru:8443", false, "ru-1", "docs/a b.txt", std::nullopt, 900, 1700000000,
       "s3.example.ru:8443", true},
  };

  std::string json = "[";
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto cfg = testConfig(c.endpoint, c.ssl, c.region);
    if (!c.publicEndpoint.empty()) {
      cfg.S3UseSSL = c.internalSSL;
      cfg.S3PublicEndpoint = c.publicEndpoint;
      cfg.S3PublicUseSSL = c.ssl;
    }
    auto client = fixedClockClient(cfg, Time{c.date, 0, true});
    ASSERT_TRUE(client);
    Context ctx;
    auto url = c.fileName ? client->PresignGet(ctx, c.key, *c.fileName, std::chrono::seconds(c.expires))
                          : client->PresignPut(ctx, c.key, std::chrono::seconds(c.expires));
    ASSERT_TRUE(url) << url.error().text();
    ours.push_back(*url);

    auto str = [](std::string_view s) {
      std::string out = "\"";
      appendJSONString(out, s, false);
      return out + "\"";
    };
    if (json.size() > 1) json += ",";
    json += "{\"method\":" + str(c.fileName ? "GET" : "PUT") + ",\"secure\":" + (c.ssl ? "true" : "false") +
            ",\"host\":" + str(c.host) + ",\"region\":" + str(c.region) + ",\"accessKey\":" + str(kAccess) +
            ",\"secretKey\":" + str(kSecret) + ",\"bucket\":\"stowage\",\"key\":" + str(c.key) +
            ",\"expires\":" + std::to_string(c.expires) + ",\"date\":" + std::to_string(c.date);
    if (c.fileName) json += ",\"disposition\":" + str(contentDisposition(*c.fileName));
    json += "}";
  }
  json += "]";

  const std::string dir = STOWAGE_SIGV4_DIR;
  std::ifstream probe(dir + "/node_modules/@smithy/signature-v4/package.json");
  ASSERT_TRUE(probe.good()) << "the reference signer is not installed in " << dir
                            << "/node_modules: run scripts/bootstrap";
  char input[] = "/tmp/s3store-sigv4-XXXXXX";
  int fd = mkstemp(input);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  std::string cmd = "node '" + dir + "/presign.mjs' < " + input;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  unlink(input);
  ASSERT_EQ(status, 0) << "node failed: " << out;

  std::vector<std::string> theirs;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    theirs.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(theirs.size(), ours.size()) << out;
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

TEST(Presign, ExpiryFromOneSecondToSevenDays) {
  auto client = fixedClockClient(testConfig("127.0.0.1:9000"));
  ASSERT_TRUE(client);
  Context ctx;
  struct Row {
    std::chrono::nanoseconds expiry;
    std::string expires;  // empty: refused
  } rows[] = {{1s, "1"}, {1500ms, "1"}, {168h, "604800"}, {999ms, ""}, {0s, ""}, {-5s, ""}, {168h + 1s, ""}};
  for (const auto& r : rows) {
    auto get = client->PresignGet(ctx, "p/a.txt", "a.txt", r.expiry);
    auto put = client->PresignPut(ctx, "p/a.txt", r.expiry);
    if (r.expires.empty()) {
      ASSERT_FALSE(get);
      ASSERT_FALSE(put);
      EXPECT_TRUE(get.error().text().starts_with("s3store: presign get \"p/a.txt\": ")) << get.error().text();
      EXPECT_TRUE(put.error().text().starts_with("s3store: presign put \"p/a.txt\": ")) << put.error().text();
    } else {
      ASSERT_TRUE(get && put);
      EXPECT_EQ(queryParam(*get, "X-Amz-Expires"), r.expires);
      EXPECT_EQ(queryParam(*put, "X-Amz-Expires"), r.expires);
    }
  }
}

// ---- set-up -------------------------------------------------------------------

TEST(New, EndpointNormalisation) {
  struct Row {
    std::string endpoint;
    bool ssl;
    std::string base;  // the start of every URL
  } rows[] = {
      {"https://127.0.0.1:9000/", false, "http://127.0.0.1:9000/stowage/"},
      {"http://127.0.0.1:9000", true, "https://127.0.0.1:9000/stowage/"},
      {"https://http://s3.example.ru", true, "https://s3.example.ru/stowage/"},
      {"s3.example.ru/", false, "http://s3.example.ru/stowage/"},
      {"[::1]:9000", false, "http://[::1]:9000/stowage/"},
      {"s3.example.ru:443", true, "https://s3.example.ru:443/stowage/"},
  };
  for (const auto& r : rows) {
    auto client = fixedClockClient(testConfig(r.endpoint, r.ssl));
    ASSERT_TRUE(client) << r.endpoint;
    auto url = client->PresignPut(Context(), "k", 1min);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(r.base + "k?")) << r.endpoint << " -> " << *url;
  }
}

// A public endpoint changes where presigned URLs point and the host they
// sign, by the endpoint's own rules; TLS towards it follows S3PublicUseSSL.
TEST(New, PublicEndpointForPresignedURLs) {
  struct Row {
    std::string publicEndpoint;
    bool publicSSL;
    std::string base;  // the start of every URL
    std::string sameSignatureAs;  // the endpoint whose URLs sign the same host
  } rows[] = {
      {"", true, "http://127.0.0.1:9000/stowage/", "127.0.0.1:9000"},
      {"https://files.example.org/", true, "https://files.example.org/stowage/", "files.example.org"},
      {"files.example.org:443", true, "https://files.example.org:443/stowage/", "files.example.org"},
      {"http://files.example.org:8080", false, "http://files.example.org:8080/stowage/", "files.example.org:8080"},
      {"[::1]:80", false, "http://[::1]:80/stowage/", "[::1]"},
  };
  for (const auto& r : rows) {
    auto cfg = testConfig("127.0.0.1:9000");
    cfg.S3PublicEndpoint = r.publicEndpoint;
    cfg.S3PublicUseSSL = r.publicSSL;
    auto client = fixedClockClient(cfg);
    auto direct = fixedClockClient(testConfig(r.sameSignatureAs, r.publicSSL));
    ASSERT_TRUE(client && direct) << r.publicEndpoint;
    for (bool get : {true, false}) {
      auto url = get ? client->PresignGet(Context(), "k", "k", 1min) : client->PresignPut(Context(), "k", 1min);
      auto same = get ? direct->PresignGet(Context(), "k", "k", 1min) : direct->PresignPut(Context(), "k", 1min);
      ASSERT_TRUE(url && same);
      EXPECT_TRUE(url->starts_with(r.base + "k?")) << r.publicEndpoint << " -> " << *url;
      EXPECT_EQ(queryParam(*url, "X-Amz-Signature"), queryParam(*same, "X-Amz-Signature")) << r.publicEndpoint;
    }
    // The client's own requests still go to the endpoint.
    EXPECT_EQ(client->impl().endpoint, "127.0.0.1:9000");
    EXPECT_EQ(client->impl().scheme, "http");
  }
}

// The scheme's own port is not part of the signed host: browsers leave it out
// of the Host header.
TEST(New, DefaultPortIsNotSigned) {
  auto with = fixedClockClient(testConfig("s3.example.ru:443", true));
  auto without = fixedClockClient(testConfig("s3.example.ru", true));
  ASSERT_TRUE(with && without);
  auto a = with->PresignPut(Context(), "k", 1min), b = without->PresignPut(Context(), "k", 1min);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(queryParam(*a, "X-Amz-Signature"), queryParam(*b, "X-Amz-Signature"));
}

TEST(New, RefusesEndpointsThatAreNotHostAndPort) {
  for (std::string ep : {"127.0.0.1:9000/base", "https://s3.example.ru/a/", "http:///", "HTTPS://s3.example.ru",
                         "s3.example.ru:", "s3.example.ru:99999", "s3.example.ru:9x", "user@s3.example.ru",
                         "s3 example", "[::1", "[]:80", "[::1]x", "https://"}) {
    auto c = New(testConfig(ep));
    ASSERT_FALSE(c) << ep;
    EXPECT_TRUE(c.error().text().starts_with("s3store: создать клиент: ")) << c.error().text();
  }
  auto c = New(testConfig("127.0.0.1:9000/base"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "s3store: создать клиент: endpoint \"127.0.0.1:9000/base\" has a path after the host");
  ASSERT_TRUE(c.error().cause());
}

TEST(New, RefusesPublicEndpointsThatAreNotHostAndPort) {
  struct Row {
    std::string publicEndpoint, error;
  } rows[] = {
      {"files.example.org/s3", "public endpoint \"files.example.org/s3\" has a path after the host"},
      {"https://", "the public endpoint is empty"},
      {"files.example.org:0", "public endpoint \"files.example.org:0\" has an invalid port"},
      {"files example.org", "public endpoint \"files example.org\" is not host[:port]"},
  };
  for (const auto& r : rows) {
    auto cfg = testConfig("127.0.0.1:9000");
    cfg.S3PublicEndpoint = r.publicEndpoint;
    auto c = New(cfg);
    ASSERT_FALSE(c) << r.publicEndpoint;
    EXPECT_EQ(c.error().text(), "s3store: создать клиент: " + r.error);
  }
}

// ---- names --------------------------------------------------------------------

TEST(KeyName, Table) {
  const std::string invalid = "s3store: недопустимое имя файла ";
  const std::string tooLong = "s3store: имя файла длиннее 200 байт";
  const std::string control = "s3store: управляющие символы в имени ";
  std::string cyr101;
  for (int i = 0; i < 101; ++i) cyr101 += "ж";
  struct Row {
    std::string name;
    std::string error;  // empty: accepted
  } rows[] = {
      {"", invalid + "\"\""},
      {".", invalid + "\".\""},
      {"..", invalid + "\"..\""},
      {"a/b", invalid + "\"a/b\""},
      {"a/", invalid + "\"a/\""},
      {"/", invalid + "\"/\""},
      {"a\\b", ""},
      {" spaced ", ""},
      {".env", ""},
      {"...", ""},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), tooLong},
      {cyr101, tooLong},
      {cyr101.substr(2), ""},  // 100 letters, 200 bytes
      {"a\tb", control + "\"a\\tb\""},
      {"a\x7f" "b", control + "\"a\\x7fb\""},
      {"a\u0085b", control + "\"a\\u0085b\""},
      {"a\u009fb", control + "\"a\\u009fb\""},
      {std::string("a\0b", 3), control + "\"a\\x00b\""},
      {"a\u200bb", ""},
      {"a\u00a0b", ""},
      {std::string(200, 'a') + "\t", tooLong},
      {"bad\xff\xfe.txt", ""},
      {"\xc2", ""},  // a lone lead byte of U+0080..U+00BF is not a control character
      {"отчёт 1.pdf", ""},
  };
  for (const auto& r : rows) {
    auto key = KeyName("docs-1", r.name);
    if (r.error.empty()) {
      ASSERT_TRUE(key) << quote(r.name) << ": " << key.error().text();
      EXPECT_EQ(*key, "docs-1/" + r.name);
    } else {
      ASSERT_FALSE(key) << quote(r.name);
      EXPECT_EQ(key.error().text(), r.error);
    }
  }
  // The prefix is not examined.
  EXPECT_EQ(KeyName("a/b\t", "c").value(), "a/b\t/c");
}

TEST(ContentDisposition, Table) {
  struct Row {
    std::string name, value;
  } rows[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"отчёт 1.pdf",
       "attachment; filename=\"----- 1.pdf\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf"},
      {"Q&A (draft).txt", "attachment; filename=\"Q&A (draft).txt\"; filename*=UTF-8''Q&A%20%28draft%29.txt"},
      {"naïve.txt", "attachment; filename=\"na-ve.txt\"; filename*=UTF-8''na%C3%AFve.txt"},
      {"say \"hi\".txt", "attachment; filename=\"say -hi-.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"a\\b", "attachment; filename=\"a-b\"; filename*=UTF-8''a%5Cb"},
      {"a\x7f", "attachment; filename=\"a\\x7f\"; filename*=UTF-8''a%7F"},
      {"bad\xff\xfe", "attachment; filename=\"bad--\"; filename*=UTF-8''bad%FF%FE"},
      {"\xef\xbf\xbd", "attachment; filename=\"-\"; filename*=UTF-8''%EF%BF%BD"},
      {"a/b;c,d?e", "attachment; filename=\"a/b;c,d?e\"; filename*=UTF-8''a%2Fb%3Bc%2Cd%3Fe"},
      {"-._~$&+:=@", "attachment; filename=\"-._~$&+:=@\"; filename*=UTF-8''-._~$&+:=@"},
      {"!#%'*^`|", "attachment; filename=\"!#%'*^`|\"; filename*=UTF-8''%21%23%25%27%2A%5E%60%7C"},
      {"tab\there", "attachment; filename=\"tab-here\"; filename*=UTF-8''tab%09here"},
      {"😀", "attachment; filename=\"-\"; filename*=UTF-8''%F0%9F%98%80"},
  };
  for (const auto& r : rows) EXPECT_EQ(contentDisposition(r.name), r.value) << quote(r.name);
}

// Which outcomes of an attempt are passing faults, for a request that may
// always be repeated and for one that may be only when the store cannot
// have acted on it.
TEST(Retry, PassingFaults) {
  using detail::HttpResponse;
  using detail::Repeat;
  auto answer = [](long status, std::string body = "") {
    return Result<HttpResponse>(HttpResponse{.status = status, .body = std::move(body), .etag = {}});
  };
  auto xmlError = [](std::string code) {
    return "<?xml version=\"1.0\"?>\n<Error><Code>" + code + "</Code><Message></Message></Error>";
  };
  struct Case {
    std::string what;
    Result<HttpResponse> outcome;
    bool always, ifNotDone;
  } cases[] = {
      {"no connection", fail(Error::wrap("Couldn't connect to server", detail::ErrNoConnection)), true, true},
      {"reset", fail(Error::wrap("Recv failure: Connection reset by peer", detail::ErrNoAnswer)), true, false},
      {"time-out", fail("Operation timed out after 1000 milliseconds"), false, false},
      {"cancelled", fail(ErrCanceled), false, false},
      {"200", answer(200, "<ListBucketResult></ListBucketResult>"), false, false},
      {"200 with InternalError", answer(200, xmlError("InternalError")), true, true},
      {"500 without a body", answer(500), true, true},
      {"503 SlowDown", answer(503, xmlError("SlowDown")), true, true},
      {"502", answer(502), true, false},
      {"504", answer(504), true, false},
      {"400 RequestTimeout", answer(400, xmlError("RequestTimeout")), true, true},
      {"400 InvalidArgument", answer(400, xmlError("InvalidArgument")), false, false},
      {"403 AccessDenied", answer(403, xmlError("AccessDenied")), false, false},
      {"404 NoSuchKey", answer(404, xmlError("NoSuchKey")), false, false},
      {"429", answer(429), false, false},
      {"501 NotImplemented", answer(501, xmlError("NotImplemented")), false, false},
      {"garbage body", answer(500, "<Error><Code>"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::transientFault(c.outcome, Repeat::Always).has_value(), c.always) << c.what;
    EXPECT_EQ(detail::transientFault(c.outcome, Repeat::IfNotDone).has_value(), c.ifNotDone) << c.what;
    EXPECT_FALSE(detail::transientFault(c.outcome, Repeat::Never).has_value()) << c.what;
  }
  EXPECT_EQ(*detail::transientFault(answer(503, xmlError("SlowDown")), Repeat::Always), "HTTP 503 SlowDown");
}

// Pauses double from about 100 ms, each within half a pause either way, and
// differ from one draw to the next.
TEST(Retry, Backoff) {
  for (int n = 1; n <= 3; ++n) {
    const auto mid = 100ms * (1 << (n - 1));
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto pause = detail::backoff(n, 100ms);
      EXPECT_GE(pause, mid / 2);
      EXPECT_LE(pause, mid * 3 / 2);
      seen.insert(pause.count());
    }
    EXPECT_GT(seen.size(), 20u) << "no jitter";
  }
}

}  // namespace
}  // namespace stowage::s3store
