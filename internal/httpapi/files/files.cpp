// Who may do what in a folder, the folder and file listings, and the file
// transfers: uploads through the server or with a presigned address,
// downloads by redirect to a presigned address, deletions.
#include "internal/httpapi/files/files.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/metrics.h"
#include "internal/base/text.h"
#include "internal/base/work_pool.h"
#include "internal/httpapi/routing/query.h"
#include "internal/httpapi/routing/respond.h"
#include "internal/httpapi/routing/router.h"
#include "internal/httpapi/session/session.h"
#include "internal/httpserver/form/multipart.h"
#include "internal/httpserver/form/spool_file.h"

namespace stowage::httpapi {

namespace {

const Error ErrForbidden = Error::make("no access");
const Error ErrBadName = Error::make("bad file name");
const Error ErrUnreadableForm = Error::make("unreadable form");
const Error ErrNoFileField = Error::make("no file field");
const Error ErrNoSuchFile = Error::make("no such file");
// A job of the form that the file pool dropped: the request was cancelled
// while the job waited for the pool's thread.
const Error ErrFormJobDropped = Error::make("form: the file pool dropped the job");

// Everything the folder and file routes refuse.
const RefusalTable kRefusals({
    {ErrBadID, 400, kBadID},
    {store::ErrNotFound, 404, "папка не найдена"},
    {ErrForbidden, 403, "недостаточно прав"},
    {ErrUnreadableBody, 400, kBadRequest},
    {ErrBadName, 400, "недопустимое имя файла"},
    {ErrUnreadableForm, 400, "не удалось прочитать файл"},
    {ErrNoFileField, 400, "нужно поле file"},
    {ErrNoSuchFile, 404, "файл не найден"},
});

constexpr auto kPresignValidity = std::chrono::minutes(15);
// What all uploads arriving at once may keep in memory between them: beyond
// it their files go to spool files, so a crowd of uploads costs disk space,
// not memory.
constexpr int64_t kUploadsMemory = int64_t{256} << 20;

const std::shared_ptr<http::FormMemory>& uploadsMemory() {
  static const auto shared = std::make_shared<http::FormMemory>(kUploadsMemory);
  return shared;
}

// The spool files that uploads leave behind, kept for the next ones (at most
// 8 files and 1 GiB together, for 20 s): writing a file over pages the
// kernel already holds is several times cheaper than into fresh ones.
const std::shared_ptr<http::SpoolPool>& uploadSpools() {
  static const auto pool = std::make_shared<http::SpoolPool>(8, int64_t{1} << 30, std::chrono::seconds(20));
  return pool;
}

metrics::Single formMemory("stowage_form_memory_bytes", "Memory held by upload forms being read.", "gauge",
                           [] { return static_cast<double>(uploadsMemory()->held()); });
metrics::Plain<metrics::Counter> uploadedBytes("stowage_upload_bytes_total",
                                               "Bytes of files stored through the server's upload.");

struct folderItemDTO {
  int64_t ID;
  std::string Name;
  int Level;
};

void toJSON(JsonWriter& w, const folderItemDTO& f) {
  w.beginObject().key("id").value(f.ID).key("name").value(f.Name).key("level").value(f.Level).endObject();
}

struct fileDTO {
  std::string Name;
  int64_t Size;
  Time LastModified;
};

void toJSON(JsonWriter& w, const fileDTO& f) {
  w.beginObject().key("name").value(f.Name).key("size").value(f.Size).key("lastModified").value(f.LastModified);
  w.endObject();
}

// Stores the upload's file while the rest of the form still arrives. Once
// the form's file (the first file part of field "file") goes to the spool
// file and has a name that makes a valid key, it is sent on as it grows: as
// one PUT when the body's declared length tells the file's size (the file is
// the form's last part, as browsers and common clients send it), as a
// multipart upload once a part's worth has arrived otherwise, or when the
// form turns out shaped differently or the PUT fails. The handler's checks
// and answers stay as they are: it completes the transfer only after the
// whole form was read and checked, and abandons it on every other path;
// nothing is visible in the bucket before.
class EarlyUpload {
 public:
  EarlyUpload(s3store::Client& objects, std::string_view prefix, int64_t maxSize)
      : objects_(objects), prefix_(prefix), maxSize_(maxSize) {}

