// The client against the real local S3-compatible store (scripts/s3-local
// exports S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION), which checks
// every signature, and against faults injected by a proxy in front of it.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/s3store/client_impl.h"
#include "internal/s3store/s3store.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/process.h"
#include "tests/support/s3_env.h"
#include "tests/support/s3_inspect.h"

namespace stowage::s3store {
namespace {

using namespace std::chrono_literals;
using testing::openUploads;
using testing::FaultProxy;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string randomHex(size_t bytes) {
  auto r = randomBytes(bytes);
  return hexLower(*r);
}

// One bucket per run of the tests.
const std::string& runBucket() {
  static const std::string name = "s3store-test-" + randomHex(4);
  return name;
}

config::Config storeConfig() { return testing::s3Config(runBucket()); }

uint16_t storePort() { return testing::s3Port(); }

std::unique_ptr<Client> makeClient(const config::Config& cfg, Options o = {}) {
  auto c = New(cfg, std::move(o));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? std::move(*c) : nullptr;
}

std::string patterned(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = gen();
    std::memcpy(&s[i], &v, std::min<size_t>(4, n - i));
  }
  return s;
}

// ---- plain HTTP for presigned URLs -----------------------------------------

struct Fetched {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalsIgnoreCaseASCII(k, name)) return v;
    return "";
  }
};

Fetched fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
              const std::string& contentType = "") {
  Fetched f;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
  auto write = +[](char* d, size_t s, size_t n, void* p) {
    static_cast<std::string*>(p)->append(d, s * n);
    return s * n;
  };
  auto header = +[](char* d, size_t s, size_t n, void* p) {
    std::string_view line(d, s * n);
    if (auto c = line.find(':'); c != std::string_view::npos) {
      std::string_view v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      static_cast<Fetched*>(p)->headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
    }
    return s * n;
  };
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &f);
  curl_slist* hs = nullptr;
  if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    hs = curl_slist_append(hs, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  }
  CURLcode code = curl_easy_perform(e);
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  return f;
}


