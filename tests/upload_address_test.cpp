// Presigned upload addresses against the real executable and the local
// gateway: whoever holds one stores the body they send under that key and
// nothing else. Two walls make the store refuse the headers the address does
// not sign and that would copy another folder's file into the key, publish
// the object or take it away from the service: the write-only key that signs
// the address, and the bucket policy.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "internal/s3store/s3store.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/s3_inspect.h"
#include "tests/support/service.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Response;
using testing::Service;
using testing::jsonInt;
using testing::jsonText;

// An exchange with an absolute http:// address, with headers of our choice.
Response fetchWith(const std::string& url, const std::string& method, const std::string& body,
                   const std::vector<std::string>& headers = {}) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(http://([^/:]+):(\d+)(/.*))"))) return {};
  testing::RawConn c(static_cast<uint16_t>(std::stoi(m[2])));
  std::string req = method + " " + m[3].str() + " HTTP/1.1\r\nHost: " + m[1].str() + ":" + m[2].str() +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  c.send(req + "\r\n" + body);
  return testing::parseResponse(c.readResponse(method == "HEAD", 30s));
}

std::string storeURL(const std::string& bucket, const std::string& key) {
  return "http://" + testing::s3Env()["S3_ENDPOINT"] + "/" + bucket + "/" + key;
}

// Two folders, a user who may upload to the first and has no access to the
// second, and a file in the second.
class UploadAddress : public ::testing::Test {
 protected:
  void open(const std::string& bucket, const std::map<std::string, std::string>& env = {}) {
    svc_ = std::make_unique<Service>(bucket, env);
    ASSERT_TRUE(svc_->started());
    admin_ = svc_->signIn("admin", Service::kAdminPassword);
    ASSERT_FALSE(admin_.empty());
    Response a = svc_->as(admin_, "POST", "/api/admin/folders", R"({"name":"A"})");
    Response b = svc_->as(admin_, "POST", "/api/admin/folders", R"({"name":"B"})");
    ASSERT_EQ(a.status, 201);
    ASSERT_EQ(b.status, 201);
    folderA_ = jsonInt(a.body, "id");
    prefixA_ = jsonText(a.body, "prefix");
    folderB_ = jsonInt(b.body, "id");
    prefixB_ = jsonText(b.body, "prefix");
    Response u = svc_->as(admin_, "POST", "/api/admin/users",
                          R"({"username":"ivan","password":"password-1","role":"user"})");
    ASSERT_EQ(u.status, 201);
    ASSERT_EQ(svc_->as(admin_, "PUT", "/api/admin/folders/" + std::to_string(folderA_) + "/permissions",
                       R"({"userId":)" + std::to_string(jsonInt(u.body, "id")) + R"(,"level":2})")
                  .status,
              204);
    user_ = svc_->signIn("ivan", "password-1");
    ASSERT_FALSE(user_.empty());
    std::string form = testing::multipartBody("b0undary", "file", "secret.txt", kSecret, "text/plain");
    ASSERT_EQ(svc_->call("POST", "/api/folders/" + std::to_string(folderB_) + "/files/upload", form,
                         {"Cookie: session=" + admin_, "Content-Type: multipart/form-data; boundary=b0undary"})
                  .status,
              201);
  }

  // The user's upload address for `name` in folder A.
  std::string uploadURL(const std::string& name) {
    Response r = svc_->as(user_, "POST", "/api/folders/" + std::to_string(folderA_) + "/files/upload-url",
                          R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonText(r.body, "url");
  }
  // The bytes behind the download of `name` in folder A, as a browser gets them.
  Response download(const std::string& name) {
    Response r = svc_->as(user_, "GET", "/api/folders/" + std::to_string(folderA_) + "/files/download?name=" + name);
    if (r.status != 302) return r;
    return fetchWith(r.header("Location"), "GET", "");
  }

  // The bucket, made with a policy that forbids changing it (which binds the
  // owner too); the client that can take it away again.
  static std::unique_ptr<s3store::Client> frozenPolicy(const std::string& bucket) {
    auto client = s3store::New(testing::s3Config(bucket));
    if (!client || !blockOn((*client)->EnsureBucket(Context()))) return nullptr;
    if (!testing::putBucketPolicy(
            **client, R"({"Version":"2012-10-17","Statement":[{"Sid":"Frozen","Effect":"Deny","Principal":"*",)"
                      R"("Action":"s3:PutBucketPolicy","Resource":"arn:aws:s3:::)" +
                          bucket + R"("}]})"))
      return nullptr;
    return std::move(*client);
  }

  static constexpr const char* kSecret = "the content of folder B";
  std::unique_ptr<Service> svc_;
  std::string admin_, user_, prefixA_, prefixB_;
  int64_t folderA_ = 0, folderB_ = 0;
};

