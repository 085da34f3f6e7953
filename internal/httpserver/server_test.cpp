#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/raw_client.h"

namespace stowage::http {
namespace {

using namespace std::chrono_literals;
using stowage::testing::RawConn;

// Threads of sleepFor still inside their post: the post touches the
// server's executor to its end, so a server is destroyed only once none is.
std::atomic<int> sleepersPosting{0};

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
    // Tests that care how the shutdown went call stop() themselves.
    if (!stopped) (void)stop();
    while (sleepersPosting > 0) std::this_thread::sleep_for(1ms);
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

Task<void> hello(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write("hello " + r.method + " " + r.path + " q=" + r.rawQuery);
  co_return;
}

// Suspends the calling handler for `d`; a thread of the test's own sleeps.
auto sleepFor(std::chrono::milliseconds d) {
  return waitFor<bool>([d](Completion<bool> done) {
    Executor* home = currentExecutor();
    ++sleepersPosting;
    std::thread([d, done, home] {
      std::this_thread::sleep_for(d);
      home->post([done] { done(true); });
      --sleepersPosting;
    }).detach();
  });
}

// Threads of this process right now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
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
  Running srv([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string all;
    char buf[7];
    size_t reads = 0;
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n) co_return w.write("error " + n.error().text());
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

  // Chunk lines that end in a bare LF, or that never end, fail the read at
  // once instead of leaving it waiting for a CRLF that never comes.
  struct Broken {
    std::string chunks, error;
  } broken[] = {
      {"3\nabc\n0\n\n", "bad chunk"},
      {"3\r\nabc\r\n0\r\nX: y\n\n", "bad chunk"},
      {"1;" + std::string(70000, 'e'), "chunk line too long"},
  };
  for (const auto& tc : broken) {
    RawConn bare(srv.port());
    bare.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.chunks);
    std::string got = bare.readAll(2s);
    EXPECT_TRUE(got.ends_with("error read body: " + tc.error)) << tc.chunks.substr(0, 20) << " -> " << got;
  }
}

// A body the handler does not read ends the connection after the answer;
// a client still sending it meanwhile must get to read that answer, not a
// reset.
TEST(Server, UnreadBodyEndsTheConnectionAfterTheAnswer) {
  // An answer larger than the socket buffers, so that part of it is still
  // on the server's side when the connection ends.
  const std::string big(16 << 20, 'a');
  Running srv([&big](ResponseWriter& w, Request&) -> Task<void> {
    w.write(big);
    co_return;
  });
  RawConn c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\npartial");
  std::thread sender([&c] {
    try {
      for (int i = 0; i < 64; ++i) c.send(std::string(1 << 20, 'x'));
    } catch (const std::exception&) {
    }
  });
  std::this_thread::sleep_for(300ms);  // the answer waits while the body keeps coming
  bool closed = false;
  std::string got = c.readAll(5s, &closed);
  sender.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + big)) << "the answer was cut after " << got.size() << " bytes";
  EXPECT_TRUE(closed);
}

// How often `field` begins a line of the answer's head.
size_t fieldLines(const std::string& answer, const std::string& field) {
  std::string_view head = std::string_view(answer).substr(0, answer.find("\r\n\r\n") + 2);
  size_t n = 0;
  for (size_t at = head.find("\r\n" + field); at != std::string_view::npos; at = head.find("\r\n" + field, at + 2)) ++n;
  return n;
}

ServerOptions withAnswerHeaders() {
  ServerOptions opt;
  opt.answerHeaders.add("X-Content-Type-Options", "nosniff");
  opt.answerHeaders.add("Referrer-Policy", "no-referrer");
  return opt;
}

TEST(Server, RefusesMalformedRequests) {
  Running srv(hello, withAnswerHeaders());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET x HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
      {"GET / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n", "HTTP/1.1 200 OK"},  // ignored before 1.1
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& tc : cases) {
    RawConn c(srv.port());
    c.send(tc.request);
    bool closed = false;
    std::string got = c.readAll(2s, &closed);
    EXPECT_TRUE(got.starts_with(tc.status + "\r\n")) << tc.request.substr(0, 40) << " -> " << got;
    EXPECT_TRUE(closed);
    // The server's own answers carry its answer fields like any other.
    EXPECT_EQ(fieldLines(got, "X-Content-Type-Options: nosniff\r\n"), 1u) << got;
    EXPECT_EQ(fieldLines(got, "Referrer-Policy: no-referrer\r\n"), 1u) << got;
  }
}