class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(env("S3_ENDPOINT").empty() || env("S3_ACCESS_KEY").empty() || env("S3_SECRET_KEY").empty())
        << "S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY must name the local store: "
           "start it with `bash scripts/s3-local start --dir DIR` and export the lines it prints";
    auto c = New(storeConfig());
    ASSERT_TRUE(c) << c.error().text();
    auto st = blockOn((*c)->EnsureBucket(Context()));
    ASSERT_TRUE(st) << st.error().text();
  }
  void SetUp() override {
    if (env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no store (see the suite's failure)";
    client = makeClient(storeConfig());
    ASSERT_TRUE(client);
    // Keys of this test apart from those of the others.
    prefix = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + randomHex(3);
  }

  Status put(const std::string& key, std::string_view body, const std::string& type = "") {
    return blockOn(client->Put(Context(), key, Body::memory(body), static_cast<int64_t>(body.size()), type));
  }
  Fetched download(Client& c, const std::string& key, const std::string& name = "f") {
    auto url = c.PresignGet(Context(), key, name, 15min);
    EXPECT_TRUE(url) << url.error().text();
    return url ? fetch(*url) : Fetched{};
  }

  std::unique_ptr<Client> client;
  std::string prefix;
};

// ---- bucket ------------------------------------------------------------------

TEST_F(StoreTest, EnsureBucketCreatesOnceAndAcceptsAnExistingOne) {
  auto cfg = storeConfig();
  cfg.S3Bucket = "s3store-fresh-" + randomHex(4);
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);
  EXPECT_FALSE(blockOn(c->Exists(Context(), "k")).value()) << "a missing bucket answers 404";
  ASSERT_TRUE(blockOn(c->EnsureBucket(Context())));
  ASSERT_TRUE(blockOn(c->Put(Context(), "k", Body::memory(std::string_view("v")), 1, "")));
  // Now it exists: nothing is created again and the object stays.
  auto again = blockOn(c->EnsureBucket(Context()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(blockOn(c->Exists(Context(), "k")).value());
}

TEST_F(StoreTest, EnsureBucketFailures) {
  // The store refuses a location constraint other than its region.
  auto cfg = storeConfig();
  cfg.S3Bucket = "s3store-region-" + randomHex(4);
  cfg.S3Region = "elsewhere-1";
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);
  auto st = blockOn(c->EnsureBucket(Context()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "s3store: создать бакет \"" + cfg.S3Bucket +
                                   "\" (либо создайте его вручную в панели Selectel): HTTP 400 "
                                   "InvalidLocationConstraint: The specified location-constraint is not valid");

  cfg = storeConfig();
  cfg.S3SecretKey = "not-the-secret";
  c = makeClient(cfg);
  st = blockOn(c->EnsureBucket(Context()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "s3store: проверить бакет \"" + cfg.S3Bucket + "\": HTTP 403");
}

// ---- objects -----------------------------------------------------------------

TEST_F(StoreTest, PutExistsDownloadDelete) {
  struct Row {
    std::string name, body, type, storedType;
  } rows[] = {
      {"hello.txt", "hello", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"отчёт 1.pdf", "%PDF", "", "application/octet-stream"},
      {"Q&A (draft)+100%.txt", "", "text/plain", "text/plain"},
      {"say \"hi\"; a=b.txt", std::string("\0\1\2", 3), "", "application/octet-stream"},
      {"...", "dots", "", "application/octet-stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = KeyName(prefix, r.name);
    ASSERT_TRUE(key);
    EXPECT_FALSE(blockOn(client->Exists(Context(), *key)).value());
    auto st = put(*key, r.body, r.type);
    ASSERT_TRUE(st) << st.error().text();
    auto exists = blockOn(client->Exists(Context(), *key));
    ASSERT_TRUE(exists) << exists.error().text();
    EXPECT_TRUE(*exists);

    Fetched got = download(*client, *key, r.name);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, r.body);
    EXPECT_EQ(got.header("Content-Type"), r.storedType);
    EXPECT_EQ(got.header("Content-Disposition"), contentDisposition(r.name));

    ASSERT_TRUE(blockOn(client->Delete(Context(), *key)));
    EXPECT_FALSE(blockOn(client->Exists(Context(), *key)).value());
    auto again = blockOn(client->Delete(Context(), *key));
    EXPECT_TRUE(again) << "deleting a missing key succeeds: " << again.error().text();
  }
}

// A scheme and a trailing slash in the endpoint are dropped: with TLS off the
// client speaks plain HTTP to the bare host and port.
TEST_F(StoreTest, EndpointWithSchemeAndSlash) {
  auto cfg = storeConfig();
  cfg.S3Endpoint = "https://" + cfg.S3Endpoint + "/";
  cfg.S3UseSSL = false;
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);
  const std::string key = prefix + "/k";
  ASSERT_TRUE(blockOn(c->Put(Context(), key, Body::memory(std::string_view("via https://")), 12, "")));
  EXPECT_TRUE(blockOn(c->Exists(Context(), key)).value());
  EXPECT_EQ(download(*c, key).body, "via https://");
}

// A content type cannot smuggle header lines into the request.
TEST_F(StoreTest, ContentTypeWithLineBreakIsRefused) {
  const std::string key = prefix + "/k";
  auto st = put(key, "v", "text/plain\r\nx-amz-acl: public-read");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "s3store: put " + quote(key) +
                                   ": content type \"text/plain\\r\\nx-amz-acl: public-read\" holds control characters");
  auto id = blockOn(client->CreateMultipartUpload(Context(), key, "a\nb"));
  ASSERT_FALSE(id);
  EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value());
  for (std::string type : {"text/plain;\tcharset=utf-8", "text/plain;  charset=utf-8 "}) {
    auto ok = put(key, "v", type);
    EXPECT_TRUE(ok) << quote(type) << ": " << ok.error().text();
  }
}

TEST_F(StoreTest, PutReplacesAnExistingObject) {
  const std::string key = prefix + "/same";
  ASSERT_TRUE(put(key, "first version"));
  ASSERT_TRUE(put(key, "second"));
  EXPECT_EQ(download(*client, key).body, "second");
}

