#include "internal/base/thread_name.h"
#include "internal/s3store/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "internal/base/metrics.h"
#include "internal/base/text.h"

namespace stowage::s3store::detail {

namespace {

// How often the loop looks at the contexts of transfers that curl keeps
// quiet (connecting, or waiting in its queue for a connection).
constexpr std::chrono::milliseconds kSweepEvery{100};

// Bodies of at least kLargeBody bytes are sent through a buffer of
// kUploadBuffer bytes.
constexpr curl_off_t kLargeBody = 1 << 20;
constexpr size_t kUploadBuffer = 512 << 10;

CURLM* M(void* p) { return static_cast<CURLM*>(p); }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The sockets of the store's connections: curl opens and closes each one
// through these, so that an exchange can find its connection's socket by the
// ports that curl reports for it (CURLINFO_ACTIVESOCKET knows it only once
// the exchange is over). Touched on the transport's thread alone.
struct Transport::Sockets {
  struct Ports {
    int local = 0, remote = 0;  // 0 until the socket is connected
  };
  std::unordered_map<curl_socket_t, Ports> open;

  curl_socket_t find(int localPort, int remotePort) {
    for (auto& [fd, ports] : open) {
      if (ports.local == 0) ports = portsOf(fd);
      if (ports.local == localPort && ports.remote == remotePort) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  static Ports portsOf(curl_socket_t fd) {
    sockaddr_storage local{}, remote{};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0)
      return {};
    auto port = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
      if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
      return 0;
    };
    return {port(local), port(remote)};
  }
};

struct Transport::Exchange {
  HttpRequest req;
  Sockets* sockets = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;  // the connection's socket, once curl has one for the exchange
  Clock::time_point notBefore;
  std::function<void(Result<HttpResponse>)> done;
  size_t maxAnswer = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  int64_t sent = 0;
  std::optional<Error> readError;
  bool tooLarge = false;
  // A growing body: the list of exchanges waiting for theirs to grow, whether
  // this one is in it, and when the store last took a byte of it.
  std::vector<Exchange*>* waitingForBody = nullptr;
  bool paused = false;
  Clock::time_point pausedAt;
  bool bodyLate = false;  // it waited too long: the read fails
  curl_off_t uploaded = 0;
  Clock::time_point lastTaken;
  std::chrono::seconds stallAfter{0};

  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  bool cancelled() const { return req.ctx.done() || (req.also && req.also->done()); }
  Error cancelReason() const {
    if (auto e = req.ctx.err()) return *e;
    if (req.also)
      if (auto e = req.also->err()) return *e;
    return ErrCanceled;
  }
};

namespace {

using Exchange = Transport::Exchange;

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->cancelled()) return CURL_READFUNC_ABORT;
  if (ex->bodyLate) return CURL_READFUNC_ABORT;
  const BodySource& b = ex->req.body;
  const int64_t readable = b.growth ? std::min(b.size, b.growth->readable.load()) : b.size;
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * n), readable - ex->sent));
  if (want == 0) {
    if (ex->sent == b.size) return 0;
    // The rest is not written yet: the loop resumes the exchange once it is.
    ex->paused = true;
    ex->pausedAt = Transport::Clock::now();
    ex->waitingForBody->push_back(ex);
    return CURL_READFUNC_PAUSE;
  }
  size_t got = want;
  if (b.kind == BodySource::Kind::Memory) {
    std::memcpy(buf, b.data + ex->sent, want);
  } else {
    ssize_t r;
    do r = ::pread(b.fd, buf, want, b.offset + ex->sent);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      ex->readError = Error::make(std::string("read body: ") + std::strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    if (r == 0) {
      ex->readError = Error::make("read body: the file ended after " + std::to_string(ex->sent) + " of " +
                                  std::to_string(b.size) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    got = static_cast<size_t>(r);
  }
  ex->sent += static_cast<int64_t>(got);
  return got;
}

// curl rewinds the body when it sends the request again, for instance on a
// fresh connection after a reused one turned out closed.
int seekBody(void* p, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(p);
  if (origin != SEEK_SET || offset < 0 || offset > ex->req.body.size) return CURL_SEEKFUNC_CANTSEEK;
  ex->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Acknowledges what has arrived on the exchange's connection at once. A store
// that writes an answer's head and body separately with Nagle's algorithm on
// (RGW's frontend at its defaults) holds a short body back until the head
// is acknowledged, and on a kept-alive connection Linux delays that
// acknowledgement by up to 40 ms, as it expects to send it with the next
// request. TCP_QUICKACK sends a pending acknowledgement now; it does not
// last, so it is set again at each part of the answer that arrives.
void acknowledgeNow(const Exchange& ex) {
  if (ex.fd == CURL_SOCKET_BAD) return;
  const int one = 1;
  (void)::setsockopt(ex.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

curl_socket_t openSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Transport::Sockets*>(p)->open.emplace(fd, Transport::Sockets::Ports{});
  return fd;
}

int closeSocket(void* p, curl_socket_t fd) {
  static_cast<Transport::Sockets*>(p)->open.erase(fd);
  return ::close(fd);
}

// Runs once the exchange has its connection, new or reused, before the
// request goes out.
int connected(void* p, char*, char*, int remotePort, int localPort) {
  auto* ex = static_cast<Exchange*>(p);
  ex->fd = ex->sockets->find(localPort, remotePort);
  return CURL_PREREQFUNC_OK;
}

size_t writeAnswer(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  acknowledgeNow(*ex);
  const size_t len = size * n;
  if (ex->resp.body.size() + len > ex->maxAnswer) {
    ex->tooLarge = true;
    return 0;
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t readHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    acknowledgeNow(*ex);
    ex->resp.etag.clear();  // a new answer (after a 100 Continue, say)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                           equalsIgnoreCaseASCII(line.substr(0, colon), "etag")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    ex->resp.etag = v;
  }
  return size * n;
}

// A growing body may wait for its bytes as long as they take to arrive; the
// store may not: an exchange whose readable bytes the store takes none of for
// stallAfter is abandoned (curl's own low-speed limit would count the waits).
bool stalled(Exchange& ex, curl_off_t uploaded) {
  const auto now = Transport::Clock::now();
  if (uploaded != ex.uploaded || ex.paused) {
    ex.uploaded = uploaded;
    ex.lastTaken = now;
    return false;
  }
  if (now - ex.lastTaken < ex.stallAfter) return false;
  ex.readError = Error::make("the store took no bytes for " + std::to_string(ex.stallAfter.count()) + " s");
  return true;
}

int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->cancelled()) return 1;
  return ex->req.body.growth && stalled(*ex, uploaded) ? 1 : 0;
}

Status setup(Exchange& ex, const Limits& limits) {
  ex.easy = curl_easy_init();
  if (!ex.easy) return fail("curl: cannot create a transfer");
  for (const auto& h : ex.req.headers) {
    curl_slist* next = curl_slist_append(ex.headers, h.c_str());
    if (!next) return fail("curl: out of memory");
    ex.headers = next;
  }
  CURL* e = ex.easy;
  curl_easy_setopt(e, CURLOPT_URL, ex.req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (ex.req.body.growth) {
    ex.stallAfter = limits.lowSpeedTime;
    ex.lastTaken = Transport::Clock::now();
  } else {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  }
  if (ex.req.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.req.total.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeAnswer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &ex);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, ex.sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, ex.sockets);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);

  const std::string& m = ex.req.method;
  const curl_off_t size = ex.req.body.size;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "PUT" || m == "POST") {
    if (m == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    }
    // A large body moves in fewer, larger reads and sends than curl's 64 KiB.
    if (size >= kLargeBody) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return {};
}

Result<HttpResponse> outcome(Exchange& ex, CURLcode code) {
  if (code == CURLE_OK) {
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &ex.resp.status);
    return std::move(ex.resp);
  }
  if (ex.cancelled()) return fail(ex.cancelReason());
  if (ex.readError) return fail(*ex.readError);
  if (ex.tooLarge) return fail("answer larger than " + std::to_string(ex.maxAnswer) + " bytes");
  std::string text = ex.errbuf[0] ? ex.errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return fail(Error::wrap(text, ErrNoConnection));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return fail(Error::wrap(text, ErrNoAnswer));
    default:
      return fail(std::move(text));
  }
}

}  // namespace

