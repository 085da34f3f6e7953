#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/raw_client.h"

namespace stowage::http {
namespace {

using namespace std::chrono_literals;
using stowage::testing::RawConn;

// Starts a server on a free loopback port around `handler`.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions base = {}) {
    base.addr = "127.0.0.1:0";
    base.handler = std::move(handler);
    base.errorLog = [this](std::string_view s) {
      std::lock_guard lk(mu);
      diagnostics.emplace_back(s);
    };
    server = std::make_unique<Server>(std::move(base));
    thread = std::thread([this] { result = server->ListenAndServe(); });
    while (server->port() == 0) std::this_thread::sleep_for(1ms);
  }
  ~Running() {
    if (!stopped) stop();
  }
  Status stop(std::chrono::milliseconds grace = 5s) {
    stopped = true;
    Context ctx;
    std::thread timer([ctx, grace] {
      if (!ctx.waitFor(grace)) ctx.cancel(ErrDeadlineExceeded);
    });
    Status s = server->Shutdown(ctx);
    ctx.cancel();
    timer.join();
    thread.join();
    return s;
  }
  uint16_t port() const { return server->port(); }

  std::unique_ptr<Server> server;
  std::thread thread;
  Status result;
  bool stopped = false;
  std::mutex mu;
  std::vector<std::string> diagnostics;
};

void hello(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write("hello " + r.method + " " + r.path + " q=" + r.rawQuery);
}

