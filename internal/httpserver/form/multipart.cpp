#include "internal/httpserver/form/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/thread_role.h"
#include "internal/httpserver/media_type.h"
#include "internal/httpserver/form/spool_file.h"

namespace stowage::http {

// ---------------------------------------------------------------------------
// Form and FilePart

std::string_view FilePart::contentType() const { return headers_.get("Content-Type").value_or(std::string_view()); }

int FilePart::fd() const { return spool_ ? spool_->fd : -1; }

Result<size_t> FilePart::readAt(int64_t pos, std::span<char> buf) const {
  if (pos < 0) return fail("multipart: read: negative offset");
  if (pos >= size_ || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos));
  if (!spool_) {
    std::memcpy(buf.data(), mem_.view().data() + pos, want);
    return want;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(spool_->fd, buf.data() + got, want - got, offset_ + pos + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("multipart: spool file: read: " + std::string(std::strerror(errno)));
    }
    if (r == 0) return fail("multipart: spool file: read: file shorter than its part");
    got += static_cast<size_t>(r);
  }
  return got;
}

std::optional<std::string_view> Form::value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Form::valuesOf(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : values)
    if (k == name) out.emplace_back(v);
  return out;
}

const FilePart* Form::file(std::string_view name) const {
  for (const FilePart& f : files)
    if (f.fieldName() == name) return &f;
  return nullptr;
}

