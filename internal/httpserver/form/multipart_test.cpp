/*
 * Checks the reader that turns a multipart/form-data body, fed in pieces, into a form of plain
 * values and file parts. Small helpers build bodies around one fixed boundary, readForm drives a
 * reader through start, feed and finish, and describe flattens the result into one text that can
 * be compared with an expected string. Many tests repeat the same body with different chunk sizes,
 * since a delimiter or header may be cut anywhere. The Spooling fixture points TMPDIR at a private
 * directory and counts open descriptors there, which shows when a spool file is created, shared,
 * reused or closed. The remaining tests cover the memory and size limits, damaged input, and the
 * rule that feeding, finishing and closing a spool file stay off I/O threads.
 */
#include "internal/httpserver/form/multipart.h"
#include "internal/httpserver/form/spool_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/task.h"
#include "internal/base/work_pool.h"
#include "tests/support/io_thread.h"

namespace stowage::http {
namespace {

namespace fs = std::filesystem;

// The boundary here must match the "--XyZ" spelled out in part, kClose and the hand-written
// bodies; a change in one place needs the others changed too.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";
// As a step in readForm's loop this ends it after one feed: i goes from 0 to SIZE_MAX, which is
// past the end of the body.
constexpr size_t kWhole = SIZE_MAX;
// A chunk of 1 cuts between the two bytes of a line end and inside each boundary, so the reader
// must carry its state from one feed to the next. Larger chunks bring several tokens in one call.
const size_t kChunkings[] = {1, 7, 4096, kWhole};

// The line brings its own CRLF, so header lines can be joined by plain concatenation. The blank
// line that ends the block comes from part.
std::string disposition(std::string_view params) {
  return "Content-Disposition: form-data; " + std::string(params) + "\r\n";
}
// With no filename parameter the part is read as a plain value, not as a file.
std::string valueHeaders(std::string_view name) { return disposition("name=\"" + std::string(name) + "\""); }
// An empty type leaves the Content-Type line out, which the reader reports as an empty
// contentType(). Names go between the quotes without escaping, so a test that needs a quote or
// backslash in a parameter writes the header by hand.
std::string fileHeaders(std::string_view name, std::string_view file, std::string_view type = "") {
  std::string h = disposition("name=\"" + std::string(name) + "\"; filename=\"" + std::string(file) + "\"");
  if (!type.empty()) h += "Content-Type: " + std::string(type) + "\r\n";
  return h;
}
// One part: its boundary line, header block, blank line and content.
std::string part(std::string_view headers, std::string_view content) {
  // The last CRLF belongs to the delimiter that follows and not to the content, so a part is
  // complete only once another part or kClose comes after it. For example, part(valueHeaders("a"),
  // "1") ends in "1\r\n", and the value read is "1".
  return "--XyZ\r\n" + std::string(headers) + "\r\n" + std::string(content) + "\r\n";
}
const std::string kClose = "--XyZ--\r\n";

// Errors from start, feed and finish come back through the same result, so a caller cannot tell
// which step refused the body. Feeding stops at the first error. An empty body is never fed, which
// leaves finish alone to judge it.
Result<Form> readForm(std::string_view body, size_t chunk = kWhole, int64_t maxMemory = 64 << 20,
                      std::string_view type = kType) {
  auto reader = FormReader::start(type, maxMemory);
  if (!reader) return std::unexpected(reader.error());
  for (size_t i = 0; i < body.size(); i += chunk) {
    if (Status s = reader->feed(body.substr(i, std::min(chunk, body.size() - i))); !s)
      return std::unexpected(s.error());
  }
  return reader->finish();
}

// The content of a file part read back through readAt, in pieces of `piece`.
std::string contentOf(const FilePart& f, size_t piece = 4096) {
  // The text gathered so far doubles as the next read offset, so pieces join without gaps. The
  // loop ends at a read of zero bytes, or at an error, which is recorded as a test failure first.
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = f.readAt(static_cast<int64_t>(out.size()), buf);
    // The message after a gtest check is evaluated only when the check fails, so error() is
    // reached only when there is an error to read. Other checks in these tests rely on the same
    // rule.
    EXPECT_TRUE(n.has_value()) << n.error().text();
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(static_cast<int64_t>(out.size()), f.size());
  // A part held in memory can be reached in two ways, and both must give the same bytes. For a
  // spooled part memory() is empty, so there is nothing to compare.
  if (f.inMemory()) {
    EXPECT_EQ(f.memory(), out);
  }
  return out;
}

// Everything a form holds, in order, as one text.
std::string describe(const Form& form) {
  // Values come first and files second, whatever their order in the body; order is kept only
  // within each kind. A value a and a file give "v:a=1|f:file/x.txt[text/plain]=hello". Content is
  // not escaped, so a "|" inside it looks like a separator.
  std::string out;
  for (const auto& [k, v] : form.values) out += "v:" + k + "=" + v + "|";
  for (const FilePart& f : form.files)
    out += "f:" + f.fieldName() + "/" + f.fileName() + "[" + std::string(f.contentType()) + "]=" + contentOf(f) + "|";
  // Drops the separator after the last entry. An empty form has none, and pop_back on an empty
  // string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string chunkName(size_t c) { return c == kWhole ? "whole" : std::to_string(c); }

// ---------------------------------------------------------------------------

TEST(FormReader, StartRequiresFormDataWithUsableBoundary) {
  // A boundary of 71 characters is one past the longest that the accepted list below contains. A
  // second boundary parameter is refused instead of one of the two being picked. In "a\x01z" the
  // escape stops before the z, which is no hex digit, so the quoted boundary holds a control byte.
  const std::string refused[] = {
      "",
      "application/json",
      "text/plain; boundary=XyZ",
      "multipart/mixed; boundary=XyZ",
      "multipart/form-data",
      "multipart/form-data; charset=utf-8",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"\"",
      "multipart/form-data; boundary=XyZ; boundary=Other",
      "multipart/form-data; boundary=\"a\x01z\"",
      "multipart/form-data; boundary=\"ends with space \"",
      "multipart/form-data; boundary=" + std::string(71, 'b'),
      "multipart/form-data; boundary",
      "multipart/form-data; boundary=\"unterminated",
      "multipart/form-data/x; boundary=XyZ",
  };
  for (const std::string& t : refused) {
    auto r = FormReader::start(t, 1024);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) {
      // Errors of the reader carry this prefix, and several tests below depend on it.
      EXPECT_TRUE(r.error().text().starts_with("multipart: ")) << r.error().text();
    }
  }
  // The second member is the boundary expected after unquoting. The media type and the parameter
  // name match in any letter case, blanks around ";" and "=" are ignored, and so is a trailing
  // ";".
  const std::pair<std::string, std::string> accepted[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data; BOUNDARY=\"XyZ\"", "XyZ"},
      {"multipart/form-data; charset=utf-8; boundary=XyZ;", "XyZ"},
      {"multipart/form-data ; boundary = \"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
  };
  for (const auto& [t, b] : accepted) {
    // The body is built from the expected boundary, so a reader that took another one from the
    // header would not find the part. It ends right after the closing dashes, with no line end.
    std::string body = "--" + b + "\r\n" + valueHeaders("a") + "\r\n1\r\n--" + b + "--";
    auto f = readForm(body, kWhole, 1024, t);
    ASSERT_TRUE(f.has_value()) << t << ": " << f.error().text();
    EXPECT_EQ(describe(*f), "v:a=1") << t;
  }
}

TEST(FormReader, MalformedBodiesFail) {
  std::string cd = valueHeaders("a");
  std::string manyFields = "--XyZ\r\n" + cd;
  // With the Content-Disposition line already there, this makes one field more than the limit.
  for (int i = 0; i < kMultipartMaxHeaderFields; ++i) manyFields += "X-F: v\r\n";
  manyFields += "\r\nv\r\n" + kClose;
  std::string tooManyParts;
  // The <= makes one part more than the limit; the test of accepted bodies uses exactly the limit.
  for (int i = 0; i <= kMultipartMaxParts; ++i) tooManyParts += part(cd, "x");
  tooManyParts += kClose;

  // Bodies that end in kClose are complete, so their refusal comes from the fault inside and not
  // from a missing end. The two cases with mixed line ends show that a body must keep to one kind
  // after its boundaries: a CRLF body may not switch to a bare LF, nor an LF body to CRLF.
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"preamble only", "just text\r\nno boundary\r\n"},
      {"boundary of another form", part(cd, "v") + "--Other--\r\n"},
      {"truncated content", "--XyZ\r\n" + cd + "\r\nabc"},
      {"truncated in the delimiter", "--XyZ\r\n" + cd + "\r\nabc\r\n--Xy"},
      {"delimiter without its line end", "--XyZ\r\n" + cd + "\r\nabc\r\n--XyZ"},
      {"no closing boundary", part(cd, "abc") + "--XyZ\r\n"},
      {"header block without end", "--XyZ\r\n" + cd},
      {"header block without end, then the closing boundary", "--XyZ\r\n" + cd + "--XyZ--\r\n"},
      {"header line without colon", part("Content-Disposition form-data; name=a\r\n", "v") + kClose},
      {"blank before the colon", part("Content-Disposition : form-data; name=a\r\n", "v") + kClose},
      {"empty header name", part(": x\r\n" + cd, "v") + kClose},
      {"continuation line first", part(" folded\r\n" + cd, "v") + kClose},
      {"bare CR in a header", part("Content-Disposition: form-data;\r name=a\r\n", "v") + kClose},
      {"NUL in a header", part(cd + "X-Nul: a" + std::string(1, '\0') + "b\r\n", "v") + kClose},
      {"text after a boundary", part(cd, "v") + "--XyZ junk\r\n" + cd + "\r\nw\r\n" + kClose},
      {"one dash after a boundary", part(cd, "v") + "--XyZ-x\r\n" + cd + "\r\nw\r\n" + kClose},
      {"bare LF after a boundary of a CRLF body", part(cd, "v") + "--XyZ\n" + cd + "\r\nw\r\n" + kClose},
      {"CRLF after a boundary of an LF body", "--XyZ\n" + cd + "\nv\n--XyZ\r\n" + cd + "\nw\n--XyZ--\n"},
      {"text after the closing boundary", part(cd, "v") + "--XyZ--junk\r\n"},
      {"closing boundary ending in CR", part(cd, "v") + "--XyZ--\r"},
      {"too many blanks after a boundary",
       part(cd, "v") + "--XyZ" + std::string(300, ' ') + "\r\n" + cd + "\r\nw\r\n" + kClose},
      {"unterminated quoted name", part("Content-Disposition: form-data; name=\"a\r\n", "v") + kClose},
      {"duplicate parameter", part(disposition("name=a; name=b"), "v") + kClose},
      {"parameter without value", part(disposition("name="), "v") + kClose},
      {"parameter without equals sign", part(disposition("name"), "v") + kClose},
      {"text between parameters", part(disposition("name=a b"), "v") + kClose},
      {"no disposition type", part("Content-Disposition: ; name=a\r\n", "v") + kClose},
      {"too many header fields", manyFields},
      {"header block too large",
       part(cd + "X-Long: " + std::string(kMultipartMaxHeaderBytes, 'a') + "\r\n", "v") + kClose},
      {"too many parts", tooManyParts},
  };
  for (const auto& [why, body] : cases) {
    // A fault must be found wherever the chunks are cut, even when its bytes arrive in different
    // feeds.
    for (size_t chunk : kChunkings) {
      auto f = readForm(body, chunk);
      EXPECT_FALSE(f.has_value()) << why << ", chunks of " << chunkName(chunk) << ": read " << describe(*f);
      if (!f) {
        EXPECT_TRUE(f.error().text().starts_with("multipart: ")) << why << ": " << f.error().text();
      }
    }
  }
}