// The store checks every signature: a presigned URL whose signed parts were
// changed is refused, and an untouched one works for GET and for PUT.
TEST_F(StoreTest, PresignedUrls) {
  const std::string key = prefix + "/up load+ж.bin";
  auto putURL = client->PresignPut(Context(), key, 15min);
  ASSERT_TRUE(putURL);
  Fetched up = fetch(*putURL, "PUT", "uploaded by a browser", "image/png");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(blockOn(client->Exists(Context(), key)).value());

  auto getURL = client->PresignGet(Context(), key, "photo «1».png", 15min);
  ASSERT_TRUE(getURL);
  Fetched got = fetch(*getURL);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "uploaded by a browser");
  EXPECT_EQ(got.header("Content-Type"), "image/png") << "the uploader chose the type";
  EXPECT_EQ(got.header("Content-Disposition"),
            "attachment; filename=\"photo -1-.png\"; filename*=UTF-8''photo%20%C2%AB1%C2%BB.png");

  std::string tampered = *getURL;
  tampered.replace(tampered.find("attachment"), 10, "inline%20%");
  EXPECT_EQ(fetch(tampered).status, 403);
  auto other = client->PresignGet(Context(), key, "other.png", 15min);
  std::string swapped = *getURL;
  swapped.replace(swapped.find("X-Amz-Signature="), std::string::npos,
                  other->substr(other->find("X-Amz-Signature=")));
  EXPECT_EQ(fetch(swapped).status, 403);
}

// Large bodies go up in parts, several at once, from a file at an offset or
// from memory; the object reads back byte for byte and no upload stays open.
TEST_F(StoreTest, MultipartPut) {
  Options o;
  o.multipartThreshold = kMinPartSize;
  o.partSize = kMinPartSize;
  o.partsInFlight = 3;
  auto c = makeClient(storeConfig(), o);
  ASSERT_TRUE(c);
  const int64_t size = (12 << 20) + 12345;  // three parts, the last one short
  const std::string data = patterned(static_cast<size_t>(size), 7);

  char path[] = "/tmp/s3store-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::string lead = "not part of the body";
  ASSERT_EQ(write(fd, lead.data(), lead.size()), static_cast<ssize_t>(lead.size()));
  ASSERT_EQ(write(fd, data.data(), data.size()), size);

  struct Row {
    std::string what;
    Body body;
  } rows[] = {{"file", Body::file(fd, static_cast<int64_t>(lead.size()))}, {"memory", Body::memory(data)}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string key = prefix + "/" + r.what + ".bin";
    auto st = blockOn(c->Put(Context(), key, r.body, size, "application/x-test"));
    ASSERT_TRUE(st) << st.error().text();
    Fetched got = download(*c, key);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), data.size());
    EXPECT_TRUE(got.body == data) << "the bytes differ";
    EXPECT_EQ(got.header("Content-Type"), "application/x-test");
    EXPECT_TRUE(openUploads(*c, key).empty());
  }
  close(fd);
}

// A file shorter than the size given fails the upload instead of sending
// something else.
TEST_F(StoreTest, PutFromShortFileFails) {
  char path[] = "/tmp/s3store-short-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  const std::string key = prefix + "/short";
  auto st = blockOn(client->Put(Context(), key, Body::file(fd), 10, ""));
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "s3store: put \"" + key + "\": read body: the file ended after 5 of 10 bytes");
  EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value());
}

