#include "internal/base/thread_name.h"
#include "internal/s3store/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "internal/base/metrics.h"
#include "internal/base/text.h"

namespace stowage::s3store::detail {

namespace {

// How often the loop looks at the contexts of transfers that curl keeps
// quiet (connecting, or waiting in its queue for a connection).
constexpr std::chrono::milliseconds kSweepEvery{100};

CURLM* M(void* p) { return static_cast<CURLM*>(p); }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Transport::Exchange {
  HttpRequest req;
  std::function<void(Result<HttpResponse>)> done;
  size_t maxAnswer = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  int64_t sent = 0;
  std::optional<Error> readError;
  bool tooLarge = false;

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
  const BodySource& b = ex->req.body;
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * n), b.size - ex->sent));
  if (want == 0) return 0;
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

size_t writeAnswer(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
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

int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->cancelled() ? 1 : 0;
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
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  if (ex.req.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.req.total.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeAnswer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &ex);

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
  return fail(std::string(ex.errbuf[0] ? ex.errbuf : curl_easy_strerror(code)));
}

}  // namespace

Transport::Transport(Limits limits) : limits_(limits) {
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

void Transport::start(HttpRequest req, std::function<void(Result<HttpResponse>)> done) {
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
  ex->done = std::move(done);
  ex->maxAnswer = limits_.maxAnswer;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(ex));
    }
  }
  if (ex) return ex->done(fail("s3store: the client is closed"));
  curl_multi_wakeup(M(multi_));
}

Task<Result<HttpResponse>> Transport::perform(HttpRequest req) {
  co_return co_await waitFor<Result<HttpResponse>>([&](Completion<Result<HttpResponse>> done) {
    Executor* home = currentExecutor();
    start(std::move(req), [done, home](Result<HttpResponse> r) { deliver(home, done, std::move(r)); });
  });
}

void Transport::loop() {
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> active;
  std::vector<std::unique_ptr<Exchange>> incoming;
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
    for (auto& ex : incoming) {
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
    auto now = std::chrono::steady_clock::now();
    if (now - lastSweep >= kSweepEvery) {
      lastSweep = now;
      std::vector<CURL*> gone;
      for (auto& [easy, ex] : active)
        if (ex->cancelled()) gone.push_back(easy);
      for (CURL* easy : gone) {
        auto ex = drop(easy);
        Error reason = ex->cancelReason();
        finish(std::move(ex), fail(reason));
      }
    }

    const int wait = active.empty() ? 60'000 : static_cast<int>(kSweepEvery.count());
    curl_multi_poll(M(multi_), nullptr, 0, wait, nullptr);
  }

  for (auto& [easy, ex] : active) curl_multi_remove_handle(M(multi_), easy);
  for (auto& [easy, ex] : active) finish(std::move(ex), fail("s3store: the client is closed"));
}

}  // namespace stowage::s3store::detail
