/*
 * Answers requests from a map of names to bytes held in memory. The map is filled once, with an
 * entry for every parent directory as well as for each file, and lookups only read it. serveTree
 * settles the canonical form of the path first, by redirect if need be, and then picks a 404, a
 * directory's entry page, a listing or a file. File bytes go out through serveContent, which
 * checks preconditions before ranges and falls back to the whole file when a partial answer would
 * not be smaller.
 */
#include "internal/httpapi/webapp/static.h"

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/httpserver/media_type.h"

namespace stowage::httpapi {

// Directories aren't listed in the input; they are derived from the file paths. "assets/js/app.js"
// adds the file and the directories "assets" and "assets/js". Names are copied into the map, but
// the data stays a view, so the bytes must outlive the tree.
FileTree::FileTree(const std::vector<EmbeddedFile>& files) {
  // The root is entered by hand, so it can be found even when there are no files.
  entries_[""] = Entry{true, {}};
  for (const auto& f : files) {
    entries_[std::string(f.path)] = Entry{false, f.data};
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos; slash = f.path.find('/', slash + 1))
      entries_[std::string(f.path.substr(0, slash))] = Entry{true, {}};
  }
}

// The map's transparent comparator allows the lookup without building a std::string. The returned
// entry is a copy whose data still points at the original bytes.
std::optional<FileTree::Entry> FileTree::find(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Names with a common prefix lie next to each other in the sorted map, so the scan starts at the
// prefix and stops at the first name without it.
std::vector<std::string> FileTree::list(std::string_view dir) const {
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::vector<std::string> out;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // An empty rest is the root's own entry, met when listing the root. A rest with a slash lies
    // deeper, and its directory has an entry of its own.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.push_back(std::string(rest) + (it->second.dir ? "/" : ""));
  }
  return out;
}

namespace {

// Drops trailing slashes first, so "/assets/" gives "assets". "/" alone gives an empty name.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".svg", "image/svg+xml"},
      {".json", "application/json"},             {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the part from the last dot counts, in any letter case: "app.min.JS" is matched as ".js".
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos)
    for (const auto& [ext, type] : kTypes)
      if (equalsIgnoreCaseASCII(name.substr(dot), ext)) return type;
  return "application/octet-stream";
}

// Relative redirect; the query string goes along.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

// Escapes a name for use as a relative link.
std::string linkEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The slash is kept so that a directory's trailing "/" survives in its link. "?", "#", "%",
    // spaces and bytes outside ASCII are escaped; a space becomes %20. The unsigned char keeps c
    // >> 4 within the 16 digits.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The link is escaped twice for two readers: linkEscape makes it a valid URL but keeps "&" and
// "'", which escapeMarkup then handles for the HTML attribute. The visible text needs only the
// second step.
void listDirectory(const FileTree& tree, std::string_view dir, http::ResponseWriter& w) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : tree.list(dir))
    page += "<a href=\"" + escapeMarkup(linkEscape(name)) + "\">" + escapeMarkup(name) + "</a>\n";
  page += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(page);
}

// Every range parseRanges returns has a length of at least 1 and ends within the body, so
// serveContent can slice without further checks.
struct ByteRange {
  size_t start, length;
};

// Parses a Range header against a body of `size` bytes. Nothing when the
// header is malformed; an empty list when no range overlaps the body.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<ByteRange> out;
  bool anyOverlap = false;
  for (std::string_view item : http::listElements(header.substr(6))) {
    if (item.empty()) continue;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
    int64_t a = 0, b = 0;
    // Keeps empty text, signs and blanks away from parseInt64, so "bytes=--5" is malformed rather
    // than a negative count.
    auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
    if (first.empty()) {  // suffix: the last N bytes
      if (!digits(last) || !parseInt64(last, b)) return std::nullopt;
      if (b == 0) continue;
      // For 1000 bytes, "-200" gives start 800 and length 200, while "-5000" is capped to the
      // whole body.
      size_t n = std::min<size_t>(static_cast<size_t>(b), size);
      if (size > 0) {
        out.push_back({size - n, n});
        anyOverlap = true;
      }
      continue;
    }
    if (!digits(first) || !parseInt64(first, a)) return std::nullopt;
    // A start at or past the end is valid but overlaps nothing, so it is skipped, not rejected.
    // This also guarantees size is at least 1 for the subtraction below.
    if (static_cast<uint64_t>(a) >= size) continue;
    size_t end = size - 1;
    if (!last.empty()) {
      if (!digits(last) || !parseInt64(last, b) || b < a) return std::nullopt;
      // Both ends are inclusive and the last one is capped: "900-5000" of 1000 bytes ends at 999,
      // which makes a length of 100.
      end = std::min<size_t>(static_cast<size_t>(b), size - 1);
    }
    out.push_back({static_cast<size_t>(a), end - static_cast<size_t>(a) + 1});
    anyOverlap = true;
  }
  if (!anyOverlap) out.clear();
  return out;
}

// True when a comma-separated list of entity tags holds "*".
bool listsAnyTag(std::string_view list) {
  for (std::string_view item : http::listElements(list))
    if (item == "*") return true;
  return false;
}

