// The multipart form reader. Input: one byte choosing how the body is cut
// into chunks, one choosing the in-memory budget of file content and the
// limit of the memory shared with other forms (small ones send file parts to
// the spool file), the Content-Type value up to a line feed, then the body.
//
// Invariants: the form holds no more bytes than the body had; every file
// part reads back exactly its size; what the reader reports of a part while
// it spools (for content passed on before the form is complete) is in the
// file and is the start of the part's final content; the shared memory holds
// exactly what the form keeps in memory, never more than its limit; nothing
// of the form remains afterwards, neither a spool file in the temporary
// directory, nor an open descriptor, nor shared memory taken.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "internal/httpserver/form/multipart.h"

namespace {

using stowage::fuzz::require;
namespace http = stowage::http;

constexpr int64_t kBudgets[] = {0, 1, 100, 64 << 10};
constexpr int64_t kSharedLimits[] = {INT64_MAX, 0, 50, 1000};

// A private temporary directory for the spool files, so that one left
// behind shows; removed when the process ends.
const char* spoolDir() {
  static char path[] = "/tmp/stowage-fuzz-XXXXXX";
  static const bool made = [] {
    require(::mkdtemp(path) != nullptr, "mkdtemp");
    ::setenv("TMPDIR", path, 1);
    std::atexit([] { ::rmdir(path); });
    return true;
  }();
  (void)made;
  return path;
}

bool isEmptyDir(const char* path) {
  DIR* d = ::opendir(path);
  require(d != nullptr, "opendir");
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") empty = false;
  ::closedir(d);
  return empty;
}

// Checks the form and returns the spool descriptors its file parts use.
std::vector<int> checkForm(const http::Form& form, size_t bodySize, const http::FormMemory& shared) {
  size_t kept = 0;
  std::vector<int> fds;
  for (const auto& [name, value] : form.values) kept += value.size();
  size_t inMemory = kept;  // values always are
  for (const auto& file : form.files) {
    kept += static_cast<size_t>(file.size());
    if (file.inMemory()) {
      require(file.memory().size() == static_cast<size_t>(file.size()), "a file part in memory of another size");
      inMemory += file.memory().size();
    } else {
      fds.push_back(file.fd());
    }
    int64_t read = 0;
    char buf[4096];
    for (;;) {
      auto got = file.readAt(read, buf);
      require(got.has_value(), "a file part that cannot be read back");
      if (*got == 0) break;
      read += static_cast<int64_t>(*got);
    }
    require(read == file.size(), "a file part that reads back another size");
  }
  require(kept <= bodySize, "a form holding more bytes than its body");
  require(shared.held() == static_cast<int64_t>(inMemory), "shared memory taken otherwise than the form holds");
  return fds;
}

// The bytes a spooling part reports stored, read from the file as they are.
std::string storedBytes(const http::FormReader::SpoolingPart& s) {
  require(s.stored >= 0 && s.stored <= s.part.size(), "a spooling part with more stored than received");
  std::string bytes(static_cast<size_t>(s.stored), '\0');
  ssize_t got = ::pread(s.part.fd(), bytes.data(), bytes.size(), s.part.offset());
  require(got == static_cast<ssize_t>(bytes.size()), "stored bytes that are not in the spool file");
  return bytes;
}

// Each part that was seen spooling (by its place among the form's files)
// starts with what it last reported stored.
void checkStored(const http::Form& form, const std::map<size_t, std::string>& stored) {
  for (const auto& [index, bytes] : stored) {
    require(index < form.files.size(), "a spooling part missing from the form");
    const http::FilePart& part = form.files[index];
    std::string start(bytes.size(), '\0');
    auto got = part.readAt(0, start);
    require(got.has_value() && *got == bytes.size() && start == bytes, "stored bytes that are not the part's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* dir = spoolDir();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  auto chunking = static_cast<uint8_t>(input[0]);
  int64_t budget = kBudgets[static_cast<uint8_t>(input[1]) % std::size(kBudgets)];
  int64_t sharedLimit = kSharedLimits[static_cast<uint8_t>(input[1]) / 4 % std::size(kSharedLimits)];
  input.remove_prefix(2);
  size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view contentType = input.substr(0, lf), body = input.substr(lf + 1);

  std::vector<int> spoolFds;
  auto shared = std::make_shared<http::FormMemory>(sharedLimit);
  {
    auto reader = http::FormReader::start(contentType, budget, shared);
    if (!reader) return 0;
    // Two chunk sizes in turn: 1 to 16 bytes, and 1 to about 60 KiB.
    const size_t sizes[] = {1 + chunking % 16u, 1 + chunking / 16u * 4099};
    stowage::Status fed;
    std::map<size_t, std::string> stored;
    for (size_t pos = 0, turn = 0; pos < body.size() && fed; ++turn) {
      size_t n = std::min(sizes[turn % 2], body.size() - pos);
      fed = reader->feed(body.substr(pos, n));
      pos += n;
      if (!fed) break;
      require(shared->held() <= sharedLimit, "shared memory taken beyond its limit");
      if (auto spooling = reader->spooling()) stored[reader->received().files.size()] = storedBytes(*spooling);
    }
    if (fed) {
      auto form = reader->finish();
      if (form) {
        spoolFds = checkForm(*form, body.size(), *shared);
        checkStored(*form, stored);
      }
    }
  }
  for (int fd : spoolFds)
    require(::fcntl(fd, F_GETFD) == -1 && errno == EBADF, "a spool file still open after its form");
  require(isEmptyDir(dir), "a spool file left in the temporary directory");
  require(shared->held() == 0, "shared memory still taken after the form");
  return 0;
}