  // After each piece of the body has gone to the form reader; bodyLength is
  // the declared length of the body, 0 when it was not declared.
  Task<void> advance(const Context& ctx, const http::FormReader& reader, int64_t bodyLength) {
    auto spooling = reader.spooling();
    if (!spooling) co_return;
    if (phase_ == Phase::Looking) choose(reader, *spooling, bodyLength);
    if (phase_ != Phase::Sending || reader.received().files.size() != index_) co_return;
    const int64_t stored = spooling->stored;
    // Neither way begins before a part's worth has come: a sender that
    // trickles holds no connection to the store.
    if (!put_ && !upload_ && sizeIfLast_ >= s3store::kMinPartSize && stored >= s3store::kMinPartSize) {
      auto put = s3store::GrowingPut::begin(objects_, ctx, key_, contentType_, s3store::Body::file(fd_, offset_),
                                            sizeIfLast_, file_);
      sizeIfLast_ = 0;  // tried once
      if (put) put_ = std::move(*put);
    }
    if (put_) {
      if (stored <= put_->size() && !put_->failed()) {
        put_->grow(stored);
        co_return;
      }
      put_.reset();
    }
    if (!upload_ && stored >= s3store::kMinPartSize) {
      auto begun = co_await s3store::Upload::begin(objects_, ctx, key_, contentType_,
                                                   s3store::Body::file(fd_, offset_), maxSize_, file_);
      // Without it the file is stored after the form, as for a small one.
      if (!begun) {
        phase_ = Phase::Done;
        co_return;
      }
      upload_ = std::move(*begun);
    }
    if (upload_) upload_->grow(stored);
  }

  // Completes what was begun for the form's file `file`: nothing when
  // nothing was begun for it or it cannot be completed, and the caller
  // stores the file itself (its bytes are all in the spool file).
  Task<std::optional<Status>> finish(const http::Form& form, const http::FilePart* file) {
    const bool ours = phase_ == Phase::Sending && index_ < form.files.size() && &form.files[index_] == file;
    if (!ours) {
      co_await abort();
      co_return std::nullopt;
    }
    if (put_ && put_->size() == file->size()) {
      Status put = co_await put_->finish();
      if (put) co_return put;
    }
    if (put_) co_await put_->abort();
    if (upload_) co_return co_await upload_->finish(file->size());
    co_return std::nullopt;
  }

  Task<void> abort() {
    if (put_) co_await put_->abort();
    if (upload_) co_await upload_->abort();
  }

 private:
  enum class Phase { Looking, Sending, Done };

  // Decides at the first spooled bytes of a part of field "file".
  void choose(const http::FormReader& reader, const http::FormReader::SpoolingPart& spooling, int64_t bodyLength) {
    const http::FilePart& part = spooling.part;
    if (part.fieldName() != "file") return;
    phase_ = Phase::Done;
    if (reader.received().file("file")) return;  // an earlier part is the form's file
    auto key = s3store::KeyName(prefix_, part.fileName());
    if (!key) return;
    // The transfer holds the spool file as long as it reads it, whatever
    // becomes of the form.
    file_ = part.keepFile();
    fd_ = part.fd();
    key_ = std::move(*key);
    contentType_ = part.contentType();
    offset_ = part.offset();
    index_ = reader.received().files.size();
    phase_ = Phase::Sending;
    sizeIfLast_ = bodyLength - spooling.start - reader.closingLength();
    if (bodyLength <= 0 || sizeIfLast_ > maxSize_) sizeIfLast_ = 0;
  }

