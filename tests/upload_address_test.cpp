// Presigned upload addresses against the real executable and the local
// gateway: whoever holds one stores the body they send under that key and
// nothing else. The store refuses the headers the address does not sign and
// that would copy another folder's file into the key or publish the object.
#include <gtest/gtest.h>

#include <regex>

#include "internal/s3store/s3store.h"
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
  void open(const std::string& bucket) {
    svc_ = std::make_unique<Service>(bucket);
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

  static constexpr const char* kSecret = "the content of folder B";
  std::unique_ptr<Service> svc_;
  std::string admin_, user_, prefixA_, prefixB_;
  int64_t folderA_ = 0, folderB_ = 0;
};

TEST_F(UploadAddress, HeadersTheAddressDoesNotSignAreRefused) {
  open("upload-attacks-" + std::to_string(::getpid()));
  const std::string copySource = "/" + svc_->bucket() + "/" + prefixB_ + "/secret.txt";
  const std::string allUsers = R"(uri="http://acs.amazonaws.com/groups/global/AllUsers")";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  } cases[] = {
      {"copy of another folder's file", {"x-amz-copy-source: " + copySource}},
      {"copy with a metadata directive", {"x-amz-copy-source: " + copySource, "x-amz-metadata-directive: REPLACE"}},
      {"public page", {"x-amz-acl: public-read", "Content-Type: text/html"}},
      {"public for writing", {"x-amz-acl: public-read-write"}},
      {"readable by any signed-in store user", {"x-amz-acl: authenticated-read"}},
      {"read grant to everybody", {"x-amz-grant-read: " + allUsers, "Content-Type: text/html"}},
      {"full control to everybody", {"x-amz-grant-full-control: " + allUsers}},
      {"permissions readable by everybody", {"x-amz-grant-read-acp: " + allUsers}},
      {"permissions writable by everybody", {"x-amz-grant-write-acp: " + allUsers}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "attack-" + std::to_string(i++) + ".html";
    std::string url = uploadURL(name);
    ASSERT_FALSE(url.empty());
    Response put = fetchWith(url, "PUT", "<script>fetch('/api/admin/users')</script>", c.headers);
    EXPECT_EQ(put.status, 403) << c.name << ": " << put.body;
    // Nothing of it can be reached: not through the service, not anonymously.
    EXPECT_EQ(download(name).status, 404) << c.name;
    EXPECT_NE(fetchWith(storeURL(svc_->bucket(), prefixA_ + "/" + name), "GET", "").status, 200) << c.name;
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
    EXPECT_EQ(ours, 7u) << *policy;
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

// A store that refuses the policy: the service starts and says so, hands out
// no upload addresses, and its own uploads keep working.
TEST_F(UploadAddress, NoAddressesWhenTheStoreRefusesTheGuard) {
  const std::string bucket = "upload-refused-" + std::to_string(::getpid());
  auto client = s3store::New(testing::s3Config(bucket));
  ASSERT_TRUE(client);
  ASSERT_TRUE(blockOn((*client)->EnsureBucket(Context())));
  // Denying policy changes to everybody binds the owner too.
  ASSERT_TRUE(testing::putBucketPolicy(
      **client, R"({"Version":"2012-10-17","Statement":[{"Sid":"Frozen","Effect":"Deny","Principal":"*",)"
                R"("Action":"s3:PutBucketPolicy","Resource":"arn:aws:s3:::)" +
                    bucket + R"("}]})"));
  open(bucket);
  EXPECT_TRUE(svc_->process().waitForLine(R"("level":"ERROR","msg":"s3: адреса для загрузки отключены","err":"s3store: политика бакета \")" + bucket, 1s));
  Response r = svc_->as(user_, "POST", "/api/folders/" + std::to_string(folderA_) + "/files/upload-url",
                        R"({"name":"a.txt"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"внутренняя ошибка\"}\n");
  EXPECT_TRUE(svc_->process().waitForLine(R"("msg":"presign put")", 1s));
  EXPECT_TRUE(testing::deleteBucketPolicy(**client));
}

}  // namespace
}  // namespace stowage
