#include "internal/admintool/admintool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/admintool/password_input.h"
#include "internal/base/password.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/s3store/s3store.h"
#include "internal/store/maintenance.h"
#include "internal/store/store.h"

namespace stowage::admintool {
namespace {

constexpr int kOK = 0, kFailed = 1, kUsage = 2;
// Objects listed per folder before the rest is only counted.
constexpr size_t kShownObjects = 20;

constexpr const char* kUsageText =
    "usage: stowage-admin backup FILE | reset-password USER | check | copy-to-postgres URL\n"
    "  backup FILE           consistent copy of the database (DB_PATH) into the new file FILE\n"
    "  reset-password USER   new password from standard input; ends the user's sessions\n"
    "  check                 database integrity, the bucket, objects the service cannot show\n"
    "  copy-to-postgres URL  copies the database at DB_PATH into the empty PostgreSQL database at URL\n"
    "                        (stop the service first)\n"
    "With DATABASE_URL set, reset-password and check work on that PostgreSQL database.\n";

void say(const std::string& line) { std::fprintf(stdout, "%s\n", line.c_str()); }

// The one line of a failure. Errors of a known kind read as plain advice;
// others carry their text, which never holds a secret (passwords and keys
// are not part of any error).
int failed(const Error& err) {
  std::string line = err.text();
  if (err.is(store::ErrNoDatabase))
    line = "база данных не найдена: " + line + " (DB_PATH)";
  else if (err.is(store::ErrBusy))
    line = "база данных занята другим процессом дольше 5 с, повторите позже: " + line;
  else if (err.is(store::ErrTargetExists))
    line = "файл уже существует, копия не записана: " + line;
  else if (err.is(store::ErrNotEmpty))
    line = "в базе PostgreSQL уже есть пользователи, перенос не выполнен: " + line;
  std::fprintf(stderr, "stowage-admin: %s\n", line.c_str());
  return kFailed;
}

int usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// The database must exist: the tool never creates one.
Status requireDatabase(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno == ENOENT) return fail(Error::wrap(quote(path), store::ErrNoDatabase));
  return fail(quote(path) + ": " + std::strerror(errno));
}

int backup(const config::Config& cfg, const std::string& target) {
  if (!cfg.DatabaseURL.empty())
    return failed(Error::make("база в PostgreSQL (DATABASE_URL): копию делает pg_dump, например pg_dump -Fc -f " +
                              quote(target) + " \"$DATABASE_URL\"; восстановление: pg_restore --clean --if-exists -d URL " +
                              quote(target)));
  auto done = store::Backup(cfg.DBPath, target);
  if (!done) return failed(done.error());
  say("backup: " + quote(target) + ": " + std::to_string(done->pages) + " страниц, " + std::to_string(done->bytes) +
      " байт, integrity_check: ok");
  return kOK;
}

// The service's database as its settings name it; the tool never creates a
// SQLite file.
Result<std::unique_ptr<store::Store>> openDatabase(const config::Config& cfg) {
  if (cfg.DatabaseURL.empty())
    if (auto s = requireDatabase(cfg.DBPath); !s) return fail(s.error());
  return store::Store::OpenConfigured(cfg.DatabaseURL, cfg.DBPath, 1);
}

int resetPassword(const config::Config& cfg, const std::string& username) {
  auto opened = openDatabase(cfg);
  if (!opened) return failed(opened.error());
  store::Store& st = **opened;
  Context ctx;
  // Asked before the password, so that a wrong name costs no typing.
  if (auto user = blockOn(st.GetUserByUsername(ctx, username)); !user) {
    if (user.error().is(store::ErrNotFound)) return failed(Error::make("пользователь " + quote(username) + " не найден"));
    return failed(user.error());
  }
  auto password = readNewPassword();
  if (!password) return failed(password.error());
  // The rules of account creation.
  if (password->size() < 8) return failed(Error::make("пароль: минимум 8 символов"));
  auto hash = hashPassword(*password);
  if (!hash) return failed(Error::wrap("хеш пароля", hash.error()));
  if (auto reset = blockOn(st.ResetPassword(ctx, username, *hash)); !reset) {
    if (reset.error().is(store::ErrNotFound)) return failed(Error::make("пользователь " + quote(username) + " не найден"));
    return failed(reset.error());
  }
  say("reset-password: пароль пользователя " + quote(username) + " изменён, его сессии завершены");
  return kOK;
}

// The findings of check, printed as they come.
class Findings {
 public:
  void ok(const std::string& line) { say(line); }
  void problem(const std::string& line) {
    say("ПРОБЛЕМА: " + line);
    ++count_;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// Objects under each folder's prefix that the service lists but cannot
// serve: names it would refuse for a file (a "/" inside, control
// characters, over 200 bytes).
void checkFolders(Findings& findings, s3store::Client& client, const std::vector<store::FolderPrefix>& folders) {
  Context ctx;
  for (const auto& folder : folders) {
    auto objects = blockOn(client.List(ctx, folder.prefix));
    std::string what = "папка " + quote(folder.name) + " (" + quote(folder.prefix) + ")";
    if (!objects) {
      findings.problem(what + ": " + objects.error().text());
      continue;
    }
    std::vector<std::string> hidden;
    for (const auto& o : *objects)
      if (auto key = s3store::KeyName(folder.prefix, o.Name); !key) hidden.push_back(quote(o.Key));
    if (hidden.empty()) {
      findings.ok(what + ": " + std::to_string(objects->size()) + " объектов, все видны");
      continue;
    }
    std::string list;
    for (size_t i = 0; i < hidden.size() && i < kShownObjects; ++i) list += (i ? ", " : "") + hidden[i];
    if (hidden.size() > kShownObjects) list += " и ещё " + std::to_string(hidden.size() - kShownObjects);
    findings.problem(what + ": объектов, которые сервис не может показать: " + std::to_string(hidden.size()) + ": " +
                     list);
  }
}

// PostgreSQL keeps its own constraints; what can be wrong is reaching it and
// the tables the service reads, which opening checks.
Result<store::Inspection> inspectPostgres(const config::Config& cfg, Findings& findings) {
  auto target = config::parsePostgresURL(cfg.DatabaseURL);
  if (!target) return fail(target.error());
  auto opened = store::Store::OpenPostgres(cfg.DatabaseURL, 1);
  if (!opened) return fail(opened.error());
  auto folders = blockOn((*opened)->ListFolders(Context()));
  if (!folders) return fail(folders.error());
  findings.ok("база данных: PostgreSQL " + target->host + ":" + target->port + "/" + target->database +
              ": доступна, таблицы в порядке");
  store::Inspection out;
  for (const auto& f : *folders) out.folders.push_back({f.Name, f.Prefix});
  return out;
}

int check(const config::Config& cfg) {
  Findings findings;
  auto inspection = cfg.DatabaseURL.empty() ? store::Inspect(cfg.DBPath) : inspectPostgres(cfg, findings);
  if (!inspection) return failed(inspection.error());
  for (const auto& p : inspection->problems) findings.problem("база данных: " + p);
  if (inspection->problems.empty() && cfg.DatabaseURL.empty())
    findings.ok("база данных: целостность и внешние ключи в порядке");

  auto client = [&]() -> Result<std::unique_ptr<s3store::Client>> {
    if (auto valid = config::ValidateS3(cfg); !valid) return fail(valid.error());
    return s3store::New(cfg);
  }();
  if (!client) {
    findings.problem("бакет: " + client.error().text());
  } else {
    auto exists = blockOn((*client)->BucketExists(Context()));
    std::string bucket = "бакет " + quote(cfg.S3Bucket);
    if (!exists)
      findings.problem(bucket + ": " + exists.error().text());
    else if (!*exists)
      findings.problem(bucket + ": не существует");
    else {
      findings.ok(bucket + ": доступен");
      checkFolders(findings, **client, inspection->folders);
    }
  }
  if (findings.count() == 0) {
    say("check: в порядке");
    return kOK;
  }
  say("check: найдено проблем: " + std::to_string(findings.count()));
  return kFailed;
}

// Moves a deployment from SQLite to PostgreSQL: everything at DB_PATH, ids
// kept, into a database that holds no user yet, all or nothing.
int copyToPostgres(const config::Config& cfg, const std::string& url) {
  if (auto s = requireDatabase(cfg.DBPath); !s) return failed(s.error());
  auto source = store::Store::Open(cfg.DBPath);
  if (!source) return failed(source.error());
  auto target = store::Store::OpenPostgres(url, 1);
  if (!target) return failed(target.error());
  Context ctx;
  auto data = blockOn((*source)->Export(ctx));
  if (!data) return failed(data.error());
  if (auto copied = blockOn((*target)->Import(ctx, *data)); !copied) return failed(copied.error());
  auto where = config::parsePostgresURL(url);
  say("copy-to-postgres: " + quote(cfg.DBPath) + " → " + where->host + ":" + where->port + "/" + where->database +
      ": пользователей " + std::to_string(data->users.size()) + ", папок " + std::to_string(data->folders.size()) +
      ", прав " + std::to_string(data->permissions.size()) + ", сессий " + std::to_string(data->sessions.size()));
  return kOK;
}

// The installed service's settings file fills in what the environment lacks,
// before ".env" does, as systemd's EnvironmentFile= comes before the
// service's own ".env". A missing default file is a build from source; any
// other file that cannot be read is said once, and the tool goes on.
void applyInstalledSettings() {
  const std::string path = config::installedEnvFile();
  const int err = config::loadDotEnv(path);
  if (err == 0 || (err == ENOENT && path == config::kInstalledEnvFile)) return;
  std::fprintf(stderr, "stowage-admin: файл настроек %s не прочитан: %s\n", quote(path).c_str(), std::strerror(err));
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  applyInstalledSettings();
  const config::Config cfg = config::Load();
  const std::string& command = args[0];
  if (command == "backup" && args.size() == 2) return backup(cfg, args[1]);
  if (command == "reset-password" && args.size() == 2) return resetPassword(cfg, args[1]);
  if (command == "check" && args.size() == 1) return check(cfg);
  if (command == "copy-to-postgres" && args.size() == 2) return copyToPostgres(cfg, args[1]);
  return usage();
}

}  // namespace stowage::admintool
