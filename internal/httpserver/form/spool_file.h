#pragma once
// The spool file of one form: an unlinked temporary file that its spilled
// file parts share, each as a range of it. Small pieces of content are
// gathered before they are written, so that a body fed in tiny chunks costs
// few system calls; large pieces go to the file directly.
//
// It is made with mkostemp (mode 0600, close-on-exec) in $TMPDIR, or /tmp,
// and unlinked at once: only the descriptor keeps it, so it disappears when
// the last holder lets go and when the process dies.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/httpserver/form/byte_buffer.h"

namespace stowage::http {

struct SpoolFile {
  static constexpr size_t kGather = 64 << 10;

  int fd = -1;
  int64_t end = 0;  // bytes appended so far, gathered ones included
  ByteBuffer gathered;

  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  static Result<std::shared_ptr<SpoolFile>> create();
  // Adds bytes at `end`; they may wait in `gathered` until the next flush.
  Status append(const char* p, size_t n);
  // Writes what is gathered.
  Status flush();

 private:
  Status writeAll(const char* p, size_t n);
};

}  // namespace stowage::http
