#pragma once
// Which threads must never block. The server's I/O threads take turns
// serving every connection, so a call that blocks one (a bcrypt hash, a
// write to disk, waiting on the spot for a task to end) stalls every request
// that thread serves. Such calls check the calling thread's mark, a
// thread-local read, in every build, and stop the process with a message
// naming the call when an I/O thread reaches them: a fault found at once in
// any test, never a silent stall in service.
namespace stowage {

// Marks the calling thread as an I/O thread for the rest of its life.
void markIoThread();

[[nodiscard]] bool onIoThread();

// Aborts with "stowage: <what> must not run on an I/O thread" on one.
void forbidOnIoThread(const char* what);

}  // namespace stowage
