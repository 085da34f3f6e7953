// The uploads of a body that is still arriving (s3store.h): the multipart
// Upload, whose parts are sent as the body grows and whose answers come back
// through an inbox, completed or aborted at the end; and the GrowingPut, one
// request whose body is sent as it grows.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/inbox.h"
#include "internal/s3store/answers.h"
#include "internal/s3store/client_impl.h"

namespace stowage::s3store {

namespace {

using detail::HttpRequest;
using detail::HttpResponse;
using detail::Repeat;

struct PartDone {
  int number = 0;
  Result<std::string> etag;
};

}  // namespace

struct Upload::State : std::enable_shared_from_this<Upload::State> {
  State(Client& client, const Context& ctx) : client(client), m(client.impl()), ctx(ctx), inbox(currentExecutor()) {}

  Client& client;
  Client::Impl& m;
  Context ctx;
  std::string key;
  std::string id;
  Body body = Body::memory(std::string_view());
  std::shared_ptr<const void> keep;
  int64_t partSize = 0;
  int sent = 0;      // parts started
  int inFlight = 0;  // parts started and not answered yet
  std::vector<Part> parts;
  Context stopParts;  // cancelled at the first failed part, to end the others
  Inbox<PartDone> inbox;
  std::optional<Error> failure;
  bool ended = false;  // completed or aborted

  // Starts the parts that lie within the first `readable` bytes, whole ones
  // only unless the body ends there.
  void send(int64_t readable, bool last) {
    while (!failure && inFlight < m.opts.partsInFlight) {
      const int64_t offset = sent * partSize;
      const int64_t size = std::min(partSize, readable - offset);
      // An empty body is still one (empty) part.
      if (last ? size <= 0 && !(sent == 0 && readable == 0) : size < partSize) return;
      const int number = ++sent;
      sigv4::Params query{{std::string("partNumber"), std::to_string(number)}, {std::string("uploadId"), id}};
      auto build = [&m = m, c = ctx, key = key, query, src = slice(body, offset, std::max<int64_t>(size, 0)),
                    stop = stopParts] {
        HttpRequest req = m.request(c, "PUT", key, query, {}, src, sigv4::kUnsignedPayload);
        req.also = stop;
        return req;
      };
      ++inFlight;
      // The answer may come after an abandoned upload was dropped.
      m.send("upload part " + std::to_string(number), key, Repeat::Always, std::move(build),
             [self = shared_from_this(), number](Result<HttpResponse> r) {
               self->inbox.push(PartDone{number, partETag(std::move(r))});
             });
    }
  }

  // Takes in the answers that have arrived, without waiting.
  void drain() {
    while (auto done = inbox.tryNext()) record(std::move(*done));
  }

  void record(PartDone done) {
    --inFlight;
    if (!done.etag) {
      if (!failure) {
        failure = wrapf("s3store: put", key, Error::wrap("upload part " + std::to_string(done.number), done.etag.error()));
        stopParts.cancel();
      }
      return;
    }
    parts.push_back(Part{done.number, std::move(*done.etag)});
  }
};

Task<Result<std::unique_ptr<Upload>>> Upload::begin(Client& client, const Context& ctx, std::string key,
                                                    std::string contentType, Body body, int64_t maxSize,
                                                    std::shared_ptr<const void> keep) {
  auto state = std::make_shared<State>(client, ctx);
  const int64_t partSize = std::max(state->m.opts.partSize, (maxSize + kMaxParts - 1) / kMaxParts);
  auto id = co_await client.CreateMultipartUpload(ctx, key, std::move(contentType));
  if (!id) co_return fail(id.error());
  state->key = std::move(key);
  state->id = std::move(*id);
  state->body = body;
  state->keep = std::move(keep);
  state->partSize = partSize;
  co_return std::unique_ptr<Upload>(new Upload(std::move(state)));
}

Upload::~Upload() {
  State& s = *state_;
  if (s.ended) return;
  // Parts still in flight are cancelled; one that reaches the store after
  // the abort finds no upload to join. The callbacks keep the state (and so
  // the body) alive until the transport is done with them.
  s.stopParts.cancel();
  s.m.send(
      "abort multipart upload", s.key, Repeat::Always, [&m = s.m, key = s.key, id = s.id] { return m.abortRequest(key, id); },
      [state = state_](const Result<HttpResponse>&) {});
}

void Upload::grow(int64_t available) {
  State& s = *state_;
  s.drain();
  s.send(available, false);
}

Task<Status> Upload::finish(int64_t size) {
  State& s = *state_;
  for (;;) {
    s.drain();
    s.send(size, true);
    if (s.inFlight == 0) break;
    s.record(co_await s.inbox.next());
  }
  if (!s.failure) {
    auto st = co_await s.client.CompleteMultipartUpload(s.ctx, s.key, s.id, std::move(s.parts));
    if (st) {
      s.ended = true;
      co_return Status{};
    }
    s.failure = st.error();
  }
  co_await abort();
  co_return fail(*s.failure);
}

Task<void> Upload::abort() {
  State& s = *state_;
  if (s.ended) co_return;
  s.stopParts.cancel();
  while (s.inFlight > 0) s.record(co_await s.inbox.next());
  s.ended = true;
  // A failed abort leaves the parts to the store's own clean-up of
  // incomplete uploads; there is nothing more to do here.
  (void)co_await s.client.AbortMultipartUpload(s.key, s.id);
}

// ---- GrowingPut ----------------------------------------------------------

struct GrowingPut::State {
  State(Client::Impl& m, std::string key) : m(m), key(std::move(key)), inbox(currentExecutor()) {}
  ~State() { --m.growingPuts; }

