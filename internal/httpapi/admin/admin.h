#pragma once
// Administration: accounts, folders and the levels users hold on folders;
// and how a new folder gets its key prefix: the readable part made from its
// name, a random suffix, and a retry while the prefix is taken.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/httpserver/http.h"
#include "internal/s3store/s3store.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// Every route is for administrators only (RequireAdmin).
class AdminRoutes {
 public:
  AdminRoutes(store::Store& st, s3store::Client& objects) : st_(st), objects_(objects) {}

  Task<void> listUsers(http::ResponseWriter& w, http::Request& r) const;
  Task<void> createUser(http::ResponseWriter& w, http::Request& r) const;
  Task<void> deleteUser(http::ResponseWriter& w, http::Request& r) const;
  Task<void> listFolders(http::ResponseWriter& w, http::Request& r) const;
  Task<void> createFolder(http::ResponseWriter& w, http::Request& r) const;
  // Only an empty folder: its objects are listed first.
  Task<void> deleteFolder(http::ResponseWriter& w, http::Request& r) const;
  Task<void> folderPermissions(http::ResponseWriter& w, http::Request& r) const;
  Task<void> setPermission(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The folder of the route's {id}; otherwise the refusal has been answered.
  Task<std::optional<store::Folder>> folderOfRoute(http::ResponseWriter& w, http::Request& r) const;

  store::Store& st_;
  s3store::Client& objects_;
};

// The name lower-cased by Unicode's simple case mapping, with every run of
// characters other than ASCII letters and digits (invalid bytes included)
// turned into one "-", and no "-" at either end; "folder" when nothing is
// left.
std::string slugify(std::string_view name);

// n random bytes as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

// Draws the suffix of one prefix; randomHex(3) in service.
using SuffixSource = std::function<Result<std::string>()>;

inline constexpr int kPrefixAttempts = 5;

// Creates the folder under the prefix slug + "-" + suffix(), drawing a new
// suffix while the prefix is taken, at most kPrefixAttempts times, and
// answers: 201 with the folder; 409 when every prefix drawn was taken; 500
// when the suffix source or the store fails otherwise.
Task<void> createFolderUnderFreshPrefix(http::ResponseWriter& w, http::Request& r, store::Store& st, std::string name,
                                        std::string slug, SuffixSource suffix);

}  // namespace stowage::httpapi