// The steps for a body that arrives while it is sent: nothing is visible
// before completion, and an upload that cannot complete is aborted cleanly.
TEST_F(StoreTest, MultipartSteps) {
  const std::string key = prefix + "/streamed.bin";
  const std::string first = patterned(static_cast<size_t>(kMinPartSize), 1), last = "tail";
  auto id = blockOn(client->CreateMultipartUpload(Context(), key, "text/x-steps"));
  ASSERT_TRUE(id) << id.error().text();
  auto e1 = blockOn(client->UploadPart(Context(), key, *id, 1, Body::memory(first), kMinPartSize));
  auto e2 = blockOn(client->UploadPart(Context(), key, *id, 2, Body::memory(last), 4));
  ASSERT_TRUE(e1 && e2);
  EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value()) << "visible before completion";
  auto done = blockOn(client->CompleteMultipartUpload(Context(), key, *id, {{2, *e2}, {1, *e1}}));
  ASSERT_TRUE(done) << done.error().text();
  Fetched got = download(*client, key);
  EXPECT_TRUE(got.body == first + last);
  EXPECT_EQ(got.header("Content-Type"), "text/x-steps");

  // Two parts of 4 bytes: the store refuses the small first one at completion.
  const std::string small = prefix + "/small.bin";
  id = blockOn(client->CreateMultipartUpload(Context(), small, ""));
  ASSERT_TRUE(id);
  e1 = blockOn(client->UploadPart(Context(), small, *id, 1, Body::memory(last), 4));
  e2 = blockOn(client->UploadPart(Context(), small, *id, 2, Body::memory(last), 4));
  ASSERT_TRUE(e1 && e2);
  done = blockOn(client->CompleteMultipartUpload(Context(), small, *id, {{1, *e1}, {2, *e2}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "s3store: put \"" + small + "\": complete multipart upload: HTTP 400 EntityTooSmall");
  EXPECT_EQ(openUploads(*client, small).size(), 1u);
  ASSERT_TRUE(blockOn(client->AbortMultipartUpload(small, *id)));
  EXPECT_TRUE(openUploads(*client, small).empty());
  EXPECT_TRUE(blockOn(client->AbortMultipartUpload(small, *id))) << "aborting twice is harmless";
  EXPECT_FALSE(blockOn(client->Exists(Context(), small)).value());
}

// A body that arrives while it is sent: grown in uneven steps and finished,
// it reads back whole; aborted, or dropped unfinished, it leaves nothing.
TEST_F(StoreTest, UploadOfAnArrivingBody) {
  const std::string body = patterned(static_cast<size_t>(3 * kMinPartSize + 123), 7);
  // Each run of `steps` happens in one coroutine, as in a request.
  enum class End { Finish, Abort, Drop };
  auto run = [&](const std::string& key, End end) {
    return blockOn([](Client& c, std::string key, const std::string& body, End end) -> Task<Status> {
      auto upload = co_await Upload::begin(c, Context(), key, "text/x-arriving", Body::memory(body),
                                           int64_t{5} << 30);
      if (!upload) co_return fail(upload.error());
      for (int64_t have : {int64_t{1}, kMinPartSize - 1, 2 * kMinPartSize + 7, static_cast<int64_t>(body.size())})
        (*upload)->grow(have);
      if (end == End::Finish) co_return co_await (*upload)->finish(static_cast<int64_t>(body.size()));
      if (end == End::Abort) co_await (*upload)->abort();
      co_return Status{};
    }(*client, key, body, end));
  };
  const std::string whole = prefix + "/arriving.bin";
  ASSERT_TRUE(run(whole, End::Finish));
  Fetched got = download(*client, whole);
  EXPECT_TRUE(got.body == body) << "the stored bytes differ";
  EXPECT_EQ(got.header("Content-Type"), "text/x-arriving");

  for (End end : {End::Abort, End::Drop}) {
    const std::string key = prefix + (end == End::Abort ? "/aborted.bin" : "/dropped.bin");
    ASSERT_TRUE(run(key, end));
    // A dropped upload is aborted in the background.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!openUploads(*client, key).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(openUploads(*client, key).empty()) << key;
    EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value()) << key;
  }
}

// One request whose body grows: nothing is stored before finish, which sends
// the last byte; an aborted or dropped put stores nothing; a body that stops
// growing fails the put in time, and only so many puts are under way at once.
TEST_F(StoreTest, GrowingPutOfAnArrivingBody) {
  Options o;
  o.bodyWait = 300ms;
  o.growingPuts = 1;
  auto c = makeClient(storeConfig(), o);
  ASSERT_TRUE(c);
  const std::string body = patterned(static_cast<size_t>(3 * kMinPartSize + 123), 9);
  enum class End { Finish, Abort, Drop, Stall };
  // Each run happens in one coroutine, as in a request.
  auto run = [&](const std::string& key, End end) {
    return blockOn([](Client& c, std::string key, const std::string& body, End end) -> Task<Status> {
      const auto size = static_cast<int64_t>(body.size());
      auto put = GrowingPut::begin(c, Context(), key, "text/x-arriving", Body::memory(body), size);
      if (!put) co_return fail(put.error());
      // Only one at a time with these options.
      if (GrowingPut::begin(c, Context(), key + "-second", "", Body::memory(body), size))
        co_return fail("a second growing put began");
      for (int64_t have : {int64_t{1}, kMinPartSize, 2 * kMinPartSize + 7, size}) {
        (*put)->grow(have);
        std::this_thread::sleep_for(end == End::Stall ? 500ms : 50ms);
      }
      // All but the last byte are sent, and nothing is there yet.
      auto there = co_await c.Exists(Context(), key);
      if (!there || *there) co_return fail("visible before finish");
      if (end == End::Finish || end == End::Stall) co_return co_await (*put)->finish();
      if (end == End::Abort) co_await (*put)->abort();
      co_return Status{};
    }(*c, key, body, end));
  };
  const std::string whole = prefix + "/growing.bin";
  auto finished = run(whole, End::Finish);
  ASSERT_TRUE(finished) << finished.error().text();
  Fetched got = download(*c, whole);
  EXPECT_TRUE(got.body == body) << "the stored bytes differ";
  EXPECT_EQ(got.header("Content-Type"), "text/x-arriving");

  for (End end : {End::Abort, End::Drop, End::Stall}) {
    const std::string key = prefix + "/ended-" + std::to_string(static_cast<int>(end)) + ".bin";
    auto ended = run(key, end);
    if (end == End::Stall) {
      ASSERT_FALSE(ended) << key;
      EXPECT_NE(ended.error().text().find("none of the rest came for 300 ms"), std::string::npos)
          << ended.error().text();
    } else {
      ASSERT_TRUE(ended) << key << ": " << ended.error().text();
    }
    std::this_thread::sleep_for(200ms);  // a dropped put is cancelled in the background
    EXPECT_FALSE(blockOn(c->Exists(Context(), key)).value()) << key;
  }
}

