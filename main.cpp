// The process: configuration, logger, stop signals, metadata database, first
// administrator, object store and its bucket, then the HTTP server until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/thread_name.h"
#include "internal/base/context.h"
#include "internal/base/metrics.h"
#include "internal/base/password.h"
#include "internal/config/config.h"
#include "internal/httpapi/edge/answer_headers.h"
#include "internal/httpapi/operations/metrics_listener.h"
#include "internal/httpapi/operations/request_log.h"
#include "internal/httpapi/routes.h"
#include "internal/httpserver/server.h"
#include "internal/log/log.h"
#include "internal/s3store/s3store.h"
#include "internal/store/store.h"

namespace stowage {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

[[noreturn]] void fatal(std::string_view prefix, const Error& err) {
  log::info(std::string(prefix) + ": " + err.text());
  std::_Exit(1);
}

// From here on SIGINT and SIGTERM cancel `stop` instead of ending the
// process; later signals are swallowed until the process ends.
void captureStopSignals(const Context& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
  std::thread([set, stop] {
    nameThisThread("stowage-signal");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) stop.cancel();
    }
  }).detach();
}

// The metrics listener: a server of its own on METRICS_ADDR with the same
// time limits, answering only GET /metrics. Failing to listen there is
// logged and leaves the service running without it.
std::unique_ptr<http::Server> serveMetrics(const std::string& addr) {
  http::ServerOptions options;
  options.addr = addr;
  options.handler = httpapi::metricsHandler();
  options.answerHeaders = httpapi::commonHeaders();
  options.errorLog = [](std::string_view text) { log::info(text); };
  auto server = std::make_unique<http::Server>(options);
  std::thread([server = server.get(), addr] {
    nameThisThread("stowage-metrics");
    Status served = server->ListenAndServe();
    if (!served && !served.error().is(http::ErrServerClosed))
      log::error("metrics: сервер упал", {{"addr", addr}, {"err", served.error()}});
  }).detach();
  return server;
}

// Two walls keep an upload address to storing its own body under its own
// key: a write-only key that signs it (a copy needs read access, so the
// store refuses every copy header), and the bucket policy that refuses the
// headers it does not sign. A key the store refuses ends the start; a wall
// that cannot be put up is said once, with what it leaves open.
void guardUploadAddresses(const Context& stop, s3store::Client& client, const config::Config& cfg) {
  auto key = blockOn(client.CheckUploadKey(stop));
  if (!key) fatal("s3", key.error());
  const bool keyStopsCopies = key->separate && !key->copies;
  if (key->copies)
    log::warn("s3: ключ для загрузки может копировать объекты",
              {{"accessKey", cfg.S3UploadAccessKey},
               {"fix", "оставьте ключу S3_UPLOAD_ACCESS_KEY только запись объектов (s3:PutObject)"}});
  auto guard = blockOn(client.GuardUploads(stop));
  if (!guard) {
    log::warn("s3: политика бакета не установлена, адреса для загрузки ограничены не полностью",
              {{"bucket", cfg.S3Bucket},
               {"notRefused", keyStopsCopies ? "x-amz-acl, x-amz-grant-*" : "x-amz-copy-source, x-amz-acl, x-amz-grant-*"},
               {"fix", keyStopsCopies ? "разрешите ключу S3_ACCESS_KEY менять политику бакета (s3:PutBucketPolicy)"
                                      : "задайте S3_UPLOAD_ACCESS_KEY и S3_UPLOAD_SECRET_KEY (ключ только для записи) "
                                        "или разрешите ключу S3_ACCESS_KEY менять политику бакета (s3:PutBucketPolicy)"},
               {"err", guard.error()}});
    return;
  }
  if (!guard->replacedSids.empty()) {
    std::string sids;
    for (const auto& sid : guard->replacedSids) sids += (sids.empty() ? "" : ",") + sid;
    log::warn("s3: правила политики бакета с именем StowageUploadGuard… заменены", {{"bucket", cfg.S3Bucket}, {"sids", sids}});
  }
  if (guard->changed && guard->keepsOthers)
    log::info("s3: политика бакета дополнена, прежние правила сохранены", {{"bucket", cfg.S3Bucket}});
}

}  // namespace