// The server's answer fields go on every answer, once: a handler's field of
// the same name takes the place of the server's.
TEST(Server, PutsItsAnswerFieldsOnEveryAnswer) {
  Running srv(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/own") w.header().set("referrer-policy", "same-origin");
        w.write("x");
        co_return;
      },
      withAnswerHeaders());
  RawConn c(srv.port());
  c.send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string plain = c.readResponse();
  EXPECT_EQ(fieldLines(plain, "X-Content-Type-Options: nosniff\r\n"), 1u) << plain;
  EXPECT_EQ(fieldLines(plain, "Referrer-Policy: no-referrer\r\n"), 1u) << plain;
  c.send("HEAD /own HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string own = c.readResponse(true);
  EXPECT_EQ(fieldLines(own, "X-Content-Type-Options: nosniff\r\n"), 1u) << own;
  EXPECT_EQ(fieldLines(own, "Referrer-Policy"), 0u) << own;
  EXPECT_EQ(fieldLines(own, "referrer-policy: same-origin\r\n"), 1u) << own;
}

// A body whose end a proxy in front could see elsewhere than the server
// (a Transfer-Encoding other than chunked alone, beside a Content-Length, or
// a folded line) is refused before the handler runs, and the connection
// closes: bytes of the body are never read as a request of their own.
TEST(Server, RefusesAmbiguousBodiesAndNeverReadsThemAsRequests) {
  std::atomic<int> handled{0};
  Running srv([&handled](ResponseWriter& w, Request& r) -> Task<void> {
    ++handled;
    std::string body;
    char buf[64];
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.write(r.path + ":" + body);
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string fields;
    std::string status;
  } cases[] = {
      {"Transfer-Encoding: xchunked", "400 Bad Request"},
      {"Transfer-Encoding: chunked, identity", "400 Bad Request"},
      {"Transfer-Encoding: identity", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 0", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0", "400 Bad Request"},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked", "400 Bad Request"},
      {"Transfer-Encoding:\r\n chunked", "400 Bad Request"},
      {"X-Note: a\r\n\tb", "400 Bad Request"},
      {"Transfer-Encoding: gzip, chunked", "501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "501 Not Implemented"},
  };
  for (const auto& tc : cases) {
    RawConn c(srv.port());
    c.send("POST /first HTTP/1.1\r\nHost: t\r\n" + tc.fields + "\r\n\r\n" + smuggled);
    bool closed = false;
    std::string got = c.readAll(2s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + tc.status + "\r\n")) << tc.fields << " -> " << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << tc.fields << ": a second answer in " << got;
    EXPECT_TRUE(closed) << tc.fields;
  }
  EXPECT_EQ(handled, 0);
  // chunked alone, in any case, frames the body, and the connection stays
  // for the request after it.
  RawConn c(srv.port());
  c.send("POST /first HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
         "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string both = c.readAll(2s);
  EXPECT_NE(both.find("\r\n\r\n/first:hello"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\n/next:")) << both;
  EXPECT_EQ(handled, 2);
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

// A handler may give its request longer limits than the server's; a body
// that stops arriving is still cut after the stall limit, and bytes that
// gather unread below the low-water mark count as arriving.
TEST(Server, RequestLimitsChosenByTheHandlerReplaceTheServersForThatRequest) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  opt.writeTimeout = 600ms;
  opt.bodyStallTimeout = 400ms;
  Running srv(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/long") r.limits->setTimeLimits(1500ms, 1500ms);
        size_t total = 0;
        char buf[4096];
        for (;;) {
          auto n = co_await r.body->read(buf);
          if (!n) co_return w.write("failed");
          if (*n == 0) break;
          total += *n;
        }
        if (r.rawQuery == "wait") co_await sleepFor(700ms);
        w.write(std::to_string(total));
      },
      opt);
  using Piece = std::pair<std::chrono::milliseconds, std::string>;  // pause, then bytes
  auto trickle = [](int pieces) { return std::vector<Piece>(pieces, Piece{100ms, "x"}); };
  struct Case {
    std::string name, target;
    size_t length;
    std::vector<Piece> pieces;
    std::string answer;  // empty: cut without an answer
  } cases[] = {
      {"a body slower than the server's read limit", "/long", 10, trickle(10), "10"},
      {"a handler slower than the server's write limit", "/long?wait", 1, {{0ms, "x"}}, "1"},
      {"the server's limits without a choice", "/short", 10, trickle(10), ""},
      {"the server's read limit on a body the handler waits for", "/short", 2, {{0ms, "x"}, {450ms, "y"}}, ""},
      // The stall limit may first be moved on by "x" itself, when it arrives
      // after the read began: the cut comes within two stall limits.
      {"a body that stalls", "/long", 2, {{0ms, "x"}, {1200ms, "y"}}, ""},
      {"a body that gathers below the low-water mark", "/long", 100'000,
       [&] {
         auto p = trickle(10);
         p.emplace_back(0ms, std::string(99'990, 'z'));
         return p;
       }(),
       "100000"},
      {"a body slower than the chosen limit", "/long", 30, trickle(30), ""},
  };
  std::vector<std::string> got(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      RawConn conn(srv.port());
      try {
        conn.send("POST " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(c.length) + "\r\n\r\n");
        for (const auto& [pause, bytes] : c.pieces) {
          std::this_thread::sleep_for(pause);
          conn.send(bytes);
        }
      } catch (const std::exception&) {
        // cut while sending
      }
      bool closed = false;
      got[i] = conn.readAll(3s, &closed);
      if (!closed) got[i] += " (still open)";  // neither answered nor cut
    });
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].answer.empty())
      EXPECT_EQ(got[i], "") << cases[i].name;
    else
      EXPECT_TRUE(got[i].starts_with("HTTP/1.1 200") && got[i].ends_with("\r\n\r\n" + cases[i].answer))
          << cases[i].name << ": " << got[i];
  }
}

// Waits, suspended, until the request is cancelled (at most 3 s).
Task<void> awaitCancellation(ResponseWriter& w, Request& r, std::atomic<bool>& cancelled) {
  for (int i = 0; i < 150 && !r.ctx.done(); ++i) co_await sleepFor(20ms);
  cancelled = r.ctx.done();
  w.write("late");
}

TEST(Server, ClientHangUpCancelsTheSuspendedRequest) {
  std::atomic<bool> cancelled{false};
  Running srv([&](ResponseWriter& w, Request& r) { return awaitCancellation(w, r, cancelled); });
  {
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, WriteLimitCancelsTheSuspendedRequest) {
  ServerOptions opt;
  opt.writeTimeout = 300ms;
  std::atomic<bool> cancelled{false};
  Running srv([&](ResponseWriter& w, Request& r) { return awaitCancellation(w, r, cancelled); }, opt);
  RawConn c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.readAll(3s, &closed), "");  // no answer after the limit
  EXPECT_TRUE(closed);
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, ShutdownWaitsForRunningRequestsUpToTheDeadlineThenCancelsThem) {
  Running srv([](ResponseWriter& w, Request&) -> Task<void> {
    co_await sleepFor(200ms);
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

  // Past the deadline the request still running is cancelled and gets a
  // moment to end; this one notices at once.
  std::atomic<bool> sawCancel = false;
  Running slow([&sawCancel](ResponseWriter& w, Request& r) -> Task<void> {
    // A named awaiter: see the note on g++ 12 in task.h.
    auto cancelled = waitFor<bool>([ctx = r.ctx](Completion<bool> done) {
      Executor* home = currentExecutor();
      std::thread([ctx, done, home] {
        bool seen = ctx.waitFor(5s);
        home->post([done, seen] { done(seen); });
      }).detach();
    });
    sawCancel = co_await cancelled;
    w.write("done");
  });
  RawConn c(slow.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  Status s = slow.stop(200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_TRUE(sawCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Server, ListenErrorsNameTheCause) {
  Running taken(hello);
  struct Case {
    std::string addr;
    std::string text;
  } cases[] = {
      {":-1", "listen on :-1: invalid port"},
      {":70000", "listen on :70000: invalid port"},
      {"127.0.0.1:" + std::to_string(taken.port()),
       "listen on 127.0.0.1:" + std::to_string(taken.port()) + ": bind: address already in use"},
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
  Running srv([](ResponseWriter&, Request&) -> Task<void> {
    co_await sleepFor(1ms);
    throw std::runtime_error("boom");
  });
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

// Clients that send a request's headers and hold its body back: each waits
// in a suspended handler, and neither the thread count nor other requests
// notice them.
TEST(Server, HandlersWaitingForBodiesHoldNoThread) {
  Running srv([](ResponseWriter& w, Request& r) -> Task<void> {
    char buf[16];
    auto n = co_await r.body->read(buf);
    w.write(n ? "read" : "failed");
  });
  RawConn warm(srv.port());
  warm.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(warm.readResponse().ends_with("read"));
  int before = threadCount();

  constexpr int kHeld = 300;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConn>(srv.port()));
    held.back()->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  RawConn other(srv.port());
  other.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(other.readResponse().ends_with("read"));
  EXPECT_EQ(threadCount(), before);
  for (auto& c : held) c->send("0123456789");
  for (auto& c : held) EXPECT_TRUE(c->readResponse().ends_with("read"));
}

}  // namespace
}  // namespace stowage::http