// ---- listing -----------------------------------------------------------------

TEST_F(StoreTest, ListSkipsMarkersNamesRelativeSortsByBytesAcrossPages) {
  // Pages of two keys: the continuation tokens (the last key, on this store)
  // hold spaces, "+", "&", "%" and Cyrillic letters.
  Options o;
  o.listMaxKeys = 2;
  auto paged = makeClient(storeConfig(), o);
  ASSERT_TRUE(paged);
  const std::string P = prefix;
  const std::vector<std::string> files = {"a.txt",      "B.txt",  "a",        "sub/a.txt", "ж.txt",
                                          "a b+c&d.txt", "100%",   "z/y/x",    "~tilde",    "Я"};
  const std::vector<std::string> markers = {P + "/", P + "/sub/", P + "/z/"};
  for (const auto& f : files) ASSERT_TRUE(put(P + "/" + f, f));
  for (const auto& m : markers) ASSERT_TRUE(put(m, ""));
  ASSERT_TRUE(put(P + "abc/other", "another folder"));
  ASSERT_TRUE(put(P, "a key equal to the prefix"));

  const Time before = Time::now();
  for (Client* c : {client.get(), paged.get()}) {
    auto list = blockOn(c->List(Context(), P));
    ASSERT_TRUE(list) << list.error().text();
    std::vector<std::string> names;
    for (const auto& obj : *list) {
      names.push_back(obj.Name);
      EXPECT_EQ(obj.Key, P + "/" + obj.Name);
      EXPECT_EQ(obj.Size, static_cast<int64_t>(obj.Name.size())) << obj.Name;
      EXPECT_TRUE(obj.LastModified.utc);
      EXPECT_EQ(obj.LastModified.nsec % 1'000'000, 0);
      EXPECT_LE(std::abs(obj.LastModified.sec - before.sec), 120) << formatRFC3339(obj.LastModified);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"100%", "B.txt", "a", "a b+c&d.txt", "a.txt", "sub/a.txt", "z/y/x",
                                               "~tilde", "Я", "ж.txt"}));
  }

  auto empty = blockOn(client->List(Context(), prefix + "-nothing"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, ManyPages) {
  Options o;
  o.listMaxKeys = 7;
  auto paged = makeClient(storeConfig(), o);
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    want.push_back(name);
    ASSERT_TRUE(put(prefix + "/" + name, "x"));
  }
  auto list = blockOn(paged->List(Context(), prefix));
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const auto& obj : *list) names.push_back(obj.Name);
  EXPECT_EQ(names, want);
}

// ---- refusals of the store -------------------------------------------------------

TEST_F(StoreTest, WrongSecretFailsEveryOperationWithoutLeakingIt) {
  auto cfg = storeConfig();
  cfg.S3SecretKey = "wrong-secret-" + randomHex(8);
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);
  const std::string key = prefix + "/k";
  ASSERT_TRUE(put(key, "v"));
  std::vector<std::pair<std::string, Status>> outcomes;
  outcomes.emplace_back("s3store: stat \"" + key + "\": HTTP 403", [&]() -> Status {
    auto r = blockOn(c->Exists(Context(), key));
    if (!r) return fail(r.error());
    return {};
  }());
  outcomes.emplace_back("s3store: листинг \"" + prefix + "\": HTTP 403 SignatureDoesNotMatch", [&]() -> Status {
    auto r = blockOn(c->List(Context(), prefix));
    if (!r) return fail(r.error());
    return {};
  }());
  outcomes.emplace_back("s3store: put \"" + key + "\": HTTP 403 SignatureDoesNotMatch",
                        blockOn(c->Put(Context(), key, Body::memory(std::string_view("x")), 1, "")));
  outcomes.emplace_back("s3store: удалить \"" + key + "\": HTTP 403 SignatureDoesNotMatch",
                        blockOn(c->Delete(Context(), key)));
  for (const auto& [want, got] : outcomes) {
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().text(), want);
    EXPECT_EQ(got.error().text().find(cfg.S3SecretKey), std::string::npos);
  }
  EXPECT_EQ(download(*client, key).body, "v") << "the object is untouched";
}