// Creates the first administrator when the database holds no user at all.
// Replicas starting together on an empty database may all find it empty;
// only the one whose creation lands makes the administrator and says so.
Status bootstrapAdmin(const Context& ctx, store::Store& st, const config::Config& cfg) {
  auto users = blockOn(st.ListUsers(ctx));
  if (!users) return fail(users.error());
  if (!users->empty()) return {};
  if (cfg.AdminPassword.empty()) return fail("ADMIN_PASSWORD не задан: нечем создать первого администратора");
  auto hash = hashPassword(cfg.AdminPassword);
  if (!hash) return fail(Error::wrap("хеш пароля", hash.error()));
  auto user = blockOn(st.CreateFirstAdmin(ctx, cfg.AdminUsername, *hash));
  if (!user) return fail(user.error());
  if (*user) log::info("создан администратор", {{"username", (*user)->Username}});
  return {};
}

int run() {
  const config::Config cfg = config::Load();
  Context stop;
  captureStopSignals(stop);

  auto opened = store::Store::OpenConfigured(cfg.DatabaseURL, cfg.DBPath, cfg.DatabasePool);
  if (!opened) fatal("store", opened.error());
  if (!cfg.DatabaseURL.empty())
    if (auto target = config::parsePostgresURL(cfg.DatabaseURL))
      log::info("база данных: PostgreSQL", {{"host", target->host}, {"port", target->port}, {"database", target->database}});
  store::Store& st = **opened;
  if (auto s = bootstrapAdmin(stop, st, cfg); !s) fatal("bootstrap", s.error());
  if (auto s = config::ValidateS3(cfg); !s) fatal("config", s.error());
  auto client = s3store::New(cfg);
  if (!client) fatal("s3", client.error());
  if (auto s = blockOn((*client)->EnsureBucket(stop)); !s) fatal("s3", s.error());
  guardUploadAddresses(stop, **client, cfg);

  http::ServerOptions options;
  options.addr = ":" + std::to_string(cfg.Port);
  options.handler = httpapi::NewRouter(st, **client, cfg);
  options.answerHeaders = httpapi::commonHeaders();
  options.errorLog = [](std::string_view text) { log::info(text); };
  const bool metricsOn = !cfg.MetricsAddr.empty();
  if (metricsOn) metrics::enable();
  options.observer = httpapi::requestObserver(cfg.LogRequests, metricsOn, cfg.TrustedProxies);
  http::Server server(options);
  std::unique_ptr<http::Server> metricsServer;
  if (metricsOn) metricsServer = serveMetrics(cfg.MetricsAddr);
  std::thread([&server, addr = options.addr] {
    nameThisThread("stowage-serve");
    log::info("сервер запущен", {{"addr", addr}});
    Status served = server.ListenAndServe();
    if (!served && !served.error().is(http::ErrServerClosed)) {
      log::error("сервер упал", {{"err", served.error()}});
      std::_Exit(1);
    }
  }).detach();

  stop.wait();
  log::info("остановка сервера");
  Context deadline;
  std::thread timer([deadline] {
    if (!deadline.waitFor(kShutdownGrace)) deadline.cancel(ErrDeadlineExceeded);
  });
  if (auto s = server.Shutdown(deadline); !s) log::error("shutdown", {{"err", s.error()}});
  if (metricsServer) (void)metricsServer->Shutdown(deadline);
  deadline.cancel();
  timer.join();
  (void)st.Close();
  // Requests still running past the deadline end with the process; nothing
  // may tear the server down under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace stowage

int main() { return stowage::run(); }
