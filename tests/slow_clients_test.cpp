// The executable under clients that hold requests open or leave early: a
// waiting request costs memory, never a thread, and work for a client that
// has gone is not done.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/s3_env.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::RawConn;
namespace fs = std::filesystem;

constexpr int kHeld = 2000;

// The line of /proc/PID/status that starts with `key`, as a number.
long statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// User and system CPU time of a process so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stowage-slow-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The service inherits the limit: room for the held connections.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2 * kHeld + 200)
      GTEST_SKIP() << "the hard limit of open files (" << lim.rlim_max << ") is too low for " << kHeld
                   << " connections on each side";
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kHeld + 1000);
    setrlimit(RLIMIT_NOFILE, &lim);
    auto env = testing::s3Env();
    env.insert({{"ADMIN_PASSWORD", "first-secret"}});
    env.insert(extraEnv_.begin(), extraEnv_.end());
    process_ = testing::startListening(
        [&](uint16_t port) {
          env["PORT"] = std::to_string(port);
          return std::make_unique<Process>(STOWAGE_BINARY, env, dir_.string());
        },
        port_);
    ASSERT_TRUE(process_->waitForLine("сервер запущен"));
    for (int i = 0; i < 100; ++i) {
      try {
        if (get("/healthz").starts_with("HTTP/1.1 200")) break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  void TearDown() override {
    process_.reset();
    fs::remove_all(dir_);
  }

  std::string get(const std::string& path, const std::string& cookie = "") {
    RawConn c(port_);
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    return c.readResponse();
  }
  static std::string loginRequest(const std::string& password) {
    std::string body = R"({"username":"admin","password":")" + password + R"("})";
    return "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string signIn() {
    RawConn c(port_);
    c.send(loginRequest("first-secret"));
    std::string answer = c.readResponse();
    size_t at = answer.find("session=");
    return at == std::string::npos ? "" : answer.substr(at, answer.find(';', at) - at);
  }

  // A new folder's id.
  std::string folder(const std::string& cookie, const std::string& name) {
    std::string body = R"({"name":")" + name + "\"}";
    RawConn admin(port_);
    admin.send("POST /api/admin/folders HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string created = admin.readResponse();
    EXPECT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
    std::string id = created.substr(created.find("\"id\":") + 5);
    return id.substr(0, id.find(','));
  }

  std::map<std::string, std::string> extraEnv_;  // settings beyond the store's, for the service
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(SlowClients, HeldSignInBodiesStallNothing) {
  std::string cookie = signIn();
  ASSERT_FALSE(cookie.empty());
  long threads = statusField(process_->pid(), "Threads:");

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConn>(port_));
    held.back()->send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  for (const auto& [path, want] : {std::pair{"/healthz", "{\"status\":\"ok\"}\n"}, {"/api/me", "\"role\":\"admin\"}\n"}}) {
    auto asked = std::chrono::steady_clock::now();
    std::string answer = get(path, cookie);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with(want)) << path << ": " << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << path;  // alive, not a speed check
  }
  EXPECT_EQ(statusField(process_->pid(), "Threads:"), threads);
  held.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(get("/api/me", cookie).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(statusField(process_->pid(), "Threads:"), threads);
}

// Sign-ins whose clients leave while they wait for a hashing thread are
// dropped unhashed: the service spends a fraction of the CPU time that
// hashing them all would take.
TEST_F(SlowClients, SignInsOfClientsThatLeftAreNotHashed) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(signIn().empty());
  auto oneHash = std::chrono::steady_clock::now() - start;  // a sign-in on an idle service

  constexpr int kLeaving = 100;
  auto before = cpuTime(process_->pid());
  {
    std::vector<std::unique_ptr<RawConn>> leaving;
    for (int i = 0; i < kLeaving; ++i) {
      leaving.push_back(std::make_unique<RawConn>(port_));
      leaving.back()->send(loginRequest("first-secret"));
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(oneHash * 10, 1s));
  auto spent = cpuTime(process_->pid()) - before;
  EXPECT_LT(spent, oneHash * kLeaving / 4) << "CPU " << spent.count() << " ms; one sign-in took "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(oneHash).count()
                                           << " ms";
  EXPECT_FALSE(signIn().empty());  // and the next one is served
}

// Uploads whose forms are held open share one memory limit between them: a
// crowd of them goes to spool files instead of growing the service by the
// sum of their files.
TEST_F(SlowClients, HeldUploadsShareOneMemoryLimit) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine, which hides the bound";
#endif
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer's shadow of every byte the service touches hides the bound";
#endif
  std::string cookie = signIn();
  ASSERT_FALSE(cookie.empty());
  const std::string id = folder(cookie, "held");
  ASSERT_FALSE(HasFailure());

  constexpr int kUploads = 12;
  constexpr size_t kFile = 48 << 20;  // fits one form's own budget of 64 MiB
  const long before = statusField(process_->pid(), "VmRSS:");
  const std::string megabyte(1 << 20, 'x');
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kUploads; ++i) {
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
    held.push_back(std::make_unique<RawConn>(port_));
    held.back()->send("POST /api/folders/" + id + "/files/upload HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                      "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                      std::to_string(head.size() + kFile + 9) + "\r\n\r\n" + head);
    for (size_t sent = 0; sent < kFile; sent += megabyte.size()) held.back()->send(megabyte);
  }
  std::this_thread::sleep_for(1s);
  const long grownMiB = (statusField(process_->pid(), "VmRSS:") - before) / 1024;
  EXPECT_LT(grownMiB, 400) << "12 held forms of 48 MiB each";  // 256 MiB shared, and buffers
  EXPECT_TRUE(get("/api/me", cookie).starts_with("HTTP/1.1 200"));
}

