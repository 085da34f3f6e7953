#include "internal/httpserver/server.h"

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>

#include "internal/base/text.h"
#include "internal/httpserver/connection.h"
#include "internal/httpserver/sys_message.h"

namespace stowage::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The listener: binds, accepts connections and hands them over, and leads
// the shutdown.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<ConnectionHost> host;

  std::mutex mu;
  std::condition_variable acceptCv;
  bool acceptEnded = false;
  std::atomic<uint16_t> boundPort{0};

  // Destroyed by ~Server before the I/O context.
  std::unique_ptr<tcp::acceptor> acceptorPtr;
  tcp::acceptor& acceptor;
  // Between failed accepts (descriptors ran out): doubles up to a second.
  std::chrono::milliseconds acceptRetry{0};

  explicit Impl(ServerOptions o)
      : host(std::make_shared<ConnectionHost>(std::move(o))),
        acceptorPtr(std::make_unique<tcp::acceptor>(asio::make_strand(host->io.context()))),
        acceptor(*acceptorPtr) {}

  void accept();
  void endAccept() {
    std::lock_guard lk(mu);
    acceptEnded = true;
    acceptCv.notify_all();
  }
};

void Server::Impl::accept() {
  // Each accepted connection runs on a strand of its own.
  auto connectionStrand = asio::make_strand(host->io.context());
  acceptor.async_accept(connectionStrand, [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (self->host->shuttingDown || ec == asio::error::operation_aborted) return self->endAccept();
      // Running out of descriptors and the like pass; try again after a
      // pause that doubles while the failures go on.
      using std::chrono::milliseconds;
      self->acceptRetry = std::min(std::max(self->acceptRetry * 2, milliseconds(5)), milliseconds(1000));
      self->host->diagnose("http: Accept error: " + sysMessage(ec) + "; retrying in " +
                           std::to_string(self->acceptRetry.count()) + "ms");
      auto timer = std::make_shared<asio::steady_timer>(self->acceptor.get_executor(), self->acceptRetry);
      timer->async_wait([self, timer](boost::system::error_code) { self->accept(); });
      return;
    }
    if (self->host->shuttingDown) return;
    self->acceptRetry = std::chrono::milliseconds(0);
    boost::system::error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    serveConnection(self->host, std::move(sock));
    self->accept();
  });
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Only after Shutdown has returned, or at the end of a test: it waits for
// handlers still running.
Server::~Server() {
  IoThreads& io = impl_->host->io;
  impl_->host->shuttingDown = true;
  // From here on no thread runs a handler, and posts from other threads
  // (a transfer or a job ending late) no longer reach the context.
  io.stop();
  impl_->acceptorPtr.reset();
  io.destroyContext();  // destroys pending handlers and the connections they hold
}

uint16_t Server::port() const { return impl_->boundPort; }

Status Server::ListenAndServe() {
  Impl& s = *impl_;
  const std::string& addr = s.host->opt.addr;
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  int64_t port = -1;
  if (!parseInt64(portText, port) || port < 0 || port > 65535 || portText[0] == '+')
    return fail("listen on " + addr + ": invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto listenError = [&](const char* op, const boost::system::error_code& ec) {
    return fail("listen on " + addr + ": " + op + ": " + sysMessage(ec));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) {  // no IPv6 on this host
      endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
      ec.clear();
      s.acceptor.open(endpoint.protocol(), ec);
    } else {
      s.acceptor.set_option(asio::ip::v6_only(false), ec);
    }
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail("listen on " + addr + ": no such host " + host);
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return listenError("socket", ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ig;
    s.acceptor.close(ig);
    return listenError("bind", ec);
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError("listen", ec);
  s.boundPort = s.acceptor.local_endpoint(ec).port();

  if (s.host->shuttingDown) return fail(ErrServerClosed);
  s.host->io.start();
  asio::post(s.acceptor.get_executor(), [self = impl_] { self->accept(); });

  std::unique_lock lk(s.mu);
  s.acceptCv.wait(lk, [&] { return s.acceptEnded; });
  return fail(ErrServerClosed);
}

Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.host->shuttingDown = true;
  asio::post(s.acceptor.get_executor(), [self = impl_] {
    boost::system::error_code ig;
    self->acceptor.close(ig);
    self->endAccept();
  });
  ConnectionHost& host = *s.host;
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    auto conns = host.live();
    if (conns.empty()) return {};
    for (auto& c : conns) closeIfIdle(c);
    conns.clear();
    if (ctx.waitFor(interval)) break;
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
  // Past the deadline, the requests still running are cancelled, so that
  // they undo what they started (an upload aborts its multipart upload)
  // before the process ends; they get a short while for it.
  for (auto& c : host.live()) cancelConnection(c);
  const auto giveUp = std::chrono::steady_clock::now() + host.opt.cancelGrace;
  while (!host.live().empty() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fail(*ctx.err());
}

}  // namespace stowage::http