  Client::Impl& m;
  std::string key;
  int64_t size = 0;
  std::shared_ptr<detail::Growth> growth = std::make_shared<detail::Growth>();
  std::shared_ptr<const void> keep;
  Context stop;  // cancelled to abandon the request
  Inbox<Result<HttpResponse>> inbox;
  std::optional<Result<HttpResponse>> outcome;  // once the request has ended

  void take(Result<HttpResponse> r) { outcome.emplace(std::move(r)); }
  // Lets the request read `readable` bytes of the body.
  void allow(int64_t readable) {
    if (readable <= growth->readable.load()) return;
    growth->readable.store(readable);
    m.transport.wake();
  }
};

Result<std::unique_ptr<GrowingPut>> GrowingPut::begin(Client& client, const Context& ctx, std::string key,
                                                      std::string contentType, Body body, int64_t size,
                                                      std::shared_ptr<const void> keep) {
  auto fault = [&](const Error& cause) { return fail(wrapf("s3store: put", key, cause)); };
  if (auto st = checkKey(key); !st) return fault(st.error());
  if (auto st = checkContentType(contentType); !st) return fault(st.error());
  if (size < 1) return fault(Error::make("a growing body needs at least one byte"));
  if (contentType.empty()) contentType = "application/octet-stream";
  Client::Impl& m = client.impl();
  if (++m.growingPuts > m.opts.growingPuts) {
    --m.growingPuts;
    return fault(Error::make("as many growing puts under way as allowed"));
  }
  auto state = std::make_shared<State>(m, key);
  state->size = size;
  state->keep = std::move(keep);
  detail::BodySource src = slice(body, 0, size);
  src.growth = state->growth;
  // A repeat reads the body from its start again, as far as it has grown.
  auto build = [&m = state->m, c = ctx, key, contentType, src, stop = state->stop] {
    HttpRequest req =
        m.request(c, "PUT", key, {}, {sigv4::Header{"content-type", contentType}}, src, sigv4::kUnsignedPayload);
    req.also = stop;
    return req;
  };
  // The answer may come after the put was dropped: it keeps the state (and
  // so the body) alive until then.
  state->m.send("put", key, Repeat::Always, std::move(build),
                [state](Result<HttpResponse> r) { state->inbox.push(std::move(r)); });
  return std::unique_ptr<GrowingPut>(new GrowingPut(std::move(state)));
}

GrowingPut::~GrowingPut() { state_->stop.cancel(); }

int64_t GrowingPut::size() const { return state_->size; }

void GrowingPut::grow(int64_t available) { state_->allow(std::min(available, state_->size - 1)); }

bool GrowingPut::failed() {
  State& s = *state_;
  if (!s.outcome)
    if (auto r = s.inbox.tryNext()) s.take(std::move(*r));
  return s.outcome.has_value();
}

Task<Status> GrowingPut::finish() {
  State& s = *state_;
  s.allow(s.size);
  if (!s.outcome) s.take(co_await s.inbox.next());
  const Result<HttpResponse>& r = *s.outcome;
  if (!r) co_return fail(wrapf("s3store: put", s.key, r.error()));
  if (!success(*r)) co_return fail(wrapf("s3store: put", s.key, answerError(*r)));
  co_return Status{};
}

Task<void> GrowingPut::abort() {
  State& s = *state_;
  s.stop.cancel();
  if (!s.outcome) s.take(co_await s.inbox.next());
}

}  // namespace stowage::s3store
