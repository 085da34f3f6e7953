#pragma once
// Names the calling thread for top, ps and debuggers (at most 15 bytes).
#include <pthread.h>

namespace stowage {

inline void nameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace stowage
