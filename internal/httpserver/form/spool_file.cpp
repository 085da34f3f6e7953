#include "internal/httpserver/form/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/metrics.h"
#include "internal/base/thread_role.h"
#include "internal/base/work_pool.h"

namespace stowage::http {

namespace {
metrics::Plain<metrics::Counter> spooledBytes("stowage_upload_spooled_bytes_total",
                                               "Bytes of upload forms written to spool files.");

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

constexpr const char* kClose = "SpoolFile close";

// The error of a failed call on the spool file, of its kind by errno.
Error spoolError(std::string_view what, int err) {
  std::string text = "multipart: spool file: " + std::string(what) + std::strerror(err);
  return Error::ofKind(err == ENOSPC || err == EDQUOT ? ErrSpoolFull : ErrSpoolFailed, std::move(text));
}

void closeAll(const std::vector<int>& fds) {
  if (!fds.empty()) forbidOnIoThread(kClose);
  for (int fd : fds) ::close(fd);
}
}  // namespace

SpoolFile::~SpoolFile() {
  if (fd < 0) return;
  forbidOnIoThread(kClose);
  if (pool_)
    pool_->give({fd, std::move(dir_), std::max(size_, end), {}});
  else
    ::close(fd);
}

Result<std::shared_ptr<SpoolFile>> SpoolFile::create(const std::shared_ptr<SpoolPool>& pool, WorkPool* closer) {
  std::shared_ptr<SpoolFile> s(new SpoolFile, [closer](SpoolFile* file) {
    if (closer)
      closer->post([file] { delete file; });
    else
      delete file;
  });
  s->dir_ = temporaryDirectory();
  s->pool_ = pool;
  if (pool) {
    SpoolPool::Kept kept = pool->take(s->dir_);
    if (kept.fd >= 0) {
      // Appends go to the file position: back to the start.
      if (::lseek(kept.fd, 0, SEEK_SET) == 0) {
        s->fd = kept.fd;
        s->size_ = kept.size;
        return s;
      }
      closeAll({kept.fd});
    }
  }
  std::string path = s->dir_ + "stowage-form-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(spoolError("", errno));
  // Nothing but this descriptor refers to the file from here on.
  ::unlink(path.c_str());
  // mkostemp already creates the file with mode 0600; make sure whatever
  // the C library.
  ::fchmod(fd, 0600);
  s->fd = fd;
  return s;
}

Status SpoolFile::writeAll(const char* p, size_t n) {
  spooledBytes.add(n);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(spoolError("write: ", errno));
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

// ---------------------------------------------------------------------------
// SpoolPool. Files are closed outside the lock: closing one drops its pages,
// which takes a while for a large file.

SpoolPool::~SpoolPool() {
  std::vector<int> fds;
  for (const Kept& k : kept_) fds.push_back(k.fd);
  closeAll(fds);
}

size_t SpoolPool::kept() {
  std::lock_guard lk(mu_);
  return kept_.size();
}

std::vector<int> SpoolPool::expired(Clock::time_point now) {
  std::vector<int> fds;
  std::erase_if(kept_, [&](const Kept& k) {
    if (now - k.since < idle_) return false;
    fds.push_back(k.fd);
    keptBytes_ -= k.size;
    return true;
  });
  return fds;
}

SpoolPool::Kept SpoolPool::take(const std::string& dir) {
  std::vector<int> stale;
  Kept found{-1, {}, 0, {}};
  {
    std::lock_guard lk(mu_);
    stale = expired(Clock::now());
    // The largest file of the directory: the one most likely to hold the
    // next form without new pages.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->dir == dir && (best == kept_.end() || it->size > best->size)) best = it;
    if (best != kept_.end()) {
      found = std::move(*best);
      keptBytes_ -= found.size;
      kept_.erase(best);
    }
  }
  closeAll(stale);
  return found;
}

void SpoolPool::give(Kept file) {
  std::vector<int> stale;
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    stale = expired(now);
    if (kept_.size() < files_ && keptBytes_ + file.size <= bytes_) {
      file.since = now;
      keptBytes_ += file.size;
      kept_.push_back(file);
      file.fd = -1;
    }
  }
  if (file.fd >= 0) stale.push_back(file.fd);
  closeAll(stale);
}

}  // namespace stowage::http
