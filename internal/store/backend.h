#pragma once
// What the store's two databases share besides their statements. Private to
// the store.
#include "internal/base/metrics.h"

namespace stowage::store {

// A row names a row of another table that is not there (any more): the
// user or the folder of a permission deleted since the caller looked it up.
inline const Error ErrForeignKey = Error::make("foreign key");

// The time an operation waits for the database connection (SQLite's one, or
// a free one of PostgreSQL's pool).
metrics::Histogram& connectionWaits();

}  // namespace stowage::store
