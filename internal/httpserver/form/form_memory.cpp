/*
 * Reserves bytes under a shared limit without locking.
 */
#include "internal/httpserver/form/form_memory.h"

namespace stowage::http {

bool FormMemory::take(int64_t n) {
  int64_t now = held_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads now, so each retry checks the limit again.
    if (n > limit_ - now) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace stowage::http
