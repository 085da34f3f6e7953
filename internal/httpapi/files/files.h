#pragma once
// Folders and their files for signed-in users: which folders a user sees and
// at what level, the file listings, and the transfers (uploads through the
// server or to a presigned address, downloads by redirect to a presigned
// address, deletions).
#include "internal/httpserver/http.h"
#include "internal/s3store/s3store.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// Every route but the folder list acts in the folder of the route's {id}, at
// the level its user holds there (administrators at the full level).
class FileRoutes {
 public:
  FileRoutes(store::Store& st, s3store::Client& objects) : st_(st), objects_(objects) {}

  Task<void> listFolders(http::ResponseWriter& w, http::Request& r) const;
  Task<void> listFiles(http::ResponseWriter& w, http::Request& r) const;
  Task<void> uploadURL(http::ResponseWriter& w, http::Request& r) const;
  // Reads the form within the route's options: body limit, form memory and
  // the pool its spool file is written on.
  Task<void> upload(http::ResponseWriter& w, http::Request& r) const;
  Task<void> download(http::ResponseWriter& w, http::Request& r) const;
  Task<void> deleteFile(http::ResponseWriter& w, http::Request& r) const;

 private:
  // A folder a user may act in, and the level they act at.
  struct FolderLevel {
    store::Folder folder;
    int level = 0;
  };
  Task<Result<FolderLevel>> access(const Context& ctx, const store::User& user, int64_t folderID) const;
  // The folder of the route's {id} when the signed-in user acts there at
  // `required` or above; otherwise the refusal has been answered.
  Task<std::optional<FolderLevel>> folderAccess(http::ResponseWriter& w, http::Request& r, int required) const;

  store::Store& st_;
  s3store::Client& objects_;
};

}  // namespace stowage::httpapi
