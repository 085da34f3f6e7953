#pragma once
// A TCP proxy on loopback in front of a real server that injects faults: it
// relays faithfully, or answers every request with fixed bytes, or swallows
// requests and never answers, or resets or stalls a connection after some
// bytes, or relays slowly, or answers or loses the answers of chosen
// requests, all of them or the first few. Changing the fault closes the connections open so
// far, so a client's cached connections cannot slip past it. Test code: one
// thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stowage::testing {

class FaultProxy {
 public:
  enum class Fault {
    Pass,         // relay both ways
    Answer,       // answer each request with `answer` (request body read first)
    Swallow,      // read requests, never answer
    ResetAfter,   // relay; reset the client's connection after `bytes` bytes in `direction`
    StallAfter,   // relay; after `bytes` bytes in `direction` stop forwarding
    Slow,         // relay, the client's bytes at `bytes` per second
    AnswerTo,      // relay, but answer requests whose request line matches `match` with `answer`, then close
    LoseAnswerTo,  // relay, but reset the client's connection instead of relaying the answer to a matching request
  };
  enum class Direction { ToServer, ToClient };

  struct Setting {
    Fault fault = Fault::Pass;
    std::string answer{};
    size_t bytes = 0;
    Direction direction = Direction::ToClient;
    bool once = false;  // ResetAfter: back to Pass for new connections after the first reset
    std::string match{};  // AnswerTo, LoseAnswerTo: a regular expression searched in the request line
    int times = 0;        // AnswerTo, LoseAnswerTo: only the first `times` matching requests (0: all)
    std::string thenAnswer{};  // AnswerTo: the answer to later matching requests (empty: relay them)
  };