// Each attack against each set of walls: both (the default), the policy
// alone (no upload key), the upload key alone (a store that refuses the
// policy). Where a wall alone is not enough, the row says nothing: the
// gateway lets a copy source spelled "%2F…" past its policy, and a
// write-only key may still grant access.
TEST_F(UploadAddress, HeadersTheAddressDoesNotSignAreRefused) {
  const std::string allUsers = R"(uri="http://acs.amazonaws.com/groups/global/AllUsers")";
  enum Walls { Both, PolicyOnly, KeyOnly };
  struct Attack {
    std::string name;
    std::function<std::vector<std::string>(const std::string& source)> headers;
    std::optional<int> want[3];  // per Walls; nothing: not asserted
  };
  auto fixed = [](std::vector<std::string> h) { return [h](const std::string&) { return h; }; };
  const Attack attacks[] = {
      {"copy of another folder's file", [](const std::string& src) { return std::vector<std::string>{"x-amz-copy-source: /" + src}; },
       {403, 403, 403}},
      {"copy with a metadata directive",
       [](const std::string& src) {
         return std::vector<std::string>{"x-amz-copy-source: /" + src, "x-amz-metadata-directive: REPLACE"};
       },
       {403, 403, 403}},
      {"copy, first slash as %2F", [](const std::string& src) { return std::vector<std::string>{"x-amz-copy-source: %2F" + src}; },
       {403, std::nullopt, 403}},
      {"copy, first slash as %2f", [](const std::string& src) { return std::vector<std::string>{"x-amz-copy-source: %2f" + src}; },
       {403, std::nullopt, 403}},
      {"public page", fixed({"x-amz-acl: public-read", "Content-Type: text/html"}), {403, 403, std::nullopt}},
      {"public for writing", fixed({"x-amz-acl: public-read-write"}), {403, 403, std::nullopt}},
      {"readable by any signed-in store user", fixed({"x-amz-acl: authenticated-read"}), {403, 403, std::nullopt}},
      {"read grant to everybody", fixed({"x-amz-grant-read: " + allUsers, "Content-Type: text/html"}),
       {403, 403, std::nullopt}},
      {"full control to everybody", fixed({"x-amz-grant-full-control: " + allUsers}), {403, 403, std::nullopt}},
      {"permissions readable by everybody", fixed({"x-amz-grant-read-acp: " + allUsers}), {403, 403, std::nullopt}},
      {"permissions writable by everybody", fixed({"x-amz-grant-write-acp: " + allUsers}), {403, 403, std::nullopt}},
      {"write grant, the service locked out", fixed({"x-amz-grant-write: " + allUsers}), {403, 403, std::nullopt}},
  };
  const char* wallNames[] = {"both walls", "the policy alone", "the upload key alone"};
  for (Walls walls : {Both, PolicyOnly, KeyOnly}) {
    const std::string bucket = "upload-attacks-" + std::to_string(walls) + "-" + std::to_string(::getpid());
    std::map<std::string, std::string> env;
    std::unique_ptr<s3store::Client> owner;
    if (walls == PolicyOnly) env = {{"S3_UPLOAD_ACCESS_KEY", ""}, {"S3_UPLOAD_SECRET_KEY", ""}};
    if (walls == KeyOnly) {
      owner = frozenPolicy(bucket);
      ASSERT_TRUE(owner);
    }
    open(bucket, env);
    const std::string source = svc_->bucket() + "/" + prefixB_ + "/secret.txt";
    int i = 0;
    for (const auto& a : attacks) {
      const std::string what = std::string(wallNames[walls]) + ", " + a.name;
      std::string name = "attack-" + std::to_string(i++) + ".html";
      std::string url = uploadURL(name);
      ASSERT_FALSE(url.empty()) << what;
      Response put = fetchWith(url, "PUT", "<script>fetch('/api/admin/users')</script>", a.headers(source));
      if (!a.want[walls]) continue;
      EXPECT_EQ(put.status, *a.want[walls]) << what << ": " << put.body;
      // Nothing of it can be reached: not through the service, not anonymously.
      EXPECT_EQ(download(name).status, 404) << what;
      EXPECT_NE(fetchWith(storeURL(svc_->bucket(), prefixA_ + "/" + name), "GET", "").status, 200) << what;
    }
    svc_.reset();
    if (owner) {
      EXPECT_TRUE(testing::deleteBucketPolicy(*owner));
    }
  }
}