// Each body is read into the same form however it is cut into chunks.
TEST(FormReader, AcceptedBodiesReadAlikeInAnyChunks) {
  std::string cd = valueHeaders("a");
  std::string thousand;
  // These parts have no name parameter, so they are skipped and the form stays empty. There are
  // exactly as many as the limit allows, and one more would be refused.
  for (int i = 0; i < kMultipartMaxParts; ++i) thousand += part(disposition("x=1"), "skipped");
  thousand += kClose;
  // In a body with bare LF line ends, a CRLF inside the content is ordinary data and is kept.
  // "--XyZ_in it" starts a line but is not a delimiter, because "_" cannot follow a boundary.
  std::string lf =
      "--XyZ\n" + cd + "\n1\n--XyZ\n" + fileHeaders("file", "t.txt") + "\nline\r\nwith \r\n--XyZ_in it\n--XyZ--\n";
  // Near misses that must stay content in a CRLF body: a wrong byte after the boundary, the
  // boundary in the middle of a line, one after a bare LF, one with a single dash, a shortened one
  // and one in lower case. The text ends in "\r\r\n", so the real delimiter follows directly after
  // bytes that resemble its own start.
  std::string boundaryLike = "a\r\n--XyZx b--XyZ\n--XyZ\r\n\r\n-XyZ\r\n--Xy--\r\n--xyz\r\r\n";

  // Only the one line end before a delimiter is taken from the content: "line\r\n" followed by the
  // CRLF of the delimiter still reads as "line\r\n". In the case of empty contents, e1 has no line
  // end of its own, so the blank line after its headers also serves as the start of the next
  // delimiter; e2 has a separate one. Both are read as empty files.
  const struct {
    const char* why;
    std::string body;
    // Expected output of describe. A file name made only of slashes is reduced to "/", so
    // "f:f//[]=4" reads as field f, the separating slash, then the name "/". An extended file name
    // wins over the plain one when it can be decoded, and otherwise the plain one is used.
    std::string form;
  } cases[] = {
      {"value and file", part(cd, "1") + part(fileHeaders("file", "x.txt", "text/plain"), "hello") + kClose,
       "v:a=1|f:file/x.txt[text/plain]=hello"},
      {"preamble and epilogue ignored",
       "preamble\r\n--XyZ-- not the end\r\n--XyZx\r\n--XyZ -\r\n" + part(cd, "1") + kClose + "--XyZ\r\nepilogue",
       "v:a=1"},
      {"closing boundary at the very end of the body", "--XyZ\r\n" + cd + "\r\n1\r\n--XyZ--", "v:a=1"},
      {"LF-only body", lf, "v:a=1|f:file/t.txt[]=line\r\nwith \r\n--XyZ_in it"},
      {"blanks after boundaries", "--XyZ \t\r\n" + cd + "\r\n1\r\n--XyZ  \r\n" + cd + "\r\n2\r\n--XyZ-- \t\r\n",
       "v:a=1|v:a=2"},
      {"boundary text inside content", part(fileHeaders("f", "b.bin"), boundaryLike) + kClose,
       "f:f/b.bin[]=" + boundaryLike},
      {"line ends at the end of content",
       part(cd, "line\r\n") + part(cd, "\r") + part(cd, "\r\n") + part(cd, "\n") + kClose,
       "v:a=line\r\n|v:a=\r|v:a=\r\n|v:a=\n"},
      {"empty contents",
       "--XyZ\r\n" + fileHeaders("f", "e1") + "\r\n--XyZ\r\n" + fileHeaders("f", "e2") + "\r\n\r\n" + kClose,
       "f:f/e1[]=|f:f/e2[]="},
      {"only the closing boundary", "--XyZ--", ""},
      {"only the closing boundary and a line end", "--XyZ--\r\nafter", ""},
      {"parts without a usable disposition are skipped",
       part("", "no headers") + part("Content-Type: text/plain\r\n", "no disposition") +
           part("Content-Disposition: attachment; name=\"a\"\r\n", "attachment") +
           part(disposition("filename=\"n.txt\""), "no name") + part(disposition("name=\"\""), "empty name") +
           part(cd, "kept") + kClose,
       "v:a=kept"},
      {"parameter syntax",
       part("Content-Disposition: FORM-DATA ; NAME = \"q\\\"uote\" ; FileName=\"C:\\dir\\my file.txt\";\r\n", "1") +
           part("Content-Disposition: form-data; name=tok; filename=b.txt; extra=\"\"\r\n", "2") + kClose,
       "f:q\"uote/C:\\dir\\my file.txt[]=1|f:tok/b.txt[]=2"},
      {"extended file names",
       part(disposition("name=\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''%D1%84%D0%B0%D0%B9%D0%BB.txt"), "1") +
           part(disposition("name=\"f\"; filename*=utf-8'ru'only%20ext.txt"), "2") +
           part(disposition("name=\"f\"; filename=\"fallback.txt\"; filename*=ISO-8859-1''%E9.txt"), "3") +
           part(disposition("name=\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''%zz"), "4") + kClose,
       "f:f/файл.txt[]=1|f:f/only ext.txt[]=2|f:f/fallback.txt[]=3|f:f/fallback.txt[]=4"},
      {"file names reduced to their last element",
       part(fileHeaders("f", "dir/a.txt"), "1") + part(fileHeaders("f", "/abs/dir/b"), "2") +
           part(fileHeaders("f", "trailing//"), "3") + part(fileHeaders("f", "/"), "4") +
           part(fileHeaders("f", "///"), "5") + part(fileHeaders("f", "../up"), "6") + kClose,
       "f:f/a.txt[]=1|f:f/b[]=2|f:f/trailing[]=3|f:f//[]=4|f:f//[]=5|f:f/up[]=6"},
      {"empty file name makes a plain value", part(disposition("name=\"v\"; filename=\"\""), "x") + kClose, "v:v=x"},
      {"first Content-Type of a part",
       part(fileHeaders("f", "p.png") + "content-type: image/png\r\nContent-Type: text/plain\r\n", "1") + kClose,
       "f:f/p.png[image/png]=1"},
      {"a thousand parts", thousand, ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : kChunkings) {
      auto f = readForm(c.body, chunk);
      // This check must end the test on failure, since the next line reads the form.
      ASSERT_TRUE(f.has_value()) << c.why << ", chunks of " << chunkName(chunk) << ": " << f.error().text();
      EXPECT_EQ(describe(*f), c.form) << c.why << ", chunks of " << chunkName(chunk);
    }
  }
}

