/*
 * Each thread carries its own mark, false until markIoThread sets it; forbidOnIoThread returns at
 * once without it and otherwise prints and aborts.
 */
#include "internal/base/thread_role.h"

#include <cstdio>
#include <cstdlib>

namespace stowage {

namespace {

thread_local bool ioThread = false;

}  // namespace

void markIoThread() { ioThread = true; }

bool onIoThread() { return ioThread; }

void forbidOnIoThread(const char* what) {
  if (!ioThread) return;
  std::fprintf(stderr, "stowage: %s must not run on an I/O thread\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace stowage