  s3store::Client& objects_;
  std::string_view prefix_;
  const int64_t maxSize_;
  Phase phase_ = Phase::Looking;
  size_t index_ = 0;  // the file's place among the form's files
  std::string key_, contentType_;
  std::shared_ptr<const void> file_;  // keeps fd_ open
  int fd_ = -1;
  int64_t offset_ = 0;  // of the file in the spool file
  int64_t sizeIfLast_ = 0;  // the file's size if it is the form's last part; 0: unknown
  std::unique_ptr<s3store::GrowingPut> put_;
  std::unique_ptr<s3store::Upload> upload_;
};

// Runs a job of the form on the file pool; one the pool dropped for the
// request's cancelled context fails with an error of kind ErrFormJobDropped.
template <class F>
Task<Status> onFilePool(WorkPool& pool, const Context& ctx, F job) {
  bool ran = false;
  Status done = co_await pool.run(ctx, [&]() -> Status {
    ran = true;
    return job();
  });
  if (!done && !ran) co_return fail(Error::ofKind(ErrFormJobDropped, done.error().text()));
  co_return done;
}

// The fault of the server, if any, that kept a form from being read.
std::optional<ServerFault> serverFaultOf(const Error& formError) {
  static const std::pair<const Error&, ServerFault> kFaults[] = {
      {http::ErrSpoolFull, ServerFault::SpoolFull},
      {http::ErrSpoolFailed, ServerFault::SpoolFailed},
      {ErrFormJobDropped, ServerFault::PoolCancelled},
      {http::ErrBodyTimeout, ServerFault::BodyTimeout},
  };
  for (const auto& [kind, fault] : kFaults)
    if (formError.is(kind)) return fault;
  return std::nullopt;
}

// Reads the whole multipart form of the request within the route's options,
// and lets `early` pass the file on while it arrives.
Task<Result<http::Form>> readForm(http::Request& r, const RouteOptions& options, EarlyUpload& early) {
  const int64_t maxBody = options.bodyLimit;
  int64_t maxMemory = options.formMemory;
  // A body declared larger than the memory budget has its file written to
  // the spool file from the first byte, as the file would be once past the
  // budget anyway: its parts then go to the store from the start, and the
  // first 64 MiB are not gathered in memory only to be written out at once.
  int64_t declared = 0;
  if (auto length = r.headers.get("Content-Length"); !length || !parseInt64(*length, declared)) declared = 0;
  if (declared > maxMemory) maxMemory = 0;
  // The spool file is closed on the file pool too, wherever it is let go
  // (the handler's I/O thread, the object store's transfer thread).
  auto reader = http::FormReader::start(r.headers.get("Content-Type").value_or(""), maxMemory, uploadsMemory(),
                                        uploadSpools(), options.diskPool);
  if (!reader) co_return fail(reader.error());
  // The body gathers in a buffer that goes to the reader whenever it is
  // full. The buffer starts small and doubles each time it fills, so a slow
  // client costs little memory and a fast one few hand-overs to the file
  // pool (feeding may write to the spool file: never on an I/O thread).
  constexpr size_t kSmallest = 8 << 10, kLargest = 1 << 20;
  std::vector<char> buf(kSmallest);
  size_t filled = 0;
  int64_t total = 0;
  for (bool ended = false; !ended;) {
    auto got = co_await r.body->read(std::span<char>(buf.data() + filled, buf.size() - filled));
    if (!got) co_return fail(got.error());
    ended = *got == 0;
    filled += *got;
    total += static_cast<int64_t>(*got);
    if (total > maxBody) co_return fail("form: the body is larger than " + std::to_string(maxBody) + " bytes");
    if (filled < buf.size() && !ended) continue;
    std::string_view chunk(buf.data(), filled);
    if (auto fed = co_await onFilePool(*options.diskPool, r.ctx, [&] { return reader->feed(chunk); }); !fed)
      co_return fail(fed.error());
    co_await early.advance(r.ctx, *reader, declared);
    filled = 0;
    if (!ended && buf.size() < kLargest) buf.resize(buf.size() * 2);
  }
  // Finishing flushes the spool file too. (The form itself cannot travel
  // back through the pool's hand-over, which copies results.)
  std::optional<http::Form> form;
  auto finished = co_await onFilePool(*options.diskPool, r.ctx, [&]() -> Status {
    auto read = reader->finish();
    if (!read) return fail(read.error());
    form.emplace(std::move(*read));
    return {};
  });
  if (!finished) co_return fail(finished.error());
  co_return std::move(*form);
}

}  // namespace

Task<Result<FileRoutes::FolderLevel>> FileRoutes::access(const Context& ctx, const store::User& user,
                                                         int64_t folderID) const {
  auto folder = co_await st_.GetFolder(ctx, folderID);
  if (!folder) co_return fail(folder.error());
  if (user.Role == "admin") co_return FolderLevel{std::move(*folder), store::LevelFull};
  auto permission = co_await st_.GetPermission(ctx, folderID, user.ID);
  if (!permission) co_return fail(permission.error());
  if (!permission->found) co_return fail(ErrForbidden);
  co_return FolderLevel{std::move(*folder), permission->level};
}

Task<std::optional<FileRoutes::FolderLevel>> FileRoutes::folderAccess(http::ResponseWriter& w, http::Request& r,
                                                                       int required) const {
  auto id = pathID(r);
  if (!id) {
    kRefusals.refuse(w, r, ErrBadID);
    co_return std::nullopt;
  }
  auto user = UserFrom(r);
  auto granted = co_await access(r.ctx, *user, *id);
  if (!granted) {
    kRefusals.answer(w, r, granted.error(), "доступ к папке");
    co_return std::nullopt;
  }
  if (granted->level < required) {
    kRefusals.refuse(w, r, ErrForbidden);
    co_return std::nullopt;
  }
  co_return std::move(*granted);
}

Task<void> FileRoutes::listFolders(http::ResponseWriter& w, http::Request& r) const {
  auto user = UserFrom(r);
  std::vector<folderItemDTO> items;
  if (user->Role == "admin") {
    auto folders = co_await st_.ListFolders(r.ctx);
    if (!folders) co_return answerFailure(w, r, folders.error(), "список папок");
    for (auto& f : *folders) items.push_back(folderItemDTO{f.ID, std::move(f.Name), store::LevelFull});
  } else {
    auto folders = co_await st_.ListFoldersForUser(r.ctx, user->ID);
    if (!folders) co_return answerFailure(w, r, folders.error(), "список папок пользователя");
    for (auto& f : *folders) items.push_back(folderItemDTO{f.ID, std::move(f.Name), f.Level});
  }
  writeJSON(w, 200, items);
}

Task<void> FileRoutes::listFiles(http::ResponseWriter& w, http::Request& r) const {
  auto granted = co_await folderAccess(w, r, store::LevelView);
  if (!granted) co_return;
  auto objects = co_await objects_.List(r.ctx, granted->folder.Prefix);
  if (!objects) co_return answerFailure(w, r, objects.error(), "листинг файлов");
  std::vector<fileDTO> files;
  files.reserve(objects->size());
  for (auto& o : *objects) files.push_back(fileDTO{std::move(o.Name), o.Size, o.LastModified});
  writeJSON(w, 200, files);
}

Task<void> FileRoutes::uploadURL(http::ResponseWriter& w, http::Request& r) const {
  auto granted = co_await folderAccess(w, r, store::LevelUpload);
  if (!granted) co_return;
  std::string name;
  std::vector<JSONField> fields{{"name", &name}};
  if (!co_await readJSON(r, fields)) co_return kRefusals.refuse(w, r, ErrUnreadableBody);
  auto key = s3store::KeyName(granted->folder.Prefix, name);
  if (!key) co_return kRefusals.refuse(w, r, ErrBadName);
  auto url = objects_.PresignPut(r.ctx, *key, kPresignValidity);
  if (!url) co_return answerFailure(w, r, url.error(), "presign put");
  writeJSON(w, 200, std::map<std::string, std::string>{{"name", name}, {"url", *url}});
}

Task<void> FileRoutes::upload(http::ResponseWriter& w, http::Request& r) const {
  const RouteOptions& options = routeOptions(r);
  if (options.bodyLimit <= 0 || !options.diskPool)
    co_return answerFailure(w, r, Error::make("the route declares no form limits"), "загрузка файла");
  auto granted = co_await folderAccess(w, r, store::LevelUpload);
  if (!granted) co_return;
  EarlyUpload early(objects_, granted->folder.Prefix, options.bodyLimit);
  // The form's spool file, if any, goes with `form` on every path.
  auto form = co_await readForm(r, options, early);
  if (!form) {
    co_await early.abort();
    if (auto fault = serverFaultOf(form.error())) noteServerFault(r, *fault);
    co_return kRefusals.refuse(w, r, ErrUnreadableForm);
  }
  const http::FilePart* file = form->file("file");
  if (!file) {
    co_await early.abort();
    co_return kRefusals.refuse(w, r, ErrNoFileField);
  }
  auto key = s3store::KeyName(granted->folder.Prefix, file->fileName());
  if (!key) {
    co_await early.abort();
    co_return kRefusals.refuse(w, r, ErrBadName);
  }
  std::optional<Status> put = co_await early.finish(*form, file);
  if (!put) {
    auto body =
        file->inMemory() ? s3store::Body::memory(file->memory()) : s3store::Body::file(file->fd(), file->offset());
    put = co_await objects_.Put(r.ctx, *key, body, file->size(), std::string(file->contentType()));
  }
  if (!*put) co_return answerFailure(w, r, put->error(), "загрузка файла");
  uploadedBytes.add(static_cast<uint64_t>(file->size()));
  writeJSON(w, 201, fileDTO{file->fileName(), file->size(), Time::now()});
}

Task<void> FileRoutes::download(http::ResponseWriter& w, http::Request& r) const {
  auto granted = co_await folderAccess(w, r, store::LevelView);
  if (!granted) co_return;
  std::string name = queryValue(r.rawQuery, "name");
  auto key = s3store::KeyName(granted->folder.Prefix, name);
  if (!key) co_return kRefusals.refuse(w, r, ErrBadName);
  auto exists = co_await objects_.Exists(r.ctx, *key);
  if (!exists) co_return answerFailure(w, r, exists.error(), "stat файла");
  if (!*exists) co_return kRefusals.refuse(w, r, ErrNoSuchFile);
  auto url = objects_.PresignGet(r.ctx, *key, name, kPresignValidity);
  if (!url) co_return answerFailure(w, r, url.error(), "presign get");
  http::redirect(w, r, *url, 302);
}

Task<void> FileRoutes::deleteFile(http::ResponseWriter& w, http::Request& r) const {
  auto granted = co_await folderAccess(w, r, store::LevelFull);
  if (!granted) co_return;
  std::string name = queryValue(r.rawQuery, "name");
  auto key = s3store::KeyName(granted->folder.Prefix, name);
  if (!key) co_return kRefusals.refuse(w, r, ErrBadName);
  if (auto deleted = co_await objects_.Delete(r.ctx, *key); !deleted)
    co_return answerFailure(w, r, deleted.error(), "удаление файла");
  w.writeHeader(204);
}

}  // namespace stowage::httpapi