TEST(FormReader, KeepsPartHeadersInOrderWithFoldedLines) {
  // Fed byte by byte, so a line end arrives before the reader can know whether the next line
  // continues the field. Each fold is joined with a single space whatever blanks surround it:
  // "one\r\n\t two \r\n  three" becomes "one two three".
  std::string body = part(fileHeaders("f", "a") + "X-Folded: one\r\n\t two \r\n  three\r\nX-Empty:\r\n", "") + kClose;
  auto f = readForm(body, 1);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  ASSERT_EQ(f->files.size(), 1u);
  const auto& all = f->files[0].headers().all();
  // Continuation lines make no entries of their own, and a field with an empty value is still
  // kept, which gives three entries.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "Content-Disposition");
  EXPECT_EQ(all[0].second, "form-data; name=\"f\"; filename=\"a\"");
  EXPECT_EQ(all[1].second, "one two three");
  EXPECT_EQ(all[2].first, "X-Empty");
  EXPECT_EQ(all[2].second, "");
  EXPECT_EQ(f->files[0].contentType(), "");
}

TEST(FormReader, FirstFilePartOfAFieldAndOrderOfParts) {
  // The name "file" is used by a value and by two files, so the lookups must keep the kinds apart:
  // file() passes over the value, and value() passes over the files.
  std::string body = part(valueHeaders("file"), "plain value") + part(fileHeaders("other", "o.txt"), "o") +
                     part(fileHeaders("file", "first.txt", "text/plain"), "first") + part(valueHeaders("note"), "n1") +
                     part(fileHeaders("file", "second.txt"), "second") + part(valueHeaders("note"), "n2") + kClose;
  auto f = readForm(body);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  const FilePart* file = f->file("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName(), "first.txt");
  EXPECT_EQ(file->contentType(), "text/plain");
  EXPECT_EQ(contentOf(*file), "first");
  EXPECT_EQ(f->file("nothing"), nullptr);
  EXPECT_EQ(f->value("file"), "plain value");
  // A missing value is nullopt, which keeps it distinct from a field that was sent empty.
  EXPECT_EQ(f->value("missing"), std::nullopt);
  EXPECT_EQ(f->valuesOf("note"), (std::vector<std::string_view>{"n1", "n2"}));
  EXPECT_EQ(describe(*f),
            "v:file=plain value|v:note=n1|v:note=n2|f:other/o.txt[]=o|f:file/first.txt[text/plain]=first|"
            "f:file/second.txt[]=second");
}

// A private temporary directory for spool files, with counters of the files
// in it and of this process's descriptors that refer to files there.
class Spooling : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp writes the chosen name over the X characters in
    // place.
    char tmpl[] = "/tmp/multipart-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The text is copied before setenv runs, since changing the environment may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means that TMPDIR was not set before, which is restored by unsetting it
    // and not by setting an empty string.
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  // Counts the direct entries of the directory, subdirectories included. An unlinked file is not
  // among them, even while it is open; openSpools finds those.
  size_t filesInDir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  // Walks this process's descriptors through their links in /proc. For an unlinked file Linux
  // still reports the old path with a suffix added, so comparing the start of the path finds it.
  // Files in a subdirectory of dir_ do not match.
  size_t openSpools() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor may be closed between listing and reading its link, so an error here skips
      // the entry instead of throwing.
      std::error_code ec;
      fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(dir_ + "/stowage-form-")) ++n;
    }
    return n;
  }

  std::string dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(Spooling, FilePartsBeyondTheBudgetGoWholeToOneSpoolFile) {
  // Budget 100: a (60) stays in memory, b (50) does not fit the 40 left and
  // goes whole to the file, c (40) fits exactly, d (1) finds nothing left,
  // e is empty. The value does not count against the file budget.
  std::string a(60, 'a'), b = std::string(49, 'b') + "\r", c(40, 'c');
  std::string body = part(fileHeaders("f", "a"), a) + part(valueHeaders("v"), std::string(500, 'v')) +
                     part(fileHeaders("f", "b"), b) + part(fileHeaders("f", "c"), c) +
                     part(fileHeaders("f", "d"), "d") + part(fileHeaders("f", "e"), "") + kClose;
  for (size_t chunk : kChunkings) {
    SCOPED_TRACE("chunks of " + chunkName(chunk));
    auto f = readForm(body, chunk, 100);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_EQ(f->files.size(), 5u);
    EXPECT_EQ(f->value("v"), std::string(500, 'v'));
    const std::string want[] = {a, b, c, "d", ""};
    const bool inMemory[] = {true, false, true, false, true};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(f->files[i].inMemory(), inMemory[i]) << i;
      // Reading in pieces of 7 makes several reads at growing offsets. For d, which begins at byte
      // 50 of the shared file, each read must be shifted by the part's own offset and stop at the
      // part's end.
      EXPECT_EQ(contentOf(f->files[i], 7), want[i]) << i;
    }
    const FilePart &fb = f->files[1], &fd = f->files[3];
    EXPECT_EQ(f->files[0].fd(), -1);
    EXPECT_EQ(fb.memory(), "");
    ASSERT_GE(fb.fd(), 0);
    // Both spooled parts share one descriptor and lie back to back: b takes bytes 0 to 49, d takes
    // byte 50, and the file is 51 bytes long. Parts a and c, which were kept in memory, leave
    // nothing in it.
    EXPECT_EQ(fb.fd(), fd.fd());
    EXPECT_EQ(fb.offset(), 0);
    EXPECT_EQ(fd.offset(), 50);
    std::string raw(51, '\0');
    ASSERT_EQ(::pread(fb.fd(), raw.data(), raw.size(), 0), 51);
    EXPECT_EQ(raw, b + "d");
    struct stat st {};
    ASSERT_EQ(::fstat(fb.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "the spool file should be unlinked";
    EXPECT_EQ(st.st_size, 51);
    EXPECT_EQ(filesInDir(), 0u);
    EXPECT_EQ(openSpools(), 1u);
  }
  // Each form is destroyed at the end of its round, so a descriptor still open here would be a
  // leak.
  EXPECT_EQ(openSpools(), 0u);
}

TEST_F(Spooling, LargeFileReadsBackExactly) {
  // A few MiB of varied bytes with boundary-like runs, after an in-memory
  // file that leaves too little budget.
  std::mt19937 rng(7);
  std::string big(3 * 1024 * 1024 + 123, '\0');
  for (char& ch : big) ch = static_cast<char>(rng());
  // Each run is a complete delimiter start followed by a byte that cannot end a boundary line, so
  // it must be read as content. Nine bytes give way to eight, so big shrinks by one each time, and
  // the checks below use its final size.
  for (size_t at = 1000; at + 16 < big.size(); at += 65521) big.replace(at, 9, "\r\n--XyZ\x01");
  // Takes 700 KiB of the 1 MiB budget used below and leaves 324 KiB, far too little for the large
  // file.
  std::string small(700 * 1024, 's');
  std::string body = part(fileHeaders("f", "small"), small) + part(fileHeaders("file", "big.bin"), big) + kClose;
  for (size_t chunk : {size_t{65536}, size_t{1000003}, size_t{4093}}) {
    SCOPED_TRACE("chunks of " + chunkName(chunk));
    auto f = readForm(body, chunk, 1 << 20);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_EQ(f->files.size(), 2u);
    EXPECT_TRUE(f->files[0].inMemory());
    EXPECT_FALSE(f->files[1].inMemory());
    EXPECT_EQ(f->files[1].size(), static_cast<int64_t>(big.size()));
    // Comparing inside EXPECT_TRUE keeps megabytes of content out of the message when the check
    // fails.
    EXPECT_TRUE(contentOf(f->files[1], 100000) == big);
    EXPECT_TRUE(contentOf(f->files[0]) == small);
  }
}

// While a spooled file arrives, the reader tells where its content began in
// the body; with the closing line's length, that foretells the file's size
// when it is the last part.
TEST_F(Spooling, ASpooledPartKnowsWhereItBeganAndHowTheBodyCloses) {
  std::string content(5000, 'x');
  // Replaces nine bytes with eight, so the content is 4999 bytes long from here on. The run looks
  // like a delimiter and must not disturb the start that the reader reports.
  content.replace(1234, 9, "\r\n--XyZ\x01");
  struct Case {
    std::string name, body;
  } cases[] = {
      {"after a preamble and a value", "preamble\r\n" + part(valueHeaders("v"), "value") +
                                           part(fileHeaders("file", "a.bin"), content) + kClose},
      {"bare line feeds", "--XyZ\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\n\n" + content +
                              "\n--XyZ--\n"},
  };
  for (const auto& c : cases) {
    // The content is the first place in either body with five x in a row, so this finds its first
    // byte.
    const int64_t start = static_cast<int64_t>(c.body.find(std::string(5, 'x')));
    // (Fed whole, the body has ended before anyone could look.)
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", chunks of " + chunkName(chunk));
      // With a budget of 0, a file part that is not empty goes to the spool file.
      auto reader = FormReader::start(kType, 0);
      ASSERT_TRUE(reader.has_value());
      int seen = 0;
      for (size_t i = 0; i < c.body.size(); i += chunk) {
        ASSERT_TRUE(reader->feed(std::string_view(c.body).substr(i, std::min(chunk, c.body.size() - i))));
        auto spooling = reader->spooling();
        // There is nothing to check before the spooled part begins or after it has ended.
        if (!spooling) continue;
        ++seen;
        EXPECT_EQ(spooling->start, start);
        // In the body with bare line feeds the content starts at byte 69 and the closing
        // "\n--XyZ--\n" takes 9 bytes of 5077, which leaves 5077 - 69 - 9 = 4999. With CRLF line
        // ends the closing line takes 11.
        EXPECT_EQ(static_cast<int64_t>(c.body.size()) - spooling->start - reader->closingLength(),
                  static_cast<int64_t>(content.size()));
      }
      // Without this the checks inside the loop could pass by never running.
      EXPECT_GT(seen, 0);
      auto form = reader->finish();
      ASSERT_TRUE(form.has_value()) << form.error().text();
      EXPECT_EQ(form->files.at(0).size(), static_cast<int64_t>(content.size()));
    }
  }
}