TEST(Server, AnswersAndKeepsConnectionsAlive) {
  Running srv(hello);
  RawConn c(srv.port());
  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string first = c.readResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 22\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nDate: "), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\nhello GET /a%20b q=x=1")) << first;

  c.send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = c.readResponse(true);
  EXPECT_NE(head.find("Content-Length: 16\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // Two pipelined requests on the same connection, then a close.
  c.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string both = c.readAll(2s, &closed);
  EXPECT_NE(both.find("hello GET /1"), std::string::npos) << both;
  EXPECT_NE(both.find("Connection: close\r\n"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("hello GET /2 q=")) << both;
  EXPECT_TRUE(closed);
}

TEST(Server, StreamsBodiesToTheHandler) {
  Running srv([](ResponseWriter& w, Request& r) {
    std::string all;
    char buf[7];
    size_t reads = 0;
    for (;;) {
      auto n = r.body->read(buf);
      if (!n) return w.write("error " + n.error().text());
      if (*n == 0) break;
      ++reads;
      all.append(buf, *n);
    }
    w.write(std::to_string(all.size()) + ":" + all.substr(0, 5) + (reads > 1 ? " chunked-read" : ""));
  });
  RawConn c(srv.port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  EXPECT_TRUE(c.readResponse().ends_with("20:01234 chunked-read"));
  c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_TRUE(c.readResponse().ends_with("7:abcde chunked-read"));
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = c.readAll(500ms);
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("xyz");
  EXPECT_TRUE(c.readResponse().ends_with("3:xyz"));
}

TEST(Server, UnreadBodyEndsTheConnection) {
  Running srv(hello);
  RawConn c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\npartial");
  bool closed = false;
  std::string got = c.readAll(2s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST(Server, RefusesMalformedRequests) {
  Running srv(hello);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET x HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    RawConn c(srv.port());
    c.send(tc.request);
    bool closed = false;
    std::string got = c.readAll(2s, &closed);
    EXPECT_TRUE(got.starts_with(tc.status + "\r\n")) << tc.request.substr(0, 40) << " -> " << got;
    EXPECT_TRUE(closed);
  }
}

TEST(Server, TimeLimitsCutOffSlowAndIdleClients) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  opt.idleTimeout = 400ms;
  Running srv(hello, opt);
  {
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost:");  // and then nothing
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    c.readAll(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    RawConn c(srv.port());
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");  // body stalls
    bool closed = false;
    c.readAll(3s, &closed);
    EXPECT_TRUE(closed);
  }
  {
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200"));
    bool closed = false;
    c.readAll(3s, &closed);  // idle limit closes it
    EXPECT_TRUE(closed);
  }
}

TEST(Server, ClientHangUpCancelsTheRequest) {
  std::atomic<bool> cancelled{false};
  Running srv([&](ResponseWriter& w, Request& r) {
    cancelled = r.ctx.waitFor(3s);
    w.write("late");
  });
  {
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, ShutdownWaitsForRunningRequestsUpToTheDeadline) {
  Running srv([](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r.path == "/slow" ? 1500 : 200));
    w.write("done");
  });
  RawConn idle(srv.port());
  idle.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().ends_with("done"));
  RawConn busy(srv.port());
  busy.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(srv.stop());
  EXPECT_TRUE(srv.result.error().is(ErrServerClosed));
  bool closed = false;
  EXPECT_TRUE(busy.readAll(2s, &closed).ends_with("done"));  // finished, then closed
  EXPECT_TRUE(closed);
  idle.readAll(1s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THROW(RawConn{srv.port()}, std::runtime_error);  // no longer accepting

  Running slow([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(1500ms);
    w.write("done");
  });
  RawConn c(slow.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  Status s = slow.stop(200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  std::this_thread::sleep_for(1500ms);  // let the handler finish before teardown
}

TEST(Server, ListenErrorsNameTheCause) {
  Running taken(hello);
  struct Case {
    std::string addr;
    std::string text;
  } cases[] = {
      {":-1", "listen tcp: address -1: invalid port"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:" + std::to_string(taken.port()),
       "listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": bind: address already in use"},
  };
  for (const auto& tc : cases) {
    ServerOptions opt;
    opt.addr = tc.addr;
    opt.handler = hello;
    Server s(opt);
    Status r = s.ListenAndServe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.text);
  }
}

TEST(Server, HandlerExceptionIsReportedAndConnectionClosed) {
  Running srv([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  RawConn c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.readAll(2s, &closed), "");
  EXPECT_TRUE(closed);
  std::lock_guard lk(srv.mu);
  ASSERT_EQ(srv.diagnostics.size(), 1u);
  EXPECT_TRUE(srv.diagnostics[0].starts_with("http: panic serving 127.0.0.1:")) << srv.diagnostics[0];
  EXPECT_TRUE(srv.diagnostics[0].ends_with(": boom"));
}

}  // namespace
}  // namespace stowage::http

namespace stowage::http {
namespace {

TEST(Server, QuickRequestsAnswerOnTheIOThreadAndCannotReadBodies) {
  ServerOptions opt;
  opt.quick = [](const Request& r) { return r.path == "/quick"; };
  std::atomic<int> quickReads{0};
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        char buf[8];
        auto n = r.body->read(buf);
        if (!n) ++quickReads;
        static const std::string kStatic = "static bytes";
        w.writeStatic(kStatic);
      },
      opt);
  RawConn c(srv.port());
  c.send("POST /quick HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\nstatic bytes"));
  EXPECT_EQ(quickReads, 1);
  RawConn d(srv.port());
  d.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(d.readResponse().ends_with("\r\n\r\nstatic bytes"));
  EXPECT_EQ(quickReads, 1);
}

}  // namespace
}  // namespace stowage::http

namespace stowage::http {
namespace {

TEST(Server, BlockingHandlersDoNotStallOtherRequests) {
  ServerOptions opt;
  opt.quick = [](const Request& r) { return r.path == "/quick"; };
  Running srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/block") std::this_thread::sleep_for(700ms);
        w.write("ok");
      },
      opt);
  constexpr int kBlocked = 12;  // far more than there are cores
  std::vector<std::unique_ptr<RawConn>> blocked;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawConn>(srv.port()));
    blocked.back()->send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  std::this_thread::sleep_for(50ms);
  for (std::string path : {"/quick", "/other"}) {
    RawConn c(srv.port());
    auto asked = std::chrono::steady_clock::now();
    c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.readResponse().ends_with("ok")) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms) << path;
  }
  for (auto& c : blocked) EXPECT_TRUE(c->readResponse().ends_with("ok"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // side by side, not one after another
}

}  // namespace
}  // namespace stowage::http