  explicit FaultProxy(uint16_t upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 512) != 0)
      throw std::runtime_error("fault proxy: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FaultProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    closeAll();
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }

  void set(Setting s) {
    {
      std::lock_guard lk(mu_);
      setting_ = std::move(s);
      hits_ = 0;
    }
    closeAll();
  }
  void pass() { set({}); }

  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Bytes the clients have sent through the proxy so far.
  size_t bytesFromClients() const { return fromClients_.load(); }

  // The request lines ("HEAD /bucket/key HTTP/1.1") relayed to the server so
  // far, in order; bodies are skipped by their Content-Length.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void closeAll() {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      Setting s;
      {
        std::lock_guard lk(mu_);
        s = setting_;
        open_.insert(c);
      }
      threads_.emplace_back([this, c, s] { serve(c, s); });
    }
  }

  // Waits until fd is readable; false when stopping.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
    }
    return false;
  }

  static bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  void forget(int fd) {
    std::lock_guard lk(mu_);
    open_.erase(fd);
  }

  void serve(int client, Setting s) {
    if (s.fault == Fault::Answer || s.fault == Fault::Swallow) {
      answerLoop(client, s);
    } else {
      relay(client, s);
    }
    forget(client);
    ::close(client);
  }

  // Reads one request head and its Content-Length body at a time.
  void answerLoop(int client, const Setting& s) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(client)) return;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      std::string head = in.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      if (size_t p = head.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::stoull(head.substr(p + 17));
      in.erase(0, end + 4);
      while (in.size() < length) {
        if (!readable(client)) return;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, length);
      if (s.fault == Fault::Swallow) continue;
      if (!sendAll(client, s.answer.data(), s.answer.size())) return;
    }
  }

  void relay(int client, Setting s) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    {
      std::lock_guard lk(mu_);
      open_.insert(server);
    }
    size_t counted = 0;
    bool stalled = false;
    const std::string* answering = nullptr;  // the matching request's body is read, then this answer sent
    bool losing = false;     // the matching request went to the server; its answer is lost
    RequestStream stream;
    char buf[65536];
    auto start = std::chrono::steady_clock::now();
    size_t slowSent = 0;
    while (!stopping_) {
      pollfd p[2] = {{client, static_cast<short>(stalled ? 0 : POLLIN), 0},
                     {server, static_cast<short>(stalled ? 0 : POLLIN), 0}};
      int r = ::poll(p, 2, 50);
      if (r < 0) break;
      if (stalled) {
        // Hold both connections open and quiet until the client gives up.
        char probe;
        if (::recv(client, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        continue;
      }
      if (r == 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const bool toServer = i == 0;
        size_t want = sizeof buf;
        if (s.fault == Fault::Slow && toServer) want = std::min<size_t>(want, std::max<size_t>(1, s.bytes / 20));
        ssize_t n = ::recv(p[i].fd, buf, want, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        size_t len = static_cast<size_t>(n);
        if (toServer) fromClients_ += len;
        const bool counts = (toServer && s.direction == Direction::ToServer) ||
                            (!toServer && s.direction == Direction::ToClient);
        if ((s.fault == Fault::ResetAfter || s.fault == Fault::StallAfter) && counts &&
            counted + len >= s.bytes) {
          size_t allowed = s.bytes - counted;
          sendAll(toServer ? server : client, buf, allowed);
          counted = s.bytes;
          if (s.fault == Fault::ResetAfter) {
            reset(client);
            if (s.once) {
              std::lock_guard lk(mu_);
              if (setting_.fault == Fault::ResetAfter) setting_ = Setting{};
            }
            done = true;
          } else {
            stalled = true;
          }
          break;
        }
        if (counts) counted += len;
        if (!toServer && losing) {
          reset(client);
          done = true;
          break;
        }
        // A request to answer here is taken to start its read: a client
        // sends it once the previous answer on the connection has come.
        const bool chosen = s.fault == Fault::AnswerTo || s.fault == Fault::LoseAnswerTo;
        const int hit = toServer ? record(stream, buf, len, chosen ? s.match : "") : 0;
        if (hit > 0 && (s.times == 0 || hit <= s.times)) {
          if (s.fault == Fault::LoseAnswerTo) losing = true;
          else answering = &s.answer;
        } else if (hit > 0 && !s.thenAnswer.empty()) {
          answering = &s.thenAnswer;
        }
        if (toServer && answering) {
          // The body is read first, so that the client sees the answer
          // rather than a connection reset while it still sends.
          if (stream.bodyLeft == 0) {
            sendAll(client, answering->data(), answering->size());
            done = true;
          }
          break;
        }
        if (!sendAll(toServer ? server : client, buf, len)) done = true;
        if (s.fault == Fault::Slow && toServer) {
          slowSent += len;
          auto due = start + std::chrono::microseconds(slowSent * 1'000'000 / std::max<size_t>(1, s.bytes));
          std::this_thread::sleep_until(due);
        }
      }
      if (done) break;
    }
    forget(server);
    ::close(server);
  }

  // Where a client's byte stream stands between requests.
  struct RequestStream {
    std::string head;      // the header block being gathered
    size_t bodyLeft = 0;   // bytes of the current body still to come
  };
  // Records the request lines in the stream; when one of them matches
  // `match` (when given), gives how many matching requests came since the
  // fault was set, this one included (else 0).
  int record(RequestStream& st, const char* data, size_t n, const std::string& match = "") {
    int matched = 0;
    while (n > 0) {
      if (st.bodyLeft > 0) {
        size_t skip = std::min(st.bodyLeft, n);
        st.bodyLeft -= skip;
        data += skip;
        n -= skip;
        continue;
      }
      st.head.append(data, n);
      n = 0;
      size_t end = st.head.find("\r\n\r\n");
      if (end == std::string::npos) return matched;
      std::string head = st.head.substr(0, end + 4), rest = st.head.substr(end + 4);
      st.head.clear();
      std::string line = head.substr(0, head.find("\r\n"));
      if (!match.empty() && std::regex_search(line, std::regex(match))) matched = ++hits_;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(line);
      }
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        st.bodyLeft = std::stoull(lower.substr(at + 17));
      if (int later = record(st, rest.data(), rest.size(), match)) matched = later;
    }
    return matched;
  }

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> fromClients_{0};
  std::atomic<int> hits_{0};  // matching requests taken by the fault since it was set
  std::mutex mu_;
  Setting setting_;
  std::vector<std::string> requests_;
  std::set<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // touched by the acceptor and the destructor only
};

}  // namespace stowage::testing
