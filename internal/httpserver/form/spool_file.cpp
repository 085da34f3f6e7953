#include "internal/httpserver/form/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/metrics.h"

namespace stowage::http {

namespace {
metrics::Plain<metrics::Counter> spooledBytes("stowage_upload_spooled_bytes_total",
                                               "Bytes of upload forms written to spool files.");
}  // namespace

SpoolFile::~SpoolFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<SpoolFile>> SpoolFile::create() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "stowage-form-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail("multipart: spool file: " + std::string(std::strerror(errno)));
  // Nothing but this descriptor refers to the file from here on.
  ::unlink(path.c_str());
  // mkostemp already creates the file with mode 0600; make sure whatever
  // the C library.
  ::fchmod(fd, 0600);
  auto s = std::make_shared<SpoolFile>();
  s->fd = fd;
  return s;
}

Status SpoolFile::writeAll(const char* p, size_t n) {
  spooledBytes.add(n);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("multipart: spool file: write: " + std::string(std::strerror(errno)));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status SpoolFile::flush() {
  if (gathered.size() == 0) return {};
  Status s = writeAll(gathered.view().data(), gathered.size());
  gathered.clear();
  return s;
}

Status SpoolFile::append(const char* p, size_t n) {
  end += static_cast<int64_t>(n);
  if (n < kGather / 4) {
    if (gathered.size() + n > kGather) {
      if (Status s = flush(); !s) return s;
    }
    gathered.append(p, n);
    return {};
  }
  if (Status s = flush(); !s) return s;
  return writeAll(p, n);
}

}  // namespace stowage::http