Transport::Transport(Limits limits) : limits_(limits), sockets_(std::make_unique<Sockets>()) {
  globalInit();
  multi_ = curl_multi_init();
  curl_multi_setopt(M(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, limits_.maxHostConnections);
  thread_ = std::thread([this] {
    nameThisThread("stowage-s3");
    loop();
  });
}

Transport::~Transport() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(M(multi_));
  thread_.join();
  curl_multi_cleanup(M(multi_));
}

namespace {

metrics::Family<metrics::Counter> storeRequests("stowage_object_store_requests_total",
                                                "Object-store requests by operation and outcome (status class or error).",
                                                {"operation", "outcome"});
metrics::Family<metrics::Histogram> storeSeconds("stowage_object_store_request_duration_seconds",
                                                 "Duration of object-store requests by operation.", {"operation"});

// Whether the query of `url` has the parameter `name`.
bool hasParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  for (std::string_view rest = url.substr(q + 1); !rest.empty();) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    if (pair.substr(0, pair.find('=')) == name) return true;
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
  }
  return false;
}

// The S3 operation a request is, from its method and query.
std::string_view operationOf(const HttpRequest& r) {
  const std::string_view m = r.method;
  if (m == "GET") return hasParam(r.url, "list-type") ? "list" : "get";
  if (m == "HEAD") return "head";
  if (m == "POST") return hasParam(r.url, "uploadId") ? "complete_multipart" : "create_multipart";
  if (m == "PUT") return hasParam(r.url, "partNumber") ? "upload_part" : "put";
  if (m == "DELETE") return hasParam(r.url, "uploadId") ? "abort_multipart" : "delete";
  return "other";
}