TEST_F(UploadAddress, PlainUploadsKeepWorkingAndDownloadAsAttachments) {
  open("upload-plain-" + std::to_string(::getpid()));
  struct Case {
    std::string name, contentType;
    std::vector<std::string> headers;
  } cases[] = {
      {"page.html", "text/html", {"Content-Type: text/html"}},
      {"data.bin", "", {}},
      {"private.txt", "text/plain", {"Content-Type: text/plain", "x-amz-acl: private"}},
  };
  for (const auto& c : cases) {
    std::string body = "<b>" + c.name + "</b>";
    Response put = fetchWith(uploadURL(c.name), "PUT", body, c.headers);
    EXPECT_EQ(put.status, 200) << c.name << ": " << put.body;
    Response got = download(c.name);
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.body, body) << c.name;
    EXPECT_TRUE(got.header("Content-Disposition").starts_with("attachment; ")) << c.name;
    if (!c.contentType.empty()) {
      EXPECT_EQ(got.header("Content-Type"), c.contentType) << c.name;
    }
    EXPECT_NE(fetchWith(storeURL(svc_->bucket(), prefixA_ + "/" + c.name), "GET", "").status, 200) << c.name;
  }
}

// The operator's own statements stay; ours are added once and replaced, not
// repeated, at the next start.
TEST_F(UploadAddress, AnOperatorsPolicyIsKeptAndExtended) {
  const std::string bucket = "upload-operator-" + std::to_string(::getpid());
  auto client = s3store::New(testing::s3Config(bucket));
  ASSERT_TRUE(client);
  ASSERT_TRUE(blockOn((*client)->EnsureBucket(Context())));
  const std::string operatorPolicy =
      R"({"Version":"2012-10-17","Statement":[{"Sid":"KeepArchive","Effect":"Deny","Principal":"*",)"
      R"("Action":"s3:DeleteObject","Resource":"arn:aws:s3:::)" +
      bucket + R"(/archive/*"}]})";
  ASSERT_TRUE(testing::putBucketPolicy(**client, operatorPolicy));
  for (int start = 0; start < 2; ++start) {
    open(bucket);
    auto policy = testing::bucketPolicy(**client);
    ASSERT_TRUE(policy);
    EXPECT_NE(policy->find(R"("Sid":"KeepArchive")"), std::string::npos) << *policy;
    size_t ours = 0;
    for (size_t at = 0; (at = policy->find(R"("Sid":"StowageUploadGuard)", at)) != std::string::npos; ++at) ++ours;
    EXPECT_EQ(ours, 8u) << *policy;
    // Said once, when the policy changes.
    EXPECT_EQ(svc_->process().waitForLine("политика бакета дополнена", 1s), start == 0) << start;
    std::string url = uploadURL("copy.txt");
    EXPECT_EQ(fetchWith(url, "PUT", "", {"x-amz-copy-source: /" + bucket + "/" + prefixB_ + "/secret.txt"}).status,
              403);
    svc_.reset();
  }
  // The operator's statement still holds.
  ASSERT_TRUE(blockOn((*client)->Put(Context(), "archive/kept.txt", s3store::Body::memory(std::string("x")), 1, "")));
  EXPECT_FALSE(blockOn((*client)->Delete(Context(), "archive/kept.txt")));
}

// A store that refuses the policy, because it has no bucket policies or the
// key may not change them: the service starts, says once what is left open,
// and upload addresses work as ever; the upload key still refuses copies.
TEST_F(UploadAddress, AddressesWorkWhenTheStoreRefusesThePolicy) {
  const std::string notImplemented =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NotImplemented</Code><Message></Message></Error>";
  struct Case {
    std::string name;
    bool viaProxy;  // else a policy that forbids changing it
  } cases[] = {{"no bucket policies", true}, {"the key may not change the policy", false}};
  for (const auto& c : cases) {
    const std::string bucket = "upload-refused-" + std::to_string(c.viaProxy) + "-" + std::to_string(::getpid());
    std::unique_ptr<s3store::Client> owner;
    std::unique_ptr<testing::FaultProxy> proxy;
    std::map<std::string, std::string> env;
    if (c.viaProxy) {
      proxy = std::make_unique<testing::FaultProxy>(testing::s3Port());
      proxy->set({.fault = testing::FaultProxy::Fault::AnswerTo,
                  .answer = "HTTP/1.1 501 Not Implemented\r\nContent-Type: application/xml\r\nContent-Length: " +
                            std::to_string(notImplemented.size()) + "\r\nConnection: close\r\n\r\n" + notImplemented,
                  .match = "\\?policy"});
      env["S3_ENDPOINT"] = "127.0.0.1:" + std::to_string(proxy->port());
    } else {
      owner = frozenPolicy(bucket);
      ASSERT_TRUE(owner);
    }
    open(bucket, env);
    EXPECT_TRUE(svc_->process().waitForLine(
        R"("level":"WARN","msg":"s3: политика бакета не установлена, адреса для загрузки ограничены не полностью","bucket":")" +
            bucket + R"(","notRefused":"x-amz-acl, x-amz-grant-*")",
        1s))
        << c.name;
    EXPECT_FALSE(svc_->process().waitForLine(R"("level":"ERROR")", 100ms)) << c.name;
    std::string url = uploadURL("a.txt");
    EXPECT_EQ(fetchWith(url, "PUT", "plain body").status, 200) << c.name;
    Response got = download("a.txt");
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.body, "plain body") << c.name;
    url = uploadURL("copy.txt");
    EXPECT_EQ(fetchWith(url, "PUT", "", {"x-amz-copy-source: %2F" + bucket + "/" + prefixB_ + "/secret.txt"}).status, 403)
        << c.name;
    svc_.reset();
    if (owner) {
      EXPECT_TRUE(testing::deleteBucketPolicy(*owner));
    }
  }
}

