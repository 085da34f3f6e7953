#pragma once
// What the store's two databases share besides their statements. Private to
// the store.
#include "internal/base/metrics.h"

namespace stowage::store {

// The time an operation waits for the database connection (SQLite's one, or
// a free one of PostgreSQL's pool).
metrics::Histogram& connectionWaits();

}  // namespace stowage::store