// A service whose uploads may take up to two minutes.
class SlowUploads : public SlowClients {
 protected:
  SlowUploads() { extraEnv_ = {{"UPLOAD_TIMEOUT", "2m"}}; }
};

// With UPLOAD_TIMEOUT, uploads slower than the read limit arrive whole: 200
// uploads at 100 KB/s, 17 s each, past the 15 s that hold without it; the
// thread count stays where it was. A body on another route, as slow, is
// still cut by the read limit.
TEST_F(SlowUploads, LongUploadsArriveWholeAndHoldNoThread) {
  std::string cookie = signIn();
  ASSERT_FALSE(cookie.empty());
  const std::string id = folder(cookie, "long");
  ASSERT_FALSE(HasFailure());
  const long threads = statusField(process_->pid(), "Threads:");

  constexpr int kUploads = 200;
  constexpr size_t kSize = 1'700'000, kPerTick = 10'000;  // 100 KB/s in ticks of 100 ms
  // The bytes of upload i from `offset`: they differ from upload to upload.
  auto slice = [](int i, size_t offset, size_t n) {
    std::string out(n, '\0');
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>((offset + k) * 7 + (offset + k) / 1021 + i * 13);
    return out;
  };
  const std::string tail = "\r\n--B--\r\n";
  std::vector<std::unique_ptr<RawConn>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(i) +
                       ".bin\"\r\n\r\n";
    uploads.push_back(std::make_unique<RawConn>(port_));
    uploads.back()->send("POST /api/folders/" + id + "/files/upload HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                         "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                         std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head);
  }
  RawConn other(port_);
  other.send("POST /api/folders/" + id + "/files/upload-url HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
             "\r\nContent-Length: 400\r\n\r\n{\"name\":\"");
  bool otherCut = false;
  std::vector<char> cut(kUploads, false);  // uploads whose connection the service closed
  std::vector<long> seen;  // thread counts while the uploads arrive
  auto next = std::chrono::steady_clock::now();
  for (size_t tick = 0; tick * kPerTick < kSize; ++tick) {
    for (int i = 0; i < kUploads; ++i) {
      try {
        if (!cut[i]) uploads[i]->send(slice(i, tick * kPerTick, std::min(kPerTick, kSize - tick * kPerTick)));
      } catch (const std::exception&) {
        cut[i] = true;
      }
    }
    try {
      if (!otherCut) other.send("a");
    } catch (const std::exception&) {
      otherCut = true;
    }
    if (tick % 40 == 20) seen.push_back(statusField(process_->pid(), "Threads:"));
    next += 100ms;
    std::this_thread::sleep_until(next);
  }
  for (int i = 0; i < kUploads; ++i)
    if (!cut[i]) uploads[i]->send(tail);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), true), 0) << "uploads cut while they arrived";
  bool closed = false;
  EXPECT_EQ(other.readAll(100ms, &closed), "") << "a slow body on another route was answered";
  EXPECT_TRUE(closed) << "a slow body on another route outlived the read limit";

  int created = 0;
  for (auto& u : uploads) {
    std::string answer = u->readResponse(false, 60s);
    created += answer.starts_with("HTTP/1.1 201") && answer.find("\"size\":1700000,") != std::string::npos;
  }
  EXPECT_EQ(created, kUploads);
  EXPECT_EQ(seen, std::vector<long>(seen.size(), threads));

  // The stored bytes are the sent ones (one upload checked through its
  // download), and everything goes again.
  std::string listing = get("/api/folders/" + id + "/files", cookie);
  size_t listed = 0;
  for (size_t at = 0; (at = listing.find("\"size\":1700000,", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, static_cast<size_t>(kUploads));
  std::string redirect = get("/api/folders/" + id + "/files/download?name=f123.bin", cookie);
  size_t at = redirect.find("Location: http://");
  ASSERT_NE(at, std::string::npos) << redirect;
  std::string url = redirect.substr(at + 17, redirect.find("\r\n", at) - at - 17);
  RawConn s3(testing::s3Port());
  s3.send("GET " + url.substr(url.find('/')) + " HTTP/1.1\r\nHost: " + url.substr(0, url.find('/')) + "\r\n\r\n");
  std::string file = s3.readResponse(false, 10s);
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200") && file.ends_with("\r\n\r\n" + slice(123, 0, kSize)))
      << file.substr(0, 200);
  for (int i = 0; i < kUploads; ++i) {
    RawConn del(port_);
    del.send("DELETE /api/folders/" + id + "/files?name=f" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: x\r\nCookie: " +
             cookie + "\r\n\r\n");
    EXPECT_TRUE(del.readResponse().starts_with("HTTP/1.1 204"));
  }
}

// Out of descriptors, the service retries accepting after a pause that
// doubles from 5 ms up to a second, instead of logging a line every few
// milliseconds; it serves again once descriptors are free.
TEST_F(SlowClients, AcceptRetriesBackOffWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker probes memory through a pipe; with no
  // descriptor left it takes every object for an invalid one and stops the
  // process. Only the plain build can be starved of descriptors.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  rlimit saved{};
  ASSERT_EQ(prlimit(process_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit few{64, saved.rlim_max};
  ASSERT_EQ(prlimit(process_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<RawConn>(port_));
  std::this_thread::sleep_for(2500ms);
  process_->waitForLine("no such line", 300ms);  // reads what has arrived
  std::vector<std::string> delays;
  for (const auto& line : process_->lines()) {
    size_t at = line.find("; retrying in ");
    if (line.find("http: Accept error: too many open files") != std::string::npos && at != std::string::npos)
      delays.push_back(line.substr(at + 14, line.find('"', at) - at - 14));
  }
  ASSERT_GE(delays.size(), 5u);
  EXPECT_LE(delays.size(), 14u);  // 2.5 s at most: 5+10+...+640 ms, then once a second
  std::vector<std::string> doubling{"5ms", "10ms", "20ms", "40ms", "80ms"};
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5), doubling);
  flood.clear();
  ASSERT_EQ(prlimit(process_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(get("/healthz").starts_with("HTTP/1.1 200"));
}

// Requests already received when the stop signal comes are answered within
// the grace period, those waiting for a hashing thread included.
TEST_F(SlowClients, SignInsInFlightFinishDuringTheGracefulStop) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(signIn().empty());
  auto oneHash = std::chrono::steady_clock::now() - start;
  // About 2 s of hashing, well within the 5 s of grace.
  const int kInFlight = static_cast<int>(std::clamp<int64_t>(2s / oneHash, 3, 30));
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.push_back(std::make_unique<RawConn>(port_));
    clients.back()->send(loginRequest("first-secret"));
  }
  std::this_thread::sleep_for(100ms);
  process_->signal(SIGTERM);
  int answered = 0;
  for (auto& c : clients) answered += c->readResponse(false, 6s).starts_with("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(answered, kInFlight);
  EXPECT_EQ(process_->wait(), 0);
  EXPECT_FALSE(process_->lines().back().find("shutdown") != std::string::npos) << process_->lines().back();
}

}  // namespace
}  // namespace stowage
