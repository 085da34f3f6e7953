#pragma once
// An incremental reader of multipart/form-data request bodies.
//
// The body is fed in chunks of any size (from a socket, a test, a fuzzer);
// the result is the same whatever the chunking. Plain values are kept in
// memory; file parts are kept in memory while their total stays within a
// budget and a file part that does not fit into what remains of it goes whole
// to a spool file in the temporary directory.
//
// Limits, so that hostile input costs bounded memory and linear time:
//   boundary                       1..70 bytes of printable ASCII
//   parts in one form              1000 (counted with the parts that are skipped)
//   header block of one part       16 KiB, and 100 header fields
//   blanks after a boundary        256 bytes
//   file content in memory         maxMemory (the caller's budget)
//   everything else in memory      values, field names, file part headers and
//                                  200 bytes per named part, together with the
//                                  file content in memory: maxMemory + 10 MiB
//   memory of all forms together  a FormMemory, when the caller gives one:
//                                  once it is taken, file parts go to the
//                                  spool file whatever their own budget, and
//                                  a value that does not fit fails its form
// A part without a form-data Content-Disposition or without a name is read
// and discarded; it still counts as a part.
//
// Syntax. A delimiter is CRLF "--" boundary, and it ends a part only when the
// byte after it is "-", a blank or a line end (so "--boundaryX" is content);
// right after a header block, "--" boundary alone suffices. Text before the
// first boundary line and after the closing one is ignored. A body whose first
// boundary line ends in a bare LF uses bare LFs for its delimiters; header
// lines may end in either. Header lines are "name: value" with folded
// continuation lines. The Content-Disposition is read by parseMediaType
// (media_type.h), so filename* in the RFC 5987 form wins over filename;
// parameter continuations (filename*0=...) are not joined. A malformed
// Content-Disposition fails the form.
//
// Spool file (spool_file.h): one per form, shared by all of its spilled file
// parts (each is a range of it), so that a form of many small files holds one
// descriptor. It is unlinked at once, so it disappears (or goes back to the
// reader's SpoolPool) when the last part referring to it is destroyed, when
// the reader fails or is abandoned, and when the process dies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/form/byte_buffer.h"
#include "internal/httpserver/form/form_memory.h"
#include "internal/httpserver/http.h"

namespace stowage {
class WorkPool;
}

namespace stowage::http {

inline constexpr size_t kMultipartMaxBoundary = 70;
inline constexpr int kMultipartMaxParts = 1000;
inline constexpr size_t kMultipartMaxHeaderBytes = 16 << 10;
inline constexpr int kMultipartMaxHeaderFields = 100;
inline constexpr size_t kMultipartMaxPadding = 256;
inline constexpr int64_t kMultipartExtraMemory = 10 << 20;

struct SpoolFile;
class SpoolPool;

// One uploaded file of a form.
class FilePart {
 public:
  // The part's form field name and its file name: the filename parameter
  // reduced to its last "/"-separated element (dir/a.txt gives a.txt).
  const std::string& fieldName() const { return field_; }
  const std::string& fileName() const { return file_; }
  // The part's own header fields, in arrival order.
  const Headers& headers() const { return headers_; }
  // The first value of the part's Content-Type header, empty without one.
  std::string_view contentType() const;
  int64_t size() const { return size_; }

  // Content kept in memory: memory() holds it all. Otherwise it lies in the
  // spool file at [offset(), offset() + size()) of fd(); read it with pread
  // (the file position is not used). memory() is then empty and fd() is -1
  // for content in memory.
  bool inMemory() const { return spool_ == nullptr; }
  std::string_view memory() const { return mem_.view(); }
  int fd() const;
  int64_t offset() const { return offset_; }
  // What keeps fd() open and the range unchanged: held, it lets the content
  // be read after the part is gone.
  std::shared_ptr<const void> keepFile() const { return spool_; }

  // Copies up to buf.size() bytes of the content starting at pos (from memory
  // or the file); 0 at or past the end.
  Result<size_t> readAt(int64_t pos, std::span<char> buf) const;

 private:
  friend class FormReader;
  std::string field_;
  std::string file_;
  Headers headers_;
  int64_t size_ = 0;
  ByteBuffer mem_;
  std::shared_ptr<FormLease> lease_;  // counts mem_
  std::shared_ptr<const SpoolFile> spool_;
  int64_t offset_ = 0;
};

struct Form {
  // Plain values in arrival order: parts with a name and no (or an empty)
  // file name.
  std::vector<std::pair<std::string, std::string>> values;
  // File parts in arrival order.
  std::vector<FilePart> files;

  // The first value of a field, if any, and all of them in order.
  std::optional<std::string_view> value(std::string_view name) const;
  std::vector<std::string_view> valuesOf(std::string_view name) const;
  // The first file part of a field, or null.
  const FilePart* file(std::string_view name) const;

 private:
  friend class FormReader;
  std::shared_ptr<FormLease> lease_;  // counts the values
};

class FormReader {
 public:
  // Fails unless contentType is multipart/form-data with a usable boundary.
  // maxMemory is the budget of file content kept in memory (see above);
  // shared, if given, the memory this form shares with others; spools, if
  // given, where its spool file comes from and goes back to; closer, if
  // given, the pool whose thread closes the spool file (or gives it back)
  // once nothing holds it, wherever that happens (spool_file.h).
  static Result<FormReader> start(std::string_view contentType, int64_t maxMemory,
                                  std::shared_ptr<FormMemory> shared = nullptr,
                                  std::shared_ptr<SpoolPool> spools = nullptr, WorkPool* closer = nullptr);

  FormReader(FormReader&&) noexcept;
  FormReader& operator=(FormReader&&) noexcept;
  ~FormReader();

  // Takes the next bytes of the body. Fails on malformed input, on a limit
  // and on a spool file that cannot be written; after a failure every call
  // fails with the same error and nothing of the form is kept.
  // (A string_view rather than a span: `feed({buf.data(), n})` reads the
  // same, and a string literal does not bring its terminating NUL along.)
  // Both may write to the spool file: called on an I/O thread, they stop
  // the process (thread_role.h).
  Status feed(std::string_view chunk);
  // Ends the body. Fails unless the closing boundary has been read; text
  // after it is ignored. The reader accepts nothing afterwards.
  Result<Form> finish();

  // While the body arrives, for a caller that passes content on before the
  // form is complete; both are valid until the next call on the reader.
  // The parts read whole so far:
  const Form& received() const;
  // The file part being read, once its content goes to the spool file: how
  // many of its first bytes the file holds (readable with pread), and where
  // in the body its content began.
  struct SpoolingPart {
    const FilePart& part;
    int64_t stored;
    int64_t start;
  };
  std::optional<SpoolingPart> spooling() const;
  // The length of the closing delimiter line in this body's line ends:
  // CRLF "--" boundary "--" CRLF, or the same with bare line feeds. A part
  // that is the form's last ends that many bytes before the end of a body
  // without an epilogue.
  int64_t closingLength() const;

 private:
  struct Impl;
  explicit FormReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowage::http
