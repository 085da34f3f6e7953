#pragma once
// A pause for coroutines that holds no thread: the caller is suspended and
// its executor resumes it when the time is up, or as soon as its context is
// cancelled (a client that leaves during the pause costs nothing more).
#include <chrono>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace stowage {

// True when the whole pause passed, false when ctx was cancelled first. Must
// be awaited on an executor (an I/O thread, blockOn).
Task<bool> sleepFor(const Context& ctx, std::chrono::nanoseconds delay);

}  // namespace stowage