namespace {

// The last "/"-separated element, as Unix basename gives it: trailing
// slashes do not count, and a name of slashes only is "/".
std::string baseName(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

bool endsDelimiter(char c) { return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Scan {
  size_t end;  // content before this position is decided
  bool found;  // a delimiter starts at end
};

// Looks for needle in d from `from` on. With `decide`, a match counts only
// when the byte after it may follow a boundary (so "--boundaryX" is
// content). When nothing is found, `end` is the earliest position whose
// bytes could still begin a match once more input arrives.
Scan scanFor(std::string_view d, size_t from, std::string_view needle, bool decide) {
  const size_t n = d.size(), m = needle.size();
  size_t at = from;
  while (at + m <= n) {
    const void* hit = ::memmem(d.data() + at, n - at, needle.data(), m);
    if (!hit) break;
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - d.data());
    if (!decide) return {pos, true};
    if (pos + m == n) return {pos, false};
    if (endsDelimiter(d[pos + m])) return {pos, true};
    at = pos + 1;
  }
  size_t p = std::max(at, n >= m ? n - m + 1 : size_t{0});
  while (p < n) {
    const void* c = std::memchr(d.data() + p, needle[0], n - p);
    if (!c) break;
    p = static_cast<size_t>(static_cast<const char*>(c) - d.data());
    if (std::memcmp(d.data() + p, needle.data(), n - p) == 0) return {p, false};
    ++p;
  }
  return {n, false};
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader: a state machine over the body. `consume` takes as much of the
// bytes it is given as can be decided and leaves the rest (a possible
// delimiter prefix, a partial header line, a line end in two halves) for the
// next call.

struct FormReader::Impl {
  enum class St {
    Preamble,   // before the first boundary line
    Tail,       // after "--boundary": blanks, then a line end or "--"
    CloseTail,  // after "--boundary--": blanks, then a line end or the end
    Headers,    // a part's header block
    Content,    // a part's content
    Epilogue,   // after the closing boundary line
    Finished,
    Failed,
  };
  enum class Kind { Skip, Value, File };

  std::string boundary;
  std::string dashBoundary;   // "--" boundary
  std::string preambleDelim;  // "\n--" boundary
  std::string delim;          // "\r\n--" boundary, or "\n--" boundary for LF-only bodies
  bool lfOnly = false;
  int64_t fileBudget = 0;  // file content that may still be kept in memory
  int64_t memBudget = 0;   // everything that may still be kept in memory

  St st = St::Preamble;
  std::optional<Error> error;
  // Bytes of the body not yet decided. It starts with a line feed so that a
  // boundary at the very start of the body is at the start of a line.
  std::string pending = "\n";
  int64_t fed = 0;  // bytes of the body taken so far

  bool inPreamble = true;  // Tail and CloseTail: still before the first part
  size_t padding = 0;

  std::vector<std::pair<std::string, std::string>> fields;
  size_t headerBytes = 0;
  size_t lineScanned = 0;  // bytes of the current header line known to hold no line feed

  Kind kind = Kind::Skip;
  bool contentStart = false;
  int parts = 0;
  std::string name;
  std::string valueBuf;
  FilePart part;
  bool spilled = false;

  Form form;
  std::shared_ptr<SpoolFile> spool;
  std::shared_ptr<SpoolPool> spools;  // where the spool file comes from, if anywhere
  WorkPool* closer = nullptr;         // where it is closed, if not wherever it is let go
  std::shared_ptr<FormLease> lease;  // what the form holds in memory

  Status failWith(Error e) {
    st = St::Failed;
    error = e;
    form = Form();
    part = FilePart();
    valueBuf.clear();
    valueBuf.shrink_to_fit();
    pending.clear();
    pending.shrink_to_fit();
    fields.clear();
    spool.reset();
    lease.reset();
    return std::unexpected(std::move(e));
  }

  static std::unexpected<Error> malformed(std::string_view what) { return fail("multipart: " + std::string(what)); }

  void enterTail() {
    st = St::Tail;
    padding = 0;
  }

  void beginHeaders() {
    st = St::Headers;
    fields.clear();
    headerBytes = 0;
    lineScanned = 0;
    inPreamble = false;
  }

  Status headerLine(std::string_view line) {
    for (char c : line)
      if (c == '\r' || c == '\0') return malformed("control character in a part header");
    if (isBlank(line.front())) {
      if (fields.empty()) return malformed("header block starts with a continuation line");
      std::string_view more = trimBlanks(line);
      if (!more.empty()) {
        std::string& v = fields.back().second;
        if (!v.empty()) v += ' ';
        v += more;
      }
      return {};
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed("part header line without a colon");
    std::string_view key = line.substr(0, colon);
    if (key.empty() || !std::all_of(key.begin(), key.end(), isTokenChar))
      return malformed("malformed part header name " + quote(key));
    if (static_cast<int>(fields.size()) >= kMultipartMaxHeaderFields) return malformed("too many part header fields");
    fields.emplace_back(std::string(key), std::string(trimBlanks(line.substr(colon + 1))));
    return {};
  }

  Status startPart() {
    if (++parts > kMultipartMaxParts) return malformed("too many parts");
    Headers headers;
    for (auto& [k, v] : fields) headers.add(k, v);
    fields.clear();
    kind = Kind::Skip;
    std::string fileName;
    if (auto cd = headers.get("Content-Disposition")) {
      Result<MediaType> mt = parseMediaType(*cd);
      if (!mt) return fail(Error::wrap("multipart: malformed Content-Disposition", mt.error()));
      if (mt->type == "form-data") {
        name = mt->param("name");
        fileName = mt->param("filename");
        if (!name.empty()) kind = fileName.empty() ? Kind::Value : Kind::File;
      }
    }
    if (kind != Kind::Skip) memBudget -= static_cast<int64_t>(name.size()) + 200;
    if (kind == Kind::File) {
      memBudget -= static_cast<int64_t>(headerBytes);
      part = FilePart();
      part.field_ = std::move(name);
      part.file_ = baseName(fileName);
      part.headers_ = std::move(headers);
      part.lease_ = lease;
      spilled = false;
    }
    if (memBudget < 0) return malformed("form too large");
    valueBuf.clear();
    st = St::Content;
    contentStart = true;
    return {};
  }

  Status spill() {
    if (!spool) {
      auto s = SpoolFile::create(spools, closer);
      if (!s) return std::unexpected(s.error());
      spool = std::move(*s);
    }
    part.offset_ = spool->end;
    std::string_view held = part.mem_.view();
    if (Status s = spool->append(held.data(), held.size()); !s) return s;
    lease->giveBack(static_cast<int64_t>(held.size()));
    part.mem_.reset();
    part.lease_.reset();
    part.spool_ = spool;
    spilled = true;
    return {};
  }

  Status content(const char* p, size_t n) {
    if (n == 0) return {};
    switch (kind) {
      case Kind::Skip:
        return {};
      case Kind::Value:
        memBudget -= static_cast<int64_t>(n);
        if (memBudget < 0) return malformed("form values too large");
        if (!lease->take(static_cast<int64_t>(n))) return malformed("no memory left for form values");
        valueBuf.append(p, n);
        return {};
      case Kind::File:
        if (!spilled) {
          if (part.size_ + static_cast<int64_t>(n) <= std::min(fileBudget, memBudget) &&
              lease->take(static_cast<int64_t>(n))) {
            part.mem_.append(p, n);
            part.size_ += static_cast<int64_t>(n);
            return {};
          }
          if (Status s = spill(); !s) return s;
        }
        part.size_ += static_cast<int64_t>(n);
        return spool->append(p, n);
    }
    return {};
  }

  void endPart() {
    if (kind == Kind::Value) {
      form.values.emplace_back(std::move(name), std::move(valueBuf));
      valueBuf = std::string();
    } else if (kind == Kind::File) {
      if (!spilled) {
        part.mem_.shrinkToFit();
        fileBudget -= part.size_;
        memBudget -= part.size_;
      }
      form.files.push_back(std::move(part));
      part = FilePart();
    }
    kind = Kind::Skip;
  }

  // Skips blanks after a boundary; false when there are too many.
  bool skipPadding(std::string_view d, size_t& i) {
    while (i < d.size() && isBlank(d[i])) {
      ++i;
      if (++padding > kMultipartMaxPadding) return false;
    }
    return true;
  }

  Result<size_t> consume(std::string_view d) {
    const size_t n = d.size();
    size_t i = 0;
    for (;;) {
      switch (st) {
        case St::Preamble: {
          Scan s = scanFor(d, i, preambleDelim, false);
          if (!s.found) return s.end;
          i = s.end + preambleDelim.size();
          enterTail();
          break;
        }

        case St::Tail: {
          if (!skipPadding(d, i)) {
            if (inPreamble) {
              st = St::Preamble;
              break;
            }
            return malformed("too many blanks after a boundary");
          }
          if (i == n) return i;
          char c = d[i];
          if (c == '-' || c == '\r') {
            if (i + 1 == n) return i;
            if (c == '-' && d[i + 1] == '-') {
              i += 2;
              st = St::CloseTail;
              padding = 0;
              break;
            }
            if (c == '\r' && d[i + 1] == '\n' && !lfOnly) {
              i += 2;
              beginHeaders();
              break;
            }
          } else if (c == '\n') {
            // A body whose first boundary line ends in a bare line feed
            // uses bare line feeds throughout.
            if (inPreamble) {
              lfOnly = true;
              delim = preambleDelim;
            }
            if (lfOnly) {
              i += 1;
              beginHeaders();
              break;
            }
          }
          if (inPreamble) {
            st = St::Preamble;  // only text that looked like a boundary
            break;
          }
          return malformed("malformed boundary line");
        }

        case St::CloseTail: {
          if (!skipPadding(d, i)) {
            if (inPreamble) {
              st = St::Preamble;
              break;
            }
            return malformed("too many blanks after the closing boundary");
          }
          if (i == n) return i;
          if (d[i] == '\n') {
            st = St::Epilogue;
            break;
          }
          if (d[i] == '\r') {
            if (i + 1 == n) return i;
            if (d[i + 1] == '\n') {
              st = St::Epilogue;
              break;
            }
          }
          if (inPreamble) {
            st = St::Preamble;
            break;
          }
          return malformed("malformed closing boundary line");
        }

        case St::Headers: {
          const char* nl = static_cast<const char*>(std::memchr(d.data() + i + lineScanned, '\n', n - i - lineScanned));
          if (!nl) {
            lineScanned = n - i;
            if (headerBytes + lineScanned > kMultipartMaxHeaderBytes) return malformed("part header block too large");
            return i;
          }
          size_t e = static_cast<size_t>(nl - d.data());
          headerBytes += e + 1 - i;
          lineScanned = 0;
          if (headerBytes > kMultipartMaxHeaderBytes) return malformed("part header block too large");
          std::string_view line = d.substr(i, e - i);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          i = e + 1;
          if (line.empty()) {
            if (Status s = startPart(); !s) return std::unexpected(s.error());
          } else if (Status s = headerLine(line); !s) {
            return std::unexpected(s.error());
          }
          break;
        }

        case St::Content: {
          if (contentStart) {
            // Right after the header block the delimiter needs no line end
            // of its own: the header block's last one serves.
            size_t avail = n - i, m = dashBoundary.size();
            if (std::memcmp(d.data() + i, dashBoundary.data(), std::min(avail, m)) == 0) {
              if (avail <= m) return i;
              if (endsDelimiter(d[i + m])) {
                i += m;
                endPart();
                enterTail();
                break;
              }
            }
            contentStart = false;
          }
          Scan s = scanFor(d, i, delim, true);
          if (Status st2 = content(d.data() + i, s.end - i); !st2) return std::unexpected(st2.error());
          i = s.end;
          if (!s.found) return i;
          i += delim.size();
          endPart();
          enterTail();
          break;
        }

        case St::Epilogue:
          return n;

        case St::Finished:
        case St::Failed:
          return n;  // not reached: feed checks first
      }
    }
  }

  // Bytes taken from a chunk at a time while older bytes are pending: enough
  // to decide any delimiter that begins in them.
  size_t junction() const { return st == St::Content || st == St::Preamble ? delim.size() + 1 : size_t{4096}; }

  Status feed(std::string_view in) {
    if (st == St::Failed) return std::unexpected(*error);
    if (st == St::Finished) return malformed("the form was already read");
    fed += static_cast<int64_t>(in.size());
    while (!in.empty()) {
      if (pending.empty()) {
        Result<size_t> r = consume(in);
        if (!r) return failWith(r.error());
        pending.assign(in.substr(*r));
        return {};
      }
      // Join the pending bytes with the start of the chunk; once what is
      // left undecided lies within the joined part of the chunk, go on
      // reading the chunk in place.
      size_t take = std::min(in.size(), junction());
      pending.append(in.data(), take);
      Result<size_t> r = consume(pending);
      if (!r) return failWith(r.error());
      size_t left = pending.size() - *r;
      if (left <= take) {
        in.remove_prefix(take - left);
        pending.clear();
      } else {
        pending.erase(0, *r);
        in.remove_prefix(take);
      }
    }
    return {};
  }

  Result<Form> finish() {
    if (st == St::Failed) return std::unexpected(*error);
    if (st == St::Finished) return malformed("the form was already read");
    bool closed = st == St::Epilogue || (st == St::CloseTail && pending.empty());
    if (!closed) {
      Status s = st == St::Content || st == St::Headers ? malformed("body ended inside a part")
                                                        : malformed("body ended before the closing boundary");
      return std::unexpected(failWith(s.error()).error());
    }
    if (spool) {
      if (Status s = spool->flush(); !s) return std::unexpected(failWith(s.error()).error());
      spool->gathered.reset();
      spool.reset();
    }
    st = St::Finished;
    pending.clear();
    return std::move(form);
  }
};

FormReader::FormReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FormReader::FormReader(FormReader&&) noexcept = default;
FormReader& FormReader::operator=(FormReader&&) noexcept = default;
FormReader::~FormReader() = default;

Result<FormReader> FormReader::start(std::string_view contentType, int64_t maxMemory,
                                     std::shared_ptr<FormMemory> shared, std::shared_ptr<SpoolPool> spools,
                                     WorkPool* closer) {
  if (contentType.empty()) return fail("multipart: request has no Content-Type");
  Result<MediaType> mt = parseMediaType(contentType);
  if (!mt) return fail(Error::wrap("multipart: malformed Content-Type", mt.error()));
  if (mt->type != "multipart/form-data") return fail("multipart: request is not multipart/form-data");
  auto hasBoundary =
      std::any_of(mt->params.begin(), mt->params.end(), [](const auto& p) { return p.first == "boundary"; });
  if (!hasBoundary) return fail("multipart: no boundary");
  std::string_view boundary = mt->param("boundary");
  if (boundary.empty() || boundary.size() > kMultipartMaxBoundary || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    return fail("multipart: unusable boundary " + quote(boundary));

  auto impl = std::make_unique<Impl>();
  impl->boundary = boundary;
  impl->dashBoundary = "--" + impl->boundary;
  impl->preambleDelim = "\n" + impl->dashBoundary;
  impl->delim = "\r\n" + impl->dashBoundary;
  maxMemory = std::max<int64_t>(maxMemory, 0);
  impl->fileBudget = maxMemory;
  impl->memBudget = maxMemory > INT64_MAX - kMultipartExtraMemory ? INT64_MAX : maxMemory + kMultipartExtraMemory;
  impl->lease = std::make_shared<FormLease>(std::move(shared));
  impl->spools = std::move(spools);
  impl->closer = closer;
  impl->form.lease_ = impl->lease;
  return FormReader(std::move(impl));
}

Status FormReader::feed(std::string_view chunk) {
  forbidOnIoThread("FormReader::feed");
  if (!impl_) return fail("multipart: reader was moved from");
  return impl_->feed(chunk);
}

Result<Form> FormReader::finish() {
  forbidOnIoThread("FormReader::finish");
  if (!impl_) return fail("multipart: reader was moved from");
  return impl_->finish();
}

const Form& FormReader::received() const { return impl_->form; }

std::optional<FormReader::SpoolingPart> FormReader::spooling() const {
  const Impl& m = *impl_;
  if (m.st != Impl::St::Content || m.kind != Impl::Kind::File || !m.spilled) return std::nullopt;
  // Gathered bytes are not in the file yet.
  const int64_t inFile = m.spool->end - static_cast<int64_t>(m.spool->gathered.size());
  // What is taken is either before the content, the content decided so far,
  // or pending (the undecided bytes after it).
  const int64_t start = m.fed - static_cast<int64_t>(m.pending.size()) - m.part.size_;
  return SpoolingPart{m.part, std::clamp<int64_t>(inFile - m.part.offset_, 0, m.part.size_), start};
}

int64_t FormReader::closingLength() const {
  const Impl& m = *impl_;
  return static_cast<int64_t>(m.delim.size() + 2 + (m.lfOnly ? 1 : 2));
}

}  // namespace stowage::http