// With a pool, a form's spool file outlives the form only to serve the next
// one made in the same directory, from its start: older bytes past the new
// end never reach a part. The pool keeps no more files and bytes than it may,
// and none past its idle time.
TEST_F(Spooling, APoolKeepsFilesForTheNextForm) {
  // The pool may keep one file of up to 1000 bytes for one second. The sizes used below, 600 and
  // 1500, lie on either side of that limit.
  auto pool = std::make_shared<SpoolPool>(1, 1000, std::chrono::seconds(1));
  auto read = [&](const std::string& body) {
    auto reader = FormReader::start(kType, 0, nullptr, pool);
    EXPECT_TRUE(reader.has_value());
    EXPECT_TRUE(reader->feed(body).has_value());
    auto form = reader->finish();
    EXPECT_TRUE(form.has_value()) << form.error().text();
    return std::move(*form);
  };
  // The inode tells whether two forms used the same file. A descriptor number would not, since it
  // can be given out again after a close.
  auto inode = [](const FilePart& f) {
    struct stat st {};
    EXPECT_EQ(::fstat(f.fd(), &st), 0);
    return st.st_ino;
  };
  const std::string big(600, 'b'), small(50, 's');
  ino_t first = 0;
  {
    Form f = read(part(fileHeaders("f", "a"), big) + kClose);
    first = inode(f.files[0]);
  }
  // The form is gone, so the one descriptor still open is the pool's.
  EXPECT_EQ(pool->kept(), 1u);
  EXPECT_EQ(openSpools(), 1u);
  {
    Form f = read(part(fileHeaders("f", "b"), small) + part(fileHeaders("f", "c"), "cc") + kClose);
    // A file lent to a form does not count as kept until that form releases it.
    EXPECT_EQ(pool->kept(), 0u);
    EXPECT_EQ(inode(f.files[0]), first) << "the kept file was not reused";
    EXPECT_EQ(f.files[0].offset(), 0);
    // The file held 600 bytes before and now gets 50 and then 2. Reading each part back shows its
    // own bytes and nothing left over from the earlier form.
    EXPECT_EQ(contentOf(f.files[0]), small);
    EXPECT_EQ(contentOf(f.files[1]), "cc");
  }
  {
    // Two forms at once: the second makes a file of its own, and only one
    // of them is kept afterwards.
    Form one = read(part(fileHeaders("f", "a"), big) + kClose);
    Form two = read(part(fileHeaders("f", "a"), big) + kClose);
    // The first form takes the kept file, so the pool has nothing left for the second. When both
    // end, the limit of one file means that one of the two is closed.
    EXPECT_NE(inode(one.files[0]), inode(two.files[0]));
    EXPECT_EQ(openSpools(), 2u);
  }
  EXPECT_EQ(pool->kept(), 1u);
  EXPECT_EQ(openSpools(), 1u);
  // A file larger than the pool may keep is closed.
  { Form f = read(part(fileHeaders("f", "a"), std::string(1500, 'l')) + kClose); }
  EXPECT_EQ(pool->kept(), 0u);
  EXPECT_EQ(openSpools(), 0u);
  // Past its idle time a kept file is closed at the pool's next use.
  { Form f = read(part(fileHeaders("f", "a"), big) + kClose); }
  EXPECT_EQ(pool->kept(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    Form f = read(part(fileHeaders("f", "a"), small) + kClose);
    // Only the new form's file is open; the expired one would have made it two.
    EXPECT_EQ(openSpools(), 1u);
  }
  // Nor is a kept file used for another temporary directory.
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ::setenv("TMPDIR", other.c_str(), 1);
  {
    Form f = read(part(fileHeaders("f", "a"), small) + kClose);
    // The file kept for the first directory stays in the pool, and the new form gets its own file
    // under the other path.
    EXPECT_EQ(pool->kept(), 1u);
    EXPECT_TRUE(fs::read_symlink("/proc/self/fd/" + std::to_string(f.files[0].fd())).string().starts_with(other + "/"));
  }
  EXPECT_EQ(filesInDir(), 1u);  // only the directory
}

TEST_F(Spooling, NoSpoolOutlivesItsParts) {
  std::string spillBody =
      part(fileHeaders("f", "a"), std::string(300, 'a')) + part(fileHeaders("f", "b"), "bb") + kClose;
  {
    // With a budget of 100, the part of 300 bytes is spooled while "bb" stays in memory.
    auto f = readForm(spillBody, 7, 100);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(openSpools(), 1u);
    // A part moved out of the form keeps the file readable on its own.
    FilePart kept = std::move(f->files[0]);
    f = Form();
    EXPECT_EQ(openSpools(), 1u);
    EXPECT_EQ(contentOf(kept), std::string(300, 'a'));
  }
  EXPECT_EQ(openSpools(), 0u);

  // Stops inside the content with no delimiter after it, so the part is still open and its bytes
  // are already in the spool file.
  std::string spilledPrefix = "--XyZ\r\n" + fileHeaders("f", "a") + "\r\n" + std::string(300, 'a');
  {
    // Malformed after spilling: the reader lets go of the file at once.
    auto r = FormReader::start(kType, 100);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->feed(spilledPrefix).has_value());
    EXPECT_EQ(openSpools(), 1u);
    // The reader stays alive past the count below, so the file must be released by the failure
    // itself and not by the destructor.
    EXPECT_FALSE(r->feed(std::string_view("\r\n--XyZ junk\r\n")).has_value());
    EXPECT_EQ(openSpools(), 0u);
  }
  {
    // The body stops arriving: finish fails and lets go of the file.
    auto r = FormReader::start(kType, 100);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->feed(spilledPrefix).has_value());
    EXPECT_FALSE(r->finish().has_value());
    EXPECT_EQ(openSpools(), 0u);
  }
  {
    // The client hangs up: the reader is dropped mid-part (after a move,
    // which hands the file over).
    std::optional<FormReader> held;
    {
      auto r = FormReader::start(kType, 100);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->feed(spilledPrefix).has_value());
      held.emplace(std::move(*r));
    }
    EXPECT_EQ(openSpools(), 1u);
  }
  EXPECT_EQ(openSpools(), 0u);
  EXPECT_EQ(filesInDir(), 0u);
}

