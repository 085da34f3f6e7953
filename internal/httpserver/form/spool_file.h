#pragma once
// The spool file of one form: an unlinked temporary file that its spilled
// file parts share, each as a range of it. Small pieces of content are
// gathered before they are written, so that a body fed in tiny chunks costs
// few system calls; large pieces go to the file directly.
//
// It is made with mkostemp (mode 0600, close-on-exec) in $TMPDIR, or /tmp,
// and unlinked at once: only the descriptor keeps it, so it disappears when
// the last holder lets go and when the process dies.
//
// With a SpoolPool, a file that no form needs any more is kept for the next
// form instead: writing over pages the kernel already holds costs a fraction
// of filling fresh ones (on this project's virtual machines a GiB took
// 0.1 s against 0.2 to 1.8 s). A reused file may hold older bytes past its
// new end; every reader keeps to the range of its own part.
//
// Closing a file drops its pages, which takes a while for a large one, and
// so does giving it to the pool (which may close others): never on an I/O
// thread (thread_role.h). Made with a closing pool, a file is let go on that
// pool's thread wherever its last holder drops it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/form/byte_buffer.h"

namespace stowage {
class WorkPool;
}

namespace stowage::http {

class SpoolPool;

// The kinds of a spool file's failures, for the server's own faults that keep
// a form from being read: its disk (or the user's quota) is full, or making,
// writing or readying the file failed otherwise.
inline const Error ErrSpoolFull = Error::make("spool file: no space");
inline const Error ErrSpoolFailed = Error::make("spool file: failed");

struct SpoolFile {
  static constexpr size_t kGather = 64 << 10;

  int fd = -1;
  int64_t end = 0;  // bytes appended so far, gathered ones included
  ByteBuffer gathered;

  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  // Closes the file, or gives it to its pool.
  ~SpoolFile();

  // A file of the pool when it has one for the temporary directory, else a
  // new one; `pool` may be null. With `closer`, the last holder's release
  // hands the file to that pool's thread, which closes it or gives it to
  // `pool`; without, whoever lets go last does that.
  static Result<std::shared_ptr<SpoolFile>> create(const std::shared_ptr<SpoolPool>& pool = nullptr,
                                                   WorkPool* closer = nullptr);
  // Adds bytes at `end`; they may wait in `gathered` until the next flush.
  Status append(const char* p, size_t n);
  // Writes what is gathered.
  Status flush();

 private:
  Status writeAll(const char* p, size_t n);

  std::shared_ptr<SpoolPool> pool_;
  std::string dir_;   // where it was made
  int64_t size_ = 0;  // the file's size when it was taken from the pool
};

// Spool files kept between forms: at most `files` of them and `bytes`
// together, each for at most `idle` (past that it is closed at the pool's
// next use, before the kernel would write its pages to disk).
class SpoolPool {
 public:
  SpoolPool(size_t files, int64_t bytes, std::chrono::seconds idle) : files_(files), bytes_(bytes), idle_(idle) {}
  ~SpoolPool();
  SpoolPool(const SpoolPool&) = delete;
  SpoolPool& operator=(const SpoolPool&) = delete;

  // Files kept now.
  size_t kept();

 private:
  friend struct SpoolFile;
  using Clock = std::chrono::steady_clock;
  struct Kept {
    int fd;
    std::string dir;
    int64_t size;
    Clock::time_point since;
  };

  // A kept file made in `dir`, with its size; fd -1 when there is none.
  Kept take(const std::string& dir);
  // Keeps the file, or closes it when the pool is full or it is too large.
  void give(Kept file);
  // Takes the files idle for too long out of the pool (under the lock).
  std::vector<int> expired(Clock::time_point now);

  const size_t files_;
  const int64_t bytes_;
  const std::chrono::seconds idle_;
  std::mutex mu_;
  std::vector<Kept> kept_;
  int64_t keptBytes_ = 0;
};

}  // namespace stowage::http