std::string_view outcomeOf(const Result<HttpResponse>& r) {
  if (!r) return "error";
  static constexpr std::string_view kClasses[] = {"error", "1xx", "2xx", "3xx", "4xx", "5xx"};
  long c = r->status / 100;
  return c >= 1 && c <= 5 ? kClasses[c] : kClasses[0];
}

}  // namespace

void Transport::start(HttpRequest req, std::function<void(Result<HttpResponse>)> done, Clock::time_point notBefore) {
  if (metrics::enabled()) {
    done = [done = std::move(done), operation = operationOf(req), started = std::chrono::steady_clock::now()](
               Result<HttpResponse> r) {
      storeSeconds.with({operation}).observe(std::chrono::steady_clock::now() - started);
      storeRequests.with({operation, outcomeOf(r)}).add();
      done(std::move(r));
    };
  }
  auto ex = std::make_unique<Exchange>();
  ex->req = std::move(req);
  ex->notBefore = notBefore;
  ex->done = std::move(done);
  ex->maxAnswer = limits_.maxAnswer;
  ex->sockets = sockets_.get();
  ex->waitingForBody = &waitingForBody_;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(ex));
    }
  }
  if (ex) return ex->done(fail("s3store: the client is closed"));
  curl_multi_wakeup(M(multi_));
}

void Transport::wake() { curl_multi_wakeup(M(multi_)); }

Task<Result<HttpResponse>> Transport::perform(HttpRequest req) {
  co_return co_await waitFor<Result<HttpResponse>>([&](Completion<Result<HttpResponse>> done) {
    Executor* home = currentExecutor();
    start(std::move(req), [done, home](Result<HttpResponse> r) { resumeOn(home, done, std::move(r)); });
  });
}

