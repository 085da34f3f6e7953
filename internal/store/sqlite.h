#pragma once
// What the store's source files share about SQLite itself.
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct sqlite3;

namespace stowage::store {

// The connection's last error: SQLite's message, of the kind ErrUnique for a
// repeated unique value and ErrBusy for a lock held past the busy timeout.
Error sqliteError(sqlite3* db);

// The SQLite URI filename for a path: "file:" and the path with the
// characters that would end or escape the path part ("?", "#", "%")
// percent-encoded.
std::string uriFilename(std::string_view path);

}  // namespace stowage::store