// With a closing pool, the spool file is let go on that pool's thread
// wherever its last holder drops it: a finished form, a reader abandoned in
// the middle of a part, or a holder of the file alone, each dropped on an
// I/O thread (where a close stops the process). While the pool's thread is
// busy, the file stays open.
TEST_F(Spooling, AClosingPoolClosesTheSpoolFileOnItsThread) {
  const std::string prefix = "--XyZ\r\n" + fileHeaders("f", "a") + "\r\n" + std::string(300, 'a');
  const std::string whole = prefix + "\r\n" + std::string(kClose);
  // A single thread makes the pool run its jobs one after another, and the steps below rely on
  // that order.
  WorkPool closer(1, "test-close");
  // The reader keeps using the pool whose address it is given, so the pool is declared first and
  // outlives the readers and forms made here.
  auto reader = [&](std::string_view body) {
    auto r = FormReader::start(kType, 100, nullptr, nullptr, &closer);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r->feed(body).has_value());
    return std::make_shared<FormReader>(std::move(*r));
  };
  auto form = [&] {
    auto f = reader(whole)->finish();
    EXPECT_TRUE(f.has_value()) << f.error().text();
    return std::make_shared<Form>(std::move(*f));
  };
  // Holding each object as shared_ptr<const void> lets the loop drop different types in the same
  // way, and the right destructor still runs. In the last case the form is a temporary, so the
  // returned handle is the only holder left.
  const struct {
    const char* name;
    std::function<std::shared_ptr<const void>()> hold;
  } cases[] = {
      {"form", [&] { return form(); }},
      {"reader in the middle of a part", [&] { return reader(prefix); }},
      {"holder of the file", [&] { return form()->files.at(0).keepFile(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const void> held = c.hold();
    EXPECT_EQ(openSpools(), 1u);
    std::atomic<bool> release{false};
    // Occupies the pool's only thread, so a close handed to it must wait. If the file were closed
    // by the thread that drops it, the count after the drop would already be 0.
    closer.post([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    testing::runOnIoThread([&] { held.reset(); });
    EXPECT_EQ(openSpools(), 1u);
    // The waiting job refers to this flag by reference. Waiting for a later job on the same thread
    // also makes sure that the first one has ended before the flag goes out of scope.
    release = true;
    // Jobs run in the order they came: the close has run before this one.
    EXPECT_TRUE(blockOn(closer.run(Context(), [] { return Status{}; })));
    EXPECT_EQ(openSpools(), 0u);
  }
}

// Forms that share a FormMemory keep no more in memory between them than
// its limit: a file that does not fit goes to the spool file, a value that
// does not fit fails its form, and each form gives back what it held when
// the last of it is gone, whichever way it ends.
TEST_F(Spooling, FormsShareOneMemoryLimit) {
  auto shared = std::make_shared<FormMemory>(1000);
  auto read = [&](std::string_view body) -> Result<Form> {
    // The reader's own budget is 64 MiB, far above the sizes used here, so only the shared limit
    // of 1000 bytes can take effect.
    auto reader = FormReader::start(kType, 64 << 20, shared);
    if (!reader) return std::unexpected(reader.error());
    for (size_t i = 0; i < body.size(); i += 7)
      if (Status s = reader->feed(body.substr(i, std::min<size_t>(7, body.size() - i))); !s)
        return std::unexpected(s.error());
    return reader->finish();
  };
  auto fileForm = [](size_t size) { return part(fileHeaders("f", "a"), std::string(size, 'a')) + kClose; };

  auto first = read(fileForm(800));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->files[0].inMemory());
  EXPECT_EQ(shared->held(), 800);

  // 800 of the 1000 bytes are taken, and 400 do not fit the remaining 200. The file is spooled
  // whole and adds nothing to the shared count.
  auto second = read(fileForm(400));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE(second->files[0].inMemory());
  EXPECT_EQ(contentOf(second->files[0]), std::string(400, 'a'));
  EXPECT_EQ(shared->held(), 800);

  // The first value would bring the count to 950, but the second would need 1100. A value has no
  // spool file to go to, so the form fails and its share is given back, which returns the count to
  // 800.
  auto values = read(part(valueHeaders("v"), std::string(150, 'v')) + part(valueHeaders("w"), std::string(150, 'w')) +
                     kClose);
  ASSERT_FALSE(values.has_value());
  EXPECT_EQ(values.error().text(), "multipart: no memory left for form values");
  EXPECT_EQ(shared->held(), 800);

  // A part moved out of its form still holds its share.
  FilePart kept = std::move(first->files[0]);
  first = Form();
  EXPECT_EQ(shared->held(), 800);
  kept = FilePart();
  // The second form still exists, but its content is on disk, so nothing is held any more.
  EXPECT_EQ(shared->held(), 0);

  auto third = read(fileForm(400));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->files[0].inMemory());
  EXPECT_EQ(shared->held(), 400);
  {
    // Dropped mid-part, and failed: both give back at once.
    auto r = FormReader::start(kType, 64 << 20, shared);
    ASSERT_TRUE(r->feed("--XyZ\r\n" + fileHeaders("f", "a") + "\r\n" + std::string(300, 'a')).has_value());
    // The count is 400 from the third form plus 300 from this unfinished part, so memory is
    // charged while content arrives and not when a part ends.
    EXPECT_EQ(shared->held(), 700);
    auto failed = FormReader::start(kType, 64 << 20, shared);
    // The first part is read in full before the second one fails on its header. The failed reader
    // is still in scope when the count is checked, so the failure itself gives back what it held.
    ASSERT_FALSE(failed->feed(part(valueHeaders("v"), "vvv") + "--XyZ\r\nno colon\r\n").has_value());
    EXPECT_EQ(shared->held(), 700);
  }
  EXPECT_EQ(shared->held(), 400);
  third = Form();
  EXPECT_EQ(shared->held(), 0);
}

TEST_F(Spooling, UnusableTemporaryDirectoryFailsOnlyWhenSpilling) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  // The file has 300 bytes: a budget of 100 forces it to spool and fails on the missing directory,
  // while a budget of 300 fits it exactly and never needs the directory.
  std::string body = part(fileHeaders("f", "a"), std::string(300, 'a')) + kClose;
  auto f = readForm(body, kWhole, 100);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().text().starts_with("multipart: spool file: ")) << f.error().text();
  auto fits = readForm(body, kWhole, 300);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_TRUE(fits->files[0].inMemory());
}