void Transport::loop() {
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> active;
  std::vector<std::unique_ptr<Exchange>> incoming;
  std::multimap<Clock::time_point, std::unique_ptr<Exchange>> pausing;  // until their notBefore
  auto lastSweep = std::chrono::steady_clock::now();

  auto finish = [&](std::unique_ptr<Exchange> ex, Result<HttpResponse> r) {
    auto done = std::move(ex->done);
    ex.reset();  // the body is no longer read once done runs
    done(std::move(r));
  };
  auto drop = [&](CURL* easy) {
    auto it = active.find(easy);
    auto ex = std::move(it->second);
    active.erase(it);
    if (ex->paused) std::erase(waitingForBody_, ex.get());
    curl_multi_remove_handle(M(multi_), easy);
    return ex;
  };

  for (;;) {
    bool stop;
    {
      std::lock_guard lk(mu_);
      incoming.swap(queue_);
      stop = stopping_;
    }
    const auto now = Clock::now();
    for (auto& ex : incoming) {
      if (ex->notBefore > now) {
        auto due = ex->notBefore;
        pausing.emplace(due, std::move(ex));
      }
    }
    while (!pausing.empty() && pausing.begin()->first <= now) {
      incoming.push_back(std::move(pausing.begin()->second));
      pausing.erase(pausing.begin());
    }
    for (auto& ex : incoming) {
      if (!ex) continue;  // pausing
      if (ex->cancelled()) {
        Error reason = ex->cancelReason();
        finish(std::move(ex), fail(reason));
        continue;
      }
      if (auto st = setup(*ex, limits_); !st) {
        finish(std::move(ex), fail(st.error()));
        continue;
      }
      CURL* easy = ex->easy;
      if (curl_multi_add_handle(M(multi_), easy) != CURLM_OK) {
        finish(std::move(ex), fail("curl: cannot start a transfer"));
        continue;
      }
      active.emplace(easy, std::move(ex));
    }
    incoming.clear();
    if (stop) break;

    // Exchanges whose growing body has grown go on; so do those that waited
    // too long for it or were cancelled, for their read to end them.
    // (Resumed outside the list: a resumed exchange may pause again at once.)
    std::vector<Exchange*> resuming;
    std::erase_if(waitingForBody_, [&](Exchange* ex) {
      const bool grew = ex->req.body.growth->readable.load() > ex->sent;
      if (!grew && now - ex->pausedAt >= limits_.bodyWait) {
        ex->bodyLate = true;
        ex->readError = Error::make("read body: none of the rest came for " +
                                    std::to_string(limits_.bodyWait.count()) + " ms");
      }
      if (!grew && !ex->bodyLate && !ex->cancelled()) return false;
      resuming.push_back(ex);
      return true;
    });
    for (Exchange* ex : resuming) {
      ex->paused = false;
      ex->lastTaken = Clock::now();
      curl_easy_pause(ex->easy, CURLPAUSE_CONT);
    }

    int running = 0;
    curl_multi_perform(M(multi_), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(M(multi_), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto ex = drop(easy);
      auto r = outcome(*ex, code);
      finish(std::move(ex), std::move(r));
    }

    // Transfers that curl does not call back while they wait (for a
    // connection, or in its own queue) are checked here.
    if (Clock::now() - lastSweep >= kSweepEvery) {
      lastSweep = Clock::now();
      std::vector<CURL*> gone;
      for (auto& [easy, ex] : active)
        if (ex->cancelled()) gone.push_back(easy);
      for (CURL* easy : gone) {
        auto ex = drop(easy);
        Error reason = ex->cancelReason();
        finish(std::move(ex), fail(reason));
      }
      for (auto it = pausing.begin(); it != pausing.end();) {
        if (!it->second->cancelled()) {
          ++it;
          continue;
        }
        auto ex = std::move(it->second);
        it = pausing.erase(it);
        Error reason = ex->cancelReason();
        finish(std::move(ex), fail(reason));
      }
    }

    int wait = active.empty() && pausing.empty() ? 60'000 : static_cast<int>(kSweepEvery.count());
    if (!pausing.empty()) {
      const auto untilDue =
          std::chrono::ceil<std::chrono::milliseconds>(pausing.begin()->first - Clock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(untilDue, 0, wait));
    }
    curl_multi_poll(M(multi_), nullptr, 0, wait, nullptr);
  }

  for (auto& [easy, ex] : active) curl_multi_remove_handle(M(multi_), easy);
  for (auto& [easy, ex] : active) finish(std::move(ex), fail("s3store: the client is closed"));
  for (auto& [due, ex] : pausing) finish(std::move(ex), fail("s3store: the client is closed"));
}

}  // namespace stowage::s3store::detail