// Built-in files carry no validators (no ETag, no modification time), so a
// condition can only hold through "*". Answers and returns true when the
// request's preconditions end it.
bool answerPreconditions(http::ResponseWriter& w, const http::Request& r) {
  // If-Match is judged before If-None-Match, so a failed If-Match gives 412 whatever the other
  // header says. An empty value counts as absent.
  if (auto ifMatch = r.headers.get("If-Match"); ifMatch && !ifMatch->empty() && !listsAnyTag(*ifMatch)) {
    w.writeHeader(412);
    return true;
  }
  if (auto ifNoneMatch = r.headers.get("If-None-Match"); ifNoneMatch && listsAnyTag(*ifNoneMatch)) {
    w.writeHeader(r.method == "GET" || r.method == "HEAD" ? 304 : 412);
    return true;
  }
  return false;
}

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, std::string_view data) {
  if (answerPreconditions(w, r)) return;
  std::string type(contentTypeFor(name));
  w.header().set("Accept-Ranges", "bytes");
  auto rangeHeader = r.headers.get("Range");
  // A range of a resumed download is only safe against the same version of
  // the file; without validators If-Range can never vouch for that.
  if (r.headers.get("If-Range")) rangeHeader.reset();
  // The whole file, sent from where it lies.
  auto sendWhole = [&] {
    w.header().set("Content-Type", type);
    w.header().set("Content-Length", std::to_string(data.size()));
    w.writeHeader(200);
    w.writeStatic(data);
  };
  if (!rangeHeader) return sendWhole();
  auto ranges = parseRanges(*rangeHeader, data.size());
  if (!ranges || ranges->empty()) {
    // The asterisk form names no range and tells the client the actual size, from which it can ask
    // again.
    w.header().set("Content-Range", "bytes */" + std::to_string(data.size()));
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(416);
    w.write(ranges ? "invalid range: failed to overlap\n" : "invalid range\n");
    return;
  }
  size_t total = 0;
  for (const auto& rg : *ranges) total += rg.length;
  // For 1000 bytes, "0-599,400-999" adds up to 1200, so the answer is a plain 200 with the whole
  // file.
  if (total > data.size()) return sendWhole();  // ranges that add up to more than the file
  auto contentRange = [&](const ByteRange& rg) {
    // Content-Range names the last byte inclusively: start 900 and length 100 of 1000 become
    // "bytes 900-999/1000".
    return "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) + "/" +
           std::to_string(data.size());
  };
  if (ranges->size() == 1) {
    const auto& rg = ranges->front();
    w.header().set("Content-Range", contentRange(rg));
    w.header().set("Content-Type", type);
    w.header().set("Content-Length", std::to_string(rg.length));
    w.writeHeader(206);
    w.writeStatic(data.substr(rg.start, rg.length));
    return;
  }
  // Several ranges: one multipart/byteranges body, unless its part headers
  // would make it larger than the file itself; then the whole file goes, sent
  // from where it lies. So no answer held for a client costs more than the
  // file.
  auto bytes = randomBytes(30);
  // 30 bytes become 60 hex digits, a boundary that won't turn up in the file by chance. The fixed
  // text lets the answer go out even when no random bytes can be had.
  std::string random = bytes ? hexLower(*bytes) : "3d6b6a416f9b5";
  auto partHeader = [&](const ByteRange& rg) {
    return "\r\n--" + random + "\r\nContent-Range: " + contentRange(rg) + "\r\nContent-Type: " + type + "\r\n\r\n";
  };
  // The 8 bytes are the line break and two dashes before the boundary, and the two dashes and line
  // break after it.
  size_t bodySize = random.size() + 8;  // the closing delimiter
  for (const auto& rg : *ranges) {
    // Adds up the exact size before anything is copied. Checking inside the loop ends a long list
    // of tiny ranges as soon as their headers outweigh the file.
    bodySize += partHeader(rg).size() + rg.length;
    if (bodySize > data.size()) return sendWhole();
  }
  std::string body;
  body.reserve(bodySize);
  for (const auto& rg : *ranges) {
    body += partHeader(rg);
    body.append(data.substr(rg.start, rg.length));
  }
  body += "\r\n--" + random + "--\r\n";
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + random);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(206);
  w.write(body);
}

}  // namespace

void serveTree(const FileTree& tree, http::ResponseWriter& w, const http::Request& r, std::string_view urlPath) {
  // Gives a directory's entry page a single address: "/docs/index.html" redirects to "/docs/".
  // This happens before the lookup, so it applies whether or not such a file exists.
  if (urlPath.ends_with("/index.html")) return localRedirect(w, r, "./");

  // Names in the tree have no leading slash, so the first character is dropped; "/" becomes "",
  // the root entry.
  std::string name = cleanPath(urlPath).substr(1);
  auto entry = tree.find(name);
  if (!entry) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write("404 page not found\n");
    return;
  }
  if (entry->dir) {
    // Relative links in the page resolve against its address, so a directory must be shown with a
    // trailing slash. "/assets" is sent to "assets/", which the browser resolves to "/assets/".
    if (!urlPath.ends_with('/')) return localRedirect(w, r, std::string(baseName(urlPath)) + "/");
    std::string indexName = name.empty() ? "index.html" : name + "/index.html";
    if (auto index = tree.find(indexName); index && !index->dir) return serveContent(w, r, indexName, index->data);
    return listDirectory(tree, name, w);
  }
  // The reverse case: a file takes no trailing slash, so "/app.js/" goes to "../app.js", which
  // resolves to "/app.js".
  if (urlPath.ends_with('/')) return localRedirect(w, r, "../" + std::string(baseName(urlPath)));
  serveContent(w, r, name, entry->data);
}

}  // namespace stowage::httpapi
