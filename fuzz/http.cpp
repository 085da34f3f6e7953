// The server's request path: request line, header fields, sized and chunked
// bodies, Expect, pipelines of kept-alive requests. An input is what one
// client sends on one connection to a real Server on loopback, whose handler
// reads the whole body through the request's body reader. The client sends
// the input, half-closes, and reads until the server hangs up.
//
// Invariants: the server hangs up within its time limits, a body is never
// longer than what was sent, and what the server writes is a sequence of
// answers, each starting with a well-formed status line and header block.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/require.h"
#include "internal/base/text.h"
#include "internal/httpserver/server.h"

namespace {

using namespace std::chrono_literals;
using stowage::fuzz::require;
namespace http = stowage::http;
using stowage::Context;
using stowage::ErrDeadlineExceeded;

// Generous against the server's limits below: a connection still open then
// is one the server forgot.
constexpr auto kClientLimit = 5s;

std::atomic<size_t> sentBytes{0};  // of the input being run

stowage::Task<void> readWholeBody(http::ResponseWriter& w, http::Request& r) {
  char buf[1000];
  size_t total = 0;
  for (;;) {
    auto got = co_await r.body->read(buf);
    if (!got || *got == 0) break;  // a client that goes away mid-body still gets an answer
    total += *got;
  }
  require(total <= sentBytes, "a body longer than the bytes sent");
  w.header().set("X-Body-Bytes", std::to_string(total));
  w.writeHeader(200);
}

// Started by the first input, so that its threads live in the process that
// the fuzzer forked; it runs until the process exits.
struct RunningServer {
  http::Server* server;
  std::thread serving;
};
RunningServer* running = nullptr;

// Stops the server when the process exits. Registered after the static
// objects its threads use (the cancellation errors) were made, so it runs
// before they are destroyed.
void stopServerAtExit() {
  Context deadline;
  std::thread timer([deadline] {
    if (!deadline.waitFor(2s)) deadline.cancel(ErrDeadlineExceeded);
  });
  bool stopped = running->server->Shutdown(deadline).has_value();
  deadline.cancel();
  timer.join();
  running->serving.join();
  // A handler still running past the deadline keeps the server.
  if (stopped) delete running->server;
}

uint16_t serverPort() {
  static const uint16_t port = [] {
    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = readWholeBody;
    options.readTimeout = options.writeTimeout = options.idleTimeout = 500ms;
    options.maxHeaderBytes = 4096;  // small enough for inputs to reach it
    running = new RunningServer{new http::Server(std::move(options)), {}};
    running->serving = std::thread([server = running->server] { (void)server->ListenAndServe(); });
    std::atexit(stopServerAtExit);
    for (auto waited = 0ms; running->server->port() == 0; waited += 1ms) {
      require(waited < 5s, "the server did not start listening");
      std::this_thread::sleep_for(1ms);
    }
    return running->server->port();
  }();
  return port;
}

struct Exchange {
  std::string received;
  bool reset = false;  // the server reset the connection: the end may be missing
};

// Sends the request bytes while reading the answers (a long pipeline is
// answered while it is still being sent), half-closes, reads to the end.
Exchange exchange(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  require(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(serverPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  require(rc == 0 || errno == EINPROGRESS, "connect");

  Exchange ex;
  size_t sent = 0;
  bool writeOpen = true;
  auto deadline = std::chrono::steady_clock::now() + kClientLimit;
  for (;;) {
    if (writeOpen && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    require(left.count() > 0, "the server kept the connection open past its time limits");
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (writeOpen && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) writeOpen = false;  // the server has closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ex.received.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN) {
        ex.reset = true;
        break;
      }
    }
  }
  ::close(fd);
  return ex;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "HTTP/1.1 200 OK"
bool validStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 14) return false;
  std::string_view code = line.substr(9, 3);
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) || code[0] < '1' || code[0] > '5') return false;
  if (line[12] != ' ') return false;
  for (char c : line.substr(13))
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Walks the answers one after the other: status line, header fields, then a
// body of Content-Length bytes, or (for the server's own short answers that
// close the connection) the rest of the stream.
void checkAnswers(const Exchange& ex) {
  std::string_view rest = ex.received;
  while (!rest.empty()) {
    size_t headerEnd = rest.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
      require(ex.reset, "an answer whose header block never ends");
      size_t lineEnd = rest.find("\r\n");
      if (lineEnd != std::string_view::npos) require(validStatusLine(rest.substr(0, lineEnd)), "a malformed status line");
      return;
    }
    std::string_view head = rest.substr(0, headerEnd + 2);
    rest.remove_prefix(headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    require(validStatusLine(statusLine), "a malformed status line");
    head.remove_prefix(lineEnd + 2);
    std::optional<size_t> length;
    bool closes = false;
    while (!head.empty()) {
      std::string_view field = head.substr(0, head.find("\r\n"));
      head.remove_prefix(field.size() + 2);
      size_t colon = field.find(": ");
      require(colon != std::string_view::npos && colon > 0, "a header line without a name");
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      for (char c : name) require(isTokenChar(c), "a header name with a character outside a token");
      for (char c : value) require(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f), "a control character in a header value");
      if (stowage::equalsIgnoreCaseASCII(name, "Content-Length")) {
        int64_t n = -1;
        require(stowage::parseInt64(value, n) && n >= 0, "a malformed Content-Length");
        length = static_cast<size_t>(n);
      }
      if (stowage::equalsIgnoreCaseASCII(name, "Connection") && stowage::equalsIgnoreCaseASCII(value, "close"))
        closes = true;
    }
    if (statusLine[9] == '1') continue;  // an interim answer has no body
    if (!length) {
      require(closes, "an answer with neither a length nor the connection's end");
      return;
    }
    if (*length > rest.size()) {
      require(ex.reset, "an answer shorter than its Content-Length");
      return;
    }
    rest.remove_prefix(*length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sentBytes = size;
  checkAnswers(exchange({reinterpret_cast<const char*>(data), size}));
  return 0;
}