// ---- cancellation and many waits -----------------------------------------------

// An executor of one thread, as the server's I/O threads are.
class ThreadExecutor : public Executor {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  ~ThreadExecutor() override {
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void postAfter(std::chrono::nanoseconds, std::function<void()>) override {
    ADD_FAILURE() << "the client waits for no timer";
  }

 private:
  void run() {
    ExecutorScope scope(this);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A thousand requests wait on a store that never answers without one thread
// more, and all end promptly once their contexts are cancelled.
TEST_F(StoreTest, ThousandWaitsHoldNoThreadAndEndOnCancel) {
  int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sink, 4096), 0);  // the kernel accepts; nobody reads
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  auto cfg = storeConfig();
  cfg.S3Endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);

  ThreadExecutor ex;
  const int before = threadCount();
  constexpr int kWaits = 1000;
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0, canceled = 0;
  ex.post([&] {
    for (int i = 0; i < kWaits; ++i) {
      spawn(
          [](Client& cl, Context ctx, int i, std::mutex& mu, int& canceled) -> Task<void> {
            auto r = co_await cl.Exists(ctx, "k" + std::to_string(i));
            std::lock_guard lk(mu);
            if (!r && r.error().is(ErrCanceled)) ++canceled;
          }(*c, ctx, i, mu, canceled),
          [&](std::exception_ptr) {
            std::lock_guard lk(mu);
            ++finished;
            cv.notify_all();
          });
    }
  });
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(finished, 0) << "nothing answers, so nothing can have finished";
  }
  EXPECT_EQ(threadCount(), before) << "waiting requests hold no thread";
  const auto start = std::chrono::steady_clock::now();
  ctx.cancel();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return finished == kWaits; })) << finished << " of " << kWaits;
  EXPECT_EQ(canceled, kWaits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(sink);
}

// A multipart upload whose request is cancelled while its parts travel ends
// promptly with the context's error and leaves no upload in the store.
TEST_F(StoreTest, CancelledMultipartPutLeavesNoUpload) {
  FaultProxy proxy(storePort());
  proxy.set({.fault = FaultProxy::Fault::Slow, .bytes = 2 << 20});  // 2 MiB/s towards the store
  auto cfg = storeConfig();
  cfg.S3Endpoint = "127.0.0.1:" + std::to_string(proxy.port());
  Options o;
  o.multipartThreshold = kMinPartSize;
  o.partSize = kMinPartSize;
  auto c = makeClient(cfg, o);
  ASSERT_TRUE(c);
  const std::string key = prefix + "/cancelled.bin";
  const std::string data = patterned(20 << 20, 3);

  Context ctx;
  std::optional<Status> result;
  std::thread putter([&] { result = blockOn(c->Put(ctx, key, Body::memory(data), 20 << 20, "")); });
  // Cancel once the upload exists in the store, while its parts are under way.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = !openUploads(*client, key).empty();
  }
  EXPECT_TRUE(seen) << "the upload never started";
  const auto start = std::chrono::steady_clock::now();
  ctx.cancel();
  putter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().is(ErrCanceled)) << result->error().text();
  EXPECT_TRUE(result->error().text().starts_with("s3store: put \"" + key + "\": upload part ")) << result->error().text();
  EXPECT_TRUE(openUploads(*client, key).empty()) << "the upload was not aborted";
  EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value());
}

// ---- faults of the store, through the proxy ---------------------------------------

class FaultTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    proxy = std::make_unique<FaultProxy>(storePort());
    auto cfg = storeConfig();
    cfg.S3Endpoint = "127.0.0.1:" + std::to_string(proxy->port());
    Options o;
    o.lowSpeedTime = 1s;  // the stall limit, short for the tests
    o.multipartThreshold = kMinPartSize;
    o.partSize = kMinPartSize;
    faulty = makeClient(cfg, o);
    ASSERT_TRUE(faulty);
    // A listing of more than one answer packet, to cut in the middle.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(put(prefix + "/file-with-a-long-name-" + std::to_string(i), "x"));
    ASSERT_TRUE(put(prefix + "/k", "v"));
  }

  // Every operation's outcome under the proxy's current fault.
  struct Outcomes {
    Result<bool> exists = false;
    Result<std::vector<Object>> list;
    Status put, putLarge, del;
  };
  Outcomes runAll(const std::string& large) {
    Outcomes o;
    o.exists = blockOn(faulty->Exists(Context(), prefix + "/k"));
    o.list = blockOn(faulty->List(Context(), prefix));
    o.put = blockOn(faulty->Put(Context(), prefix + "/new", Body::memory(std::string_view("abc")), 3, ""));
    o.putLarge = blockOn(faulty->Put(Context(), prefix + "/large", Body::memory(large), std::ssize(large), ""));
    o.del = blockOn(faulty->Delete(Context(), prefix + "/k"));
    return o;
  }

  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<Client> faulty;
};

TEST_F(FaultTest, EveryFaultIsAnErrorWithinTheLimits) {
  const std::string large = patterned(static_cast<size_t>(kMinPartSize) + 100, 5);
  const std::string xml500 =
      "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>boom</Message></Error>";
  using F = FaultProxy::Fault;
  // Which operations must fail: a fault that hits only some answers (a cut
  // after 2000 bytes reaches into a listing, not into a short answer) lets
  // the others pass.
  struct Fails {
    bool exists, list, put, putLarge, del;
  };
  constexpr Fails all{true, true, true, true, true};
  struct Row {
    std::string what;
    FaultProxy::Setting setting;
    Fails fails;
    std::string cause;  // the text after "s3store: <op> %q: "; empty: any
  } rows[] = {
      {"500",
       {.fault = F::Answer,
        .answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: " +
                  std::to_string(xml500.size()) + "\r\nConnection: close\r\n\r\n" + xml500},
       all,
       "HTTP 500 InternalError: boom"},
      // HEAD, PUT and DELETE answers carry no XML to read.
      {"malformed XML",
       {.fault = F::Answer,
        .answer = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 30\r\n"
                  "Connection: close\r\n\r\n<ListBucketResult><Contents><K"},
       {false, true, false, true, false},
       "malformed XML answer: Error parsing start element tag"},
      {"not HTTP", {.fault = F::Answer, .answer = "SSH-2.0-OpenSSH_9.2\r\n\r\n"}, all, ""},
      {"reset in the answer's head", {.fault = F::ResetAfter, .bytes = 20}, all, ""},
      {"reset in a listing's body", {.fault = F::ResetAfter, .bytes = 2000}, {false, true, false, false, false}, ""},
      {"reset while sending",
       {.fault = F::ResetAfter, .bytes = 100, .direction = FaultProxy::Direction::ToServer},
       all,
       ""},
      {"no answer", {.fault = F::Swallow}, all, ""},
      {"stall in the answer's head", {.fault = F::StallAfter, .bytes = 20}, all, ""},
      {"stall in a listing's body", {.fault = F::StallAfter, .bytes = 2000}, {false, true, false, false, false}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    proxy->set(r.setting);
    const auto start = std::chrono::steady_clock::now();
    Outcomes o = runAll(large);
    // Five operations, each abandoned after at most a second or two without
    // progress.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    auto check = [&](bool mustFail, auto& outcome, const std::string& head, const std::string& cause) {
      if (!mustFail) {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
        return;
      }
      ASSERT_FALSE(outcome.has_value()) << head;
      const std::string& text = outcome.error().text();
      EXPECT_TRUE(text.starts_with(head + ": ")) << text;
      if (!cause.empty()) {
        EXPECT_EQ(text, head + ": " + cause);
      }
    };
    const std::string k = quote(prefix + "/k");
    check(r.fails.exists, o.exists, "s3store: stat " + k, r.cause.empty() ? "" : "HTTP 500");
    check(r.fails.list, o.list, "s3store: листинг " + quote(prefix), r.cause);
    check(r.fails.put, o.put, "s3store: put " + quote(prefix + "/new"), r.cause);
    check(r.fails.putLarge, o.putLarge, "s3store: put " + quote(prefix + "/large"),
          r.cause.empty() ? "" : "create multipart upload: " + r.cause);
    check(r.fails.del, o.del, "s3store: удалить " + k, r.cause);
    ASSERT_TRUE(put(prefix + "/k", "v"));
  }
  proxy->pass();
  EXPECT_TRUE(blockOn(faulty->Exists(Context(), prefix + "/k")).value()) << "the client works again";
}