// A wrong upload key ends the start with one line rather than failing at the
// first upload; a key that can read is said once.
TEST(UploadKey, IsTriedAtStart) {
  auto env = testing::s3Env();
  struct Case {
    std::string name;
    std::string access, secret;
    std::optional<int> exit;  // nothing: it starts
    std::string line;
  } cases[] = {
      {"only half a key", env["S3_UPLOAD_ACCESS_KEY"], "", 1,
       R"x("msg":"config: config: S3_UPLOAD_ACCESS_KEY и S3_UPLOAD_SECRET_KEY задаются только вместе (см. .env.example)")x"},
      {"a wrong secret", env["S3_UPLOAD_ACCESS_KEY"], "not-the-secret", 1,
       R"("msg":"s3: s3store: ключ для загрузки \")" + env["S3_UPLOAD_ACCESS_KEY"] +
           R"(\": запись: HTTP 403 SignatureDoesNotMatch)"},
      {"an unknown key", "nobody", "secret", 1,
       R"("msg":"s3: s3store: ключ для загрузки \"nobody\": запись: HTTP 403 InvalidAccessKeyId)"},
      {"the service's own key", env["S3_ACCESS_KEY"], env["S3_SECRET_KEY"], std::nullopt,
       R"("level":"WARN","msg":"s3: ключ для загрузки может копировать объекты","accessKey":")" + env["S3_ACCESS_KEY"] + "\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    Service svc("upload-key-" + std::to_string(i++) + "-" + std::to_string(::getpid()),
                {{"S3_UPLOAD_ACCESS_KEY", c.access}, {"S3_UPLOAD_SECRET_KEY", c.secret}});
    EXPECT_TRUE(svc.process().waitForLine(c.line, 5s)) << c.name;
    if (c.exit) {
      EXPECT_FALSE(svc.started()) << c.name;
      EXPECT_EQ(svc.process().wait(), c.exit) << c.name;
    } else {
      EXPECT_TRUE(svc.started()) << c.name;
    }
    // The secret never reaches the log.
    for (const auto& line : svc.process().lines()) {
      if (!c.secret.empty()) {
        EXPECT_EQ(line.find(c.secret), std::string::npos) << c.name << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace stowage
