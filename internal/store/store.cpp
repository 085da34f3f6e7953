#include "internal/store/store.h"

#include "internal/store/backend.h"

namespace stowage::store {

metrics::Histogram& connectionWaits() {
  static metrics::PlainHistogram waits("stowage_db_queue_wait_seconds",
                                       "Time a database operation waits for the connection.");
  return waits;
}

Result<std::unique_ptr<Store>> Store::OpenConfigured(const std::string& url, const std::string& path,
                                                     int connections) {
  if (!url.empty()) return OpenPostgres(url, connections);
  return Open(path);
}

}  // namespace stowage::store