TEST(FormReader, TenThousandTinyPartsAreRefusedAtTheLimit) {
  auto r = FormReader::start(kType, 64 << 20);
  ASSERT_TRUE(r.has_value());
  std::string tiny = part(valueHeaders("a"), "x");
  // Stays -1 if no feed fails, which cannot equal the limit. Since i counts from 0, a failure at i
  // means that i parts were accepted before it.
  int failedAt = -1;
  for (int i = 0; i < 10000; ++i) {
    if (!r->feed(tiny)) {
      failedAt = i;
      break;
    }
  }
  // The part after the thousandth is refused once its header block is read.
  EXPECT_EQ(failedAt, kMultipartMaxParts);
}

TEST(FormReader, HeaderBlockIsRefusedBeforeItGrowsPastTheLimit) {
  auto r = FormReader::start(kType, 64 << 20);
  ASSERT_TRUE(r.has_value());
  std::string head = "--XyZ\r\nX-Long: ";
  size_t fed = 0;
  bool failed = false;
  // The bound of 1 MiB ends the loop even if the reader never refuses. The increments also run
  // after the failing round, so fed includes the refused byte.
  for (size_t i = 0; i < (1u << 20) && !failed; ++i, ++fed) {
    char c = i < head.size() ? head[i] : 'a';
    failed = !r->feed(std::string_view(&c, 1));
  }
  EXPECT_TRUE(failed);
  // The allowance of head.size() covers the boundary line, which precedes the header block, so the
  // limit is checked while bytes arrive and not after the line has ended.
  EXPECT_LE(fed, kMultipartMaxHeaderBytes + head.size());
}

