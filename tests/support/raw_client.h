#pragma once
// A deliberately plain HTTP client over a blocking loopback socket, for tests
// that must control every byte on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace stowage::testing {

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;

  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(n);
    }
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads whatever arrives until the peer closes or `timeout` passes with
  // nothing new. Returns the bytes; `closed` tells whether the peer closed.
  std::string readAll(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads one response: headers, then Content-Length bytes of body (none for
  // HEAD when headOnly). Returns the raw text.
  std::string readResponse(bool headOnly = false, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t headerEnd = std::string::npos;
    size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
      if (headerEnd == std::string::npos) {
        headerEnd = out.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          headerEnd += 4;
          want = headerEnd;
          auto pos = out.find("Content-Length: ");
          if (!headOnly && pos != std::string::npos && pos < headerEnd) want += std::stoul(out.substr(pos + 16));
        }
      }
      if (want != std::string::npos && out.size() >= want) {
        leftover_ = out.substr(want);
        return out.substr(0, want);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string leftover_;
};

}  // namespace stowage::testing
