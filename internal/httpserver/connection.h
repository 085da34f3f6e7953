#pragma once
// The connections of the server: each reads its requests, runs the handler,
// writes the answers and keeps the time limits, apart from the listener that
// accepted it (server.cpp). Private to the server.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/httpserver/io_threads.h"
#include "internal/httpserver/server.h"

namespace stowage::http {

class Connection;

// What the connections share with their server. Each connection holds it,
// so it lasts as long as the last of them.
class ConnectionHost {
 public:
  explicit ConnectionHost(ServerOptions options);

  const ServerOptions opt;
  std::atomic<bool> shuttingDown{false};
  // Where handlers continue after a wait. It lives here, as long as any
  // connection, because a handler's wait may end (and post to it) after the
  // server is gone; it then drops the post.
  IoThreads io;

  void diagnose(std::string_view text) const;

  // The connections open now.
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> live();

 private:
  friend class Connection;
  std::mutex mu_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
};

// Serves an accepted socket (on a strand of its own) until the connection
// closes; it keeps itself alive meanwhile.
void serveConnection(std::shared_ptr<ConnectionHost> host, boost::asio::ip::tcp::socket sock);

// Asks a connection, on its strand, to close if it is between requests (one
// whose next request has already arrived is not idle: it is answered).
void closeIfIdle(const std::shared_ptr<Connection>& c);
// Ends a connection whatever it is doing; a running handler sees its request
// cancelled.
void cancelConnection(const std::shared_ptr<Connection>& c);

}  // namespace stowage::http