TEST(FormReader, PlainValuesAreBoundedTogether) {
  // With no file budget the values may take 10 MiB in all.
  std::string big = part(valueHeaders("v"), std::string(kMultipartExtraMemory, 'v')) + kClose;
  // The value alone is as large as the whole extra allowance, and it is already refused.
  auto f = readForm(big, 65536, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "multipart: form values too large");

  // A piece has 614400 bytes. Ten make 6144000, below the 10485760 allowed, and twenty make
  // 12288000, above it, although each piece alone would fit. The limit therefore applies to the
  // sum.
  std::string piece(600 << 10, 'p');
  std::string fits, tooMuch;
  for (int i = 0; i < 10; ++i) fits += part(valueHeaders("v"), piece);
  for (int i = 0; i < 20; ++i) tooMuch += part(valueHeaders("v"), piece);
  auto ok = readForm(fits + kClose, 65536, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->valuesOf("v").size(), 10u);
  EXPECT_FALSE(readForm(tooMuch + kClose, 65536, 0).has_value());
}

TEST(FormReader, AcceptsNothingAfterFailureOrFinish) {
  auto r = FormReader::start(kType, 1024);
  ASSERT_TRUE(r.has_value());
  auto bad = r->feed(std::string_view("--XyZ\r\nno colon\r\n"));
  ASSERT_FALSE(bad.has_value());
  // The body is well formed, yet the reader stays failed and repeats its first error from both
  // feed and finish, so a caller may look at the error late and still see the cause.
  auto again = r->feed(std::string_view(part(valueHeaders("a"), "1") + kClose));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), bad.error().text());
  auto fin = r->finish();
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().text(), bad.error().text());

  auto done = FormReader::start(kType, 1024);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->feed(std::string_view(part(valueHeaders("a"), "1") + kClose)).has_value());
  ASSERT_TRUE(done->finish().has_value());
  // Finishing ends the reader for good, even after a success: neither more input nor a second
  // finish is accepted.
  EXPECT_FALSE(done->feed(std::string_view("x")).has_value());
  EXPECT_FALSE(done->finish().has_value());
}