// A part that fails midway fails the whole upload, which is then aborted:
// nothing stays in the store.
TEST_F(FaultTest, FailedPartAbortsTheUpload) {
  const std::string key = prefix + "/failing.bin";
  const std::string data = patterned(12 << 20, 9);
  // Every connection is reset once 3 MiB went through it towards the store:
  // the 5 MiB parts die, the short last one may pass.
  proxy->set({.fault = FaultProxy::Fault::ResetAfter, .bytes = 3 << 20, .direction = FaultProxy::Direction::ToServer});
  auto st = blockOn(faulty->Put(Context(), key, Body::memory(data), 12 << 20, ""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("s3store: put " + quote(key) + ": upload part ")) << st.error().text();
  EXPECT_TRUE(openUploads(*client, key).empty()) << "parts linger";
  EXPECT_FALSE(blockOn(client->Exists(Context(), key)).value());
}

// A completion whose answer was lost on the way, repeated, finds the upload
// gone (some stores answer a second completion with NoSuchUpload): the
// object under the key decides. The object these parts make is a success;
// another writer's object is not.
TEST_F(FaultTest, RepeatedCompletionThatFindsTheUploadGone) {
  const std::string key = prefix + "/completed.bin";
  const std::string data = patterned(static_cast<size_t>(kMinPartSize) + 10, 3);
  auto answer = [](const std::string& head, const std::string& xml) {
    return "HTTP/1.1 " + head + "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(xml.size()) +
           "\r\nConnection: close\r\n\r\n" + xml;
  };
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "the parts' object" : "another object");
    proxy->pass();
    auto id = blockOn(client->CreateMultipartUpload(Context(), key, ""));
    ASSERT_TRUE(id) << id.error().text();
    std::vector<Part> parts;
    for (int n = 1; n <= 2; ++n) {
      const std::string_view piece = std::string_view(data).substr(n == 1 ? 0 : kMinPartSize, n == 1 ? kMinPartSize : 10);
      auto etag = blockOn(client->UploadPart(Context(), key, *id, n, Body::memory(piece), std::ssize(piece)));
      ASSERT_TRUE(etag) << etag.error().text();
      parts.push_back({n, *etag});
    }
    // The first completion reached the store; its answer never came back.
    ASSERT_TRUE(blockOn(client->CompleteMultipartUpload(Context(), key, *id, parts)));
    if (!same) {
      ASSERT_TRUE(put(key, "another writer's bytes"));
    }
    proxy->set({.fault = FaultProxy::Fault::AnswerTo,
                .answer = answer("503 Slow Down", "<Error><Code>SlowDown</Code></Error>"),
                .match = R"(^POST .*\?uploadId=)",
                .times = 1,
                .thenAnswer = answer("404 Not Found", "<Error><Code>NoSuchUpload</Code></Error>")});
    const uint64_t before = faulty->retries();
    auto st = blockOn(faulty->CompleteMultipartUpload(Context(), key, *id, parts));
    EXPECT_EQ(faulty->retries() - before, 1u);
    EXPECT_EQ(st.has_value(), same);
    if (!same) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "s3store: put " + quote(key) + ": complete multipart upload: HTTP 404 NoSuchUpload");
    }
  }
}

// Requests that find no store are repeated three times, then fail; the
// client counts the repeats. Nothing is repeated when the caller is gone.
TEST_F(StoreTest, NoConnectionIsRepeatedThenFails) {
  auto cfg = storeConfig();
  cfg.S3Endpoint = "127.0.0.1:" + std::to_string(testing::freePort());
  auto c = makeClient(cfg);
  ASSERT_TRUE(c);
  auto r = blockOn(c->Exists(Context(), "k"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(detail::ErrNoConnection)) << r.error().text();
  EXPECT_EQ(c->retries(), 3u);
  Context gone;
  gone.cancel();
  EXPECT_FALSE(blockOn(c->Delete(gone, "k")));
  EXPECT_EQ(c->retries(), 3u);
}

}  // namespace
}  // namespace stowage::s3store
