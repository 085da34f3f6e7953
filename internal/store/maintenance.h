#pragma once
// Care of the database file from outside the service: a consistent copy
// while the service runs, and a look at its soundness. Both open the file
// read-only and never create it.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace stowage::store {

// Returned, wrapped, when the database file does not exist.
inline const Error ErrNoDatabase = Error::make("database file not found");
// Returned, wrapped, when the backup's target already exists.
inline const Error ErrTargetExists = Error::make("target exists");

struct BackupReport {
  int64_t pages = 0;
  int64_t bytes = 0;
};

// Copies the database at `source` into the new file `target` (mode 0600: it
// holds password hashes) through SQLite's online backup, in one read
// transaction, so the copy is the database as of one moment even while the
// service writes; then runs PRAGMA integrity_check on the copy. Refuses an
// existing target; removes a partial copy on failure.
Result<BackupReport> Backup(const std::string& source, const std::string& target);

struct FolderPrefix {
  std::string name;
  std::string prefix;
};

struct Inspection {
  std::vector<std::string> problems;  // integrity_check and foreign_key_check findings
  std::vector<FolderPrefix> folders;  // read when the file is sound enough to list them
};

// Runs PRAGMA integrity_check and PRAGMA foreign_key_check on the database at
// `path` and lists its folders.
Result<Inspection> Inspect(const std::string& path);

}  // namespace stowage::store