// Damaged bodies: the outcome does not depend on the chunking, and a form
// never holds more content than the body had.
TEST(FormReader, DamagedBodiesReadAlikeInAnyChunksAndNeverGrow) {
  // The seeds cover CRLF and bare LF bodies, values, files, an extended file name and content made
  // of line ends, so small edits land on different parts of the syntax.
  const std::string seeds[] = {
      part(valueHeaders("a"), "1") + part(fileHeaders("file", "dir/x.txt", "text/plain"), "hello\r\n--XyZx") +
          part(fileHeaders("g", "y"), std::string(40, 'y')) + kClose,
      "pre\r\n--XyZ\n" + valueHeaders("a") + "\nv\n--XyZ\n" + fileHeaders("f", "z") + "\n\n--XyZ--\n",
      part(disposition("name=\"f\"; filename*=UTF-8''%41; filename=\"q\\\"\""), "\r\r\n\n") + kClose,
  };
  const char alphabet[] = "\r\n-XyZ \t\";=:\\a";
  // The fixed seed gives the same bodies on each run of the same build, so a failure can be
  // reproduced.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string body = seeds[iter % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 3);
    // An erase may empty the body, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0:
          // The size less one leaves out the terminating NUL of the array. The other characters
          // have a meaning in the syntax or occur in the boundary, so these edits are more likely
          // to hit a rule than a random byte.
          body[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // Both erase and substr stop at the end of the string, so a count that runs past it is
          // harmless.
          body.erase(at, 1 + rng() % 4);
          break;
        case 2:
          body.insert(at, body.substr(rng() % body.size(), 1 + rng() % 12));
          break;
        case 3:
          body[at] = static_cast<char>(rng());
          break;
      }
    }
    // A budget of 0 to 63 bytes sends some files to memory and others to the spool file, and both
    // reads of a body use the same one.
    int64_t maxMemory = static_cast<int64_t>(rng() % 64);
    auto whole = readForm(body, kWhole, maxMemory);
    size_t chunk = 1 + rng() % 9;
    auto cut = readForm(body, chunk, maxMemory);
    // Both reads must agree on success or failure, and on failure also on the error text, so the
    // first fault found may not depend on where the chunks are cut.
    ASSERT_EQ(whole.has_value(), cut.has_value()) << "chunks of " << chunk << ", body " << ::testing::PrintToString(body);
    if (!whole) {
      EXPECT_EQ(whole.error().text(), cut.error().text());
      continue;
    }
    ++accepted;
    EXPECT_EQ(describe(*whole), describe(*cut)) << ::testing::PrintToString(body);
    // Adds up value and file content alone, without names or headers. A sum above the body's size
    // would mean that some bytes were handed out twice.
    int64_t held = 0;
    for (const auto& [k, v] : whole->values) held += static_cast<int64_t>(v.size());
    for (const FilePart& f : whole->files) held += f.size();
    EXPECT_LE(held, static_cast<int64_t>(body.size()));
  }
  // The damage leaves some bodies readable, so both outcomes were compared.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 2900);
}

// Feeding and finishing may write to the spool file: an I/O thread that
// reaches either stops the process.
TEST(FormReaderDeathTest, StaysOffTheIoThreads) {
  // In this style gtest starts the test program again for each death check instead of only
  // forking, which matters because the statement starts another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto reader = FormReader::start(kType, 0);
  ASSERT_TRUE(reader);
  EXPECT_DEATH(testing::runOnIoThread([&] { (void)reader->feed(part(valueHeaders("a"), "1")); }),
               "stowage: FormReader::feed must not run on an I/O thread");
  EXPECT_DEATH(testing::runOnIoThread([&] { (void)reader->finish(); }),
               "stowage: FormReader::finish must not run on an I/O thread");
  // The statements above ran in child processes, so this reader has been neither fed nor finished
  // and still works off the I/O thread.
  ASSERT_TRUE(reader->feed(part(valueHeaders("a"), "1") + kClose));
  EXPECT_TRUE(reader->finish());
}

// Closing a spool file drops its pages, a while for a large one: an I/O
// thread that lets go of one stops the process.
TEST(SpoolFileDeathTest, ClosesStayOffTheIoThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto spool = SpoolFile::create();
  ASSERT_TRUE(spool) << spool.error().text();
  EXPECT_DEATH(testing::runOnIoThread([&] { spool->reset(); }), "stowage: SpoolFile close must not run on an I/O thread");
  // The reset above happened only in the child process, so the file is still open here and is
  // closed on the test's own thread, where that is allowed.
  spool->reset();
}

}  // namespace
}  // namespace stowage::http
