#pragma once
// Serves a read-only tree of files held in memory: entry pages of
// directories, redirects to canonical paths, directory listings, content
// types by extension and byte ranges.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// A file whose bytes live as long as the process (built into the executable).
struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "assets/index-1a2b.js"
  std::string_view data;
};

class FileTree {
 public:
  explicit FileTree(const std::vector<EmbeddedFile>& files);

  struct Entry {
    bool dir = false;
    std::string_view data;  // files only
  };
  // Looks up a name relative to the root ("" is the root itself).
  std::optional<Entry> find(std::string_view name) const;
  // Names directly inside a directory in byte order of the names,
  // directories with a trailing "/".
  std::vector<std::string> list(std::string_view dir) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Answers r as a file server rooted at the tree would, for the percent-decoded
// `urlPath` (r's own path, or the one it is served as).
void serveTree(const FileTree& tree, http::ResponseWriter& w, const http::Request& r, std::string_view urlPath);

}  // namespace stowage::httpapi
