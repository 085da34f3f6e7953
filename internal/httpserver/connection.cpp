#include "internal/httpserver/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <optional>

#include "internal/httpserver/heads.h"
#include "internal/httpserver/sys_message.h"

namespace stowage::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The Date header's value, formatted once per second per thread.
const std::string& httpDate() {
  thread_local time_t cachedAt = 0;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != cachedAt) {
    struct tm t {};
    gmtime_r(&now, &t);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text.assign(buf, n);
    cachedAt = now;
  }
  return text;
}

}  // namespace

ConnectionHost::ConnectionHost(ServerOptions options)
    : opt(std::move(options)) {}

void ConnectionHost::diagnose(std::string_view text) const {
  if (opt.errorLog) opt.errorLog(text);
}

std::vector<std::shared_ptr<Connection>> ConnectionHost::live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu_);
  for (auto& [raw, weak] : conns_)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

class Connection : public std::enable_shared_from_this<Connection>, private BodyReader, private RequestLimits {
 public:
  Connection(std::shared_ptr<ConnectionHost> host, tcp::socket sock)
      : host_(std::move(host)), sock_(std::move(sock)), timer_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    if (!ec) {
      remoteAddr_ = remote.address().to_string() + ":" + std::to_string(remote.port());
      // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
      auto ip = remote.address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      peerAddress_ = ip.to_string();
    }
  }

  ~Connection() {
    if (opened_ && observer()) observer()->connectionClosed();
    std::lock_guard lk(host_->mu_);
    host_->conns_.erase(this);
  }

  void start() {
    {
      std::lock_guard lk(host_->mu_);
      host_->conns_.emplace(this, weak_from_this());
    }
    opened_ = true;
    if (observer()) observer()->connectionOpened();
    // The first request must arrive whole within the read limit of the accept.
    waitForRequest(Clock::now() + host_->opt.readTimeout, true);
  }

  // Closes the connection if it is between requests; runs on its strand.
  // One whose next request has already arrived is not idle: it is answered.
  void closeIfIdle() {
    boost::system::error_code ec;
    if (phase_ == Phase::Lingering || (phase_ == Phase::Waiting && buf_.size() == 0 && sock_.available(ec) == 0))
      close();
  }

  // Ends the connection whatever it is doing; a running handler sees its
  // request cancelled.
  void cancel() { close(); }

  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class Phase { Waiting, Reading, Active, Writing, Lingering, Closed };

  // --- time limits -------------------------------------------------------
  // One deadline at a time, for the operation in progress. The timer is
  // re-armed only when a deadline comes earlier than the armed expiry; when
  // it fires early it just re-arms for the current deadline. So a busy
  // connection touches its timer about once per read limit, not per request.
  void arm(Clock::time_point deadline) {
    deadline_ = deadline;
    if (timerArmed_ && armedAt_ <= deadline) return;
    timerArmed_ = true;
    armedAt_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->timerArmed_ = false;
      if (self->phase_ == Phase::Closed || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->arm(self->deadline_);
      if (self->waitingForBody_ && self->bodyMoved()) return self->arm(self->deadline_);
      self->timedOut_ = true;
      self->closeSocket();
      self->reqCtx_.cancel();
    });
  }
  void disarm() { deadline_ = Clock::time_point::max(); }

  // While a body read waits: the request's limits, and the stall limit,
  // counted from the last sign of the body moving.
  Clock::time_point bodyDeadline() const {
    return std::min({readDeadline_, writeDeadline_, stallFrom_ + host_->opt.bodyStallTimeout});
  }
  void armBodyRead() {
    waitingForBody_ = true;
    stallFrom_ = Clock::now();
    stallBytes_ = unreadBytes();
    arm(bodyDeadline());
  }
  // The low-water mark lets bytes of a body gather unread: bytes that
  // arrived since the last look move the stall limit on. True when the body
  // still has time.
  bool bodyMoved() {
    const size_t now = unreadBytes();
    if (now <= stallBytes_) return false;
    stallBytes_ = now;
    stallFrom_ = Clock::now();
    deadline_ = bodyDeadline();
    return stallFrom_ < deadline_;
  }
  size_t unreadBytes() {
    boost::system::error_code ec;
    const size_t n = sock_.available(ec);
    return ec ? 0 : n;
  }

  // --- limits a handler chose ------------------------------------------
  void setTimeLimits(std::chrono::nanoseconds read, std::chrono::nanoseconds write) override {
    static constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 10);
    auto bounded = [](std::chrono::nanoseconds d) { return std::clamp(d, std::chrono::nanoseconds(0), kLongest); };
    asio::dispatch(executor(), [self = shared_from_this(), read = bounded(read), write = bounded(write)] {
      if (self->phase_ != Phase::Active) return;
      self->readDeadline_ = self->readFrom_ + read;
      self->writeDeadline_ = self->writeFrom_ + write;
      // A wait in progress goes on under the new limits.
      if (self->deadline_ != Clock::time_point::max())
        self->arm(self->waitingForBody_ ? self->bodyDeadline() : self->writeDeadline_);
    });
  }

  // --- between requests --------------------------------------------------
  // Waits for the first byte of a request without holding any buffer, so an
  // idle connection costs little. `deadline` bounds the wait; once bytes
  // arrive, the request gets the full read limit (or the accept-based one
  // for the first request).
  void waitForRequest(Clock::time_point deadline, bool first) {
    phase_ = Phase::Waiting;
    if (host_->shuttingDown) return close();
    if (buf_.size() > 0) return readHeader(first ? deadline : Clock::now() + host_->opt.readTimeout);
    buf_.shrink_to_fit();
    arm(deadline);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), deadline,
                                              first](boost::system::error_code ec) {
      self->disarm();
      if (ec || self->phase_ == Phase::Closed) return self->close();
      self->readHeader(first ? deadline : Clock::now() + self->host_->opt.readTimeout);
    });
  }

  void readHeader(Clock::time_point readDeadline) {
    phase_ = Phase::Reading;
    readDeadline_ = readDeadline;
    readFrom_ = readDeadline - host_->opt.readTimeout;  // the request's first byte, or the accept
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(host_->opt.maxHeaderBytes));
    parser_->body_limit(boost::none);
    headFolded_ = false;
    arm(readDeadline_);
    parseHead();
  }

  // Gives the parser what the buffer holds until it has the whole head,
  // reading from the socket while it needs more. (Beast's own read loop
  // would hide the head's bytes, which show whether a line was folded.)
  void parseHead() {
    if (buf_.size() > 0) {
      beast::error_code ec;
      buf_.consume(putHead(*parser_, buf_.data(), ec, headFolded_));
      if (ec != bhttp::error::need_more) {
        disarm();
        return onHeader(ec);
      }
    }
    sock_.async_read_some(buf_.prepare(beast::read_size(buf_, kBodyBatch)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->buf_.commit(n);
                            if (!ec) return self->parseHead();
                            self->disarm();
                            self->onHeader(ec);
                          });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return answerAndClose(431);
      bool quiet = timedOut_ || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                   ec == asio::error::eof || ec == asio::error::operation_aborted ||
                   ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
      if (quiet) return close();
      return answerAndClose(400);
    }
    exchange_ = std::make_unique<Exchange>();
    RequestHead head = requestFromHeader(parser_->get(), peerAddress_, headFolded_, exchange_->request);
    if (head.refusal) return answerAndClose(head.refusal);
    keepAlive_ = head.keepAlive;
    http10_ = head.http10;
    expectContinue_ = head.expectContinue;
    Request* req = &exchange_->request;
    writeFrom_ = Clock::now();
    writeDeadline_ = writeFrom_ + host_->opt.writeTimeout;
    reqCtx_ = Context();
    req->ctx = reqCtx_;
    req->body = this;
    req->limits = this;
    phase_ = Phase::Active;
    observeStart(*req);
    // The handler starts right here; once it waits, it continues on whichever
    // I/O thread its wait ends on, and its answer comes back to the strand.
    Task<void> task = host_->opt.handler(exchange_->writer, exchange_->request);
    running_ = shared_from_this();  // the handler keeps its connection alive
    spawn(std::move(task), [this](std::exception_ptr error) {
      asio::dispatch(executor(), [this, error] { finish(error); });
    });
    // A handler that is still waiting runs under the write limit, and is
    // cancelled when its client hangs up. (One that answered at once costs
    // neither a timer nor a watch.) One that waits for its body keeps the
    // deadline of that read, which the read limit bounds.
    if (running_) {
      if (!waitingForBody_) arm(writeDeadline_);
      if (parser_->is_done()) watchForHangUp();
    }
  }

  struct Exchange {
    Request request;
    ResponseWriter writer;
  };

  // The handler has finished: its answer goes out, or, when it threw, the
  // connection closes without one and the fault is reported.
  void finish(std::exception_ptr error) {
    auto self = std::move(running_);
    disarm();
    if (!error) {
      bool head = exchange_->request.method == "HEAD";
      ResponseWriter answer = std::move(exchange_->writer);
      // An idle connection keeps nothing of its last request; an observed
      // one keeps it until the answer is out and reported.
      if (!observer()) exchange_.reset();
      return writeResponse(std::move(answer), head);
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      host_->diagnose("http: panic serving " + remoteAddr_ + ": " + e.what());
    } catch (...) {
      host_->diagnose("http: panic serving " + remoteAddr_);
    }
    observeEnd(0, 0);
    close();
  }

  // --- request body, pulled by the handler ---------------------------------
  void startRead(std::span<char> dst, Completion<Result<size_t>> done) override {
    asio::dispatch(executor(), [self = shared_from_this(), dst, done] { self->readBody(dst, done); });
  }

  void readBody(std::span<char> dst, Completion<Result<size_t>> done) {
    if (parser_->is_done()) return done(size_t{0});
    if (timedOut_) return done(fail(ErrBodyTimeout));
    if (phase_ == Phase::Closed) return done(fail("connection closed"));
    if (dst.empty()) return done(size_t{0});
    if (expectContinue_) {
      expectContinue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(sock_, asio::buffer(kContinue),
                               [self = shared_from_this(), dst, done](beast::error_code ec, size_t) {
                                 if (ec) return done(fail(sysMessage(ec)));
                                 self->readBody(dst, done);
                               });
    }
    auto& body = parser_->get().body();
    body.data = dst.data();
    body.size = dst.size();
    body.more = true;
    parseBody(dst, done);
  }

  // Gives the parser what the buffer holds, and reads from the socket only
  // when it can take none of it. (Beast's own read loop would go on reading
  // while a broken chunk line waits for its CRLF; this one can stop.)
  void parseBody(std::span<char> dst, Completion<Result<size_t>> done) {
    for (;;) {
      beast::error_code ec = bhttp::error::need_more;
      size_t used = 0;
      if (buf_.size() > 0) {
        ec = {};
        used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return failBody(sysMessage(ec), done);
      size_t got = dst.size() - parser_->get().body().size;
      bytesIn_ += got;
      if (parser_->is_done()) watchForHangUp();
      if (got > 0 || parser_->is_done()) return done(got);
      if (used == 0 || buf_.size() == 0) break;
    }
    if (waitsOnBrokenChunkLine()) return failBody("bad chunk", done);
    // Nor does Beast bound a chunk line: without this, one endless chunk
    // extension would grow the buffer for as long as the time limits allow.
    if (buf_.size() >= host_->opt.maxHeaderBytes) return failBody("chunk line too long", done);
    batchBodyReads();
    armBodyRead();
    sock_.async_read_some(buf_.prepare(beast::read_size(buf_, kBodyBatch)),
                          [self = shared_from_this(), dst, done](beast::error_code ec, size_t n) {
                            self->waitingForBody_ = false;
                            self->arm(self->writeDeadline_);
                            self->buf_.commit(n);
                            if (ec == asio::error::eof) self->parser_->put_eof(ec);
                            if (ec && self->timedOut_)
                              return self->failBody(Error::ofKind(ErrBodyTimeout, "read body: i/o timeout"), done);
                            if (ec) return self->failBody(sysMessage(ec), done);
                            self->parseBody(dst, done);
                          });
  }

  void failBody(const std::string& why, const Completion<Result<size_t>>& done) {
    failBody(Error::make("read body: " + why), done);
  }
  void failBody(const Error& err, const Completion<Result<size_t>>& done) {
    reqCtx_.cancel();
    done(fail(err));
  }

  // The parser takes chunk-size and trailer lines only when they end in CRLF,
  // so one that ends in a bare LF would leave it waiting for more until the
  // time limit. Body bytes never wait in the buffer (they go straight to the
  // handler's room), so bytes left unparsed are such a line.
  bool waitsOnBrokenChunkLine() const {
    if (!parser_->chunked()) return false;
    std::string_view left(static_cast<const char*>(buf_.data().data()), buf_.size());
    for (size_t i = left.find('\n'); i != std::string_view::npos; i = left.find('\n', i + 1))
      if (i == 0 || left[i - 1] != '\r') return true;
    return false;
  }

  // A client that sends a large body in small pieces would wake the reader
  // for each: the socket reports itself readable only once a batch has
  // arrived, or all that is left of the body. (A read takes whatever is
  // there; only the wake-ups are batched.) Bodies of unknown length are read
  // as they come.
  static constexpr size_t kBodyBatch = 64 * 1024;
  void batchBodyReads() {
    // Each receive fills at most what the buffer has room for: give it room
    // for a batch (it shrinks again while the connection is idle).
    if (buf_.capacity() < kBodyBatch) buf_.reserve(kBodyBatch);
    uint64_t want = 1;
    if (auto left = parser_->content_length_remaining(); left && *left > buf_.size())
      want = std::min<uint64_t>(kBodyBatch, *left - buf_.size());
    setLowWater(static_cast<int>(want));
  }
  void setLowWater(int bytes) {
    if (bytes == lowWater_) return;
    lowWater_ = bytes;
    boost::system::error_code ig;
    sock_.set_option(asio::socket_base::receive_low_watermark(bytes), ig);
  }

  // Once the request is read, a readable socket means either the next
  // pipelined request or the client hanging up; the latter cancels the
  // request's context so that running work can stop early.
  void watchForHangUp() {
    setLowWater(1);
    if (buf_.size() > 0) return;
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->watching_ = false;
      if (ec || self->phase_ != Phase::Active) return;
      char probe;
      boost::system::error_code peekErr;
      self->sock_.non_blocking(true, peekErr);
      size_t n = self->sock_.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, peekErr);
      // A wake-up with nothing to read yet: keep watching.
      if (peekErr == asio::error::would_block) return self->watchForHangUp();
      if (peekErr || n == 0) self->reqCtx_.cancel();
    });
  }

  // --- the answer --------------------------------------------------------
  void writeResponse(ResponseWriter w, bool head) {
    setLowWater(1);  // the next request must wake us at its first byte
    if (watching_) {
      boost::system::error_code ig;
      sock_.cancel(ig);
    }
    if (phase_ == Phase::Closed) return observeEnd(w.answered() ? w.status() : 0, 0);
    phase_ = Phase::Writing;
    bool keepAlive = keepAlive_ && parser_->is_done() && !host_->shuttingDown;
    int status = w.status();
    out_ = answerHead(status, w.headers(), host_->opt.answerHeaders, w.body().size(), AnswerFraming{keepAlive, http10_},
                      httpDate());
    answer_ = std::move(w);
    std::string_view body = !head && bodyAllowed(status) ? answer_.body() : std::string_view();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body.data(), body.size())};
    arm(writeDeadline_);
    asio::async_write(sock_, buffers, [self = shared_from_this(), keepAlive, status](beast::error_code ec, size_t n) {
      self->disarm();
      self->observeEnd(status, n);
      self->out_.clear();
      self->out_.shrink_to_fit();
      self->answer_ = ResponseWriter();
      self->reqCtx_.cancel();
      if (ec) return self->close();
      if (!keepAlive) return self->parser_->is_done() ? self->close() : self->lingerThenClose();
      self->parser_.reset();
      self->waitForRequest(Clock::now() + self->host_->opt.idleTimeout, false);
    });
  }

  // The server's own short answer to a request it cannot take.
  void answerAndClose(int status) {
    phase_ = Phase::Writing;
    out_ = refusalAnswer(status, host_->opt.answerHeaders);
    arm(Clock::now() + host_->opt.writeTimeout);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm();
      if (ec) return self->close();
      self->lingerThenClose();
    });
  }

  // An answer that goes out before the body it answers was read (refused,
  // too large, not wanted): closing at once would make the kernel reset the
  // connection over the unread bytes, and the client could lose the answer
  // before reading it. So only the sending side is shut, and whatever still
  // comes is read and dropped for a short while.
  void lingerThenClose() {
    static constexpr auto kLinger = std::chrono::seconds(2);
    phase_ = Phase::Lingering;
    boost::system::error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    setLowWater(1);
    arm(Clock::now() + kLinger);
    drain();
  }
  void drain() {
    buf_.clear();
    sock_.async_read_some(buf_.prepare(kBodyBatch), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->phase_ == Phase::Closed) return self->close();
      self->drain();
    });
  }

  // --- observation --------------------------------------------------------
  Observer* observer() const { return host_->opt.observer.get(); }

  void observeStart(Request& req) {
    if (!observer()) return;
    startedAt_ = Clock::now();
    bytesIn_ = 0;
    observer()->requestStarted(req);
  }
  // Reports the request being answered once, then lets it go.
  void observeEnd(int status, uint64_t bytesOut) {
    if (exchange_ && observer())
      observer()->requestFinished(
          FinishedRequest{exchange_->request, status, bytesIn_, bytesOut, Clock::now() - startedAt_});
    exchange_.reset();
  }

  void closeSocket() {
    boost::system::error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    disarm();
    timer_.cancel();
    closeSocket();
    reqCtx_.cancel();
  }

  std::shared_ptr<ConnectionHost> host_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remoteAddr_;
  std::string peerAddress_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string out_;         // status line and header of the answer being written
  ResponseWriter answer_;   // holds the body being written
  Context reqCtx_;
  Phase phase_ = Phase::Waiting;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_;
  bool timerArmed_ = false;
  bool timedOut_ = false;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool headFolded_ = false;  // the head being read has a folded line
  bool watching_ = false;
  bool opened_ = false;
  uint64_t bytesIn_ = 0;  // of the request being handled
  Clock::time_point startedAt_;
  bool waitingForBody_ = false;
  size_t stallBytes_ = 0;  // unread bytes at the last look during a body read
  int lowWater_ = 1;  // the socket's receive low-water mark
  std::unique_ptr<Exchange> exchange_;    // the request being handled
  std::shared_ptr<Connection> running_;  // set while a handler runs
  Clock::time_point readDeadline_, writeDeadline_;
  Clock::time_point readFrom_, writeFrom_, stallFrom_;  // where the limits are counted from
};

void serveConnection(std::shared_ptr<ConnectionHost> host, tcp::socket sock) {
  std::make_shared<Connection>(std::move(host), std::move(sock))->start();
}

void closeIfIdle(const std::shared_ptr<Connection>& c) {
  asio::post(c->executor(), [c] { c->closeIfIdle(); });
}

void cancelConnection(const std::shared_ptr<Connection>& c) {
  asio::post(c->executor(), [c] { c->cancel(); });
}

}  // namespace stowage::http
