#include <memory>

#include "internal/httpapi/dist_files.h"
#include "internal/httpapi/router.h"
#include "internal/httpapi/static.h"

namespace stowage::httpapi {

namespace {

// A name that can stand for an entry inside the tree: no empty, "." or ".."
// element and no leading or trailing slash.
bool validTreeName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

http::Handler uiHandler() {
  auto tree = std::make_shared<FileTree>(distFiles());
  return [tree](http::ResponseWriter& w, http::Request& r) {
    std::string decoded = http::unescapePath(r.path).value_or(r.path);
    if (decoded != "/") {
      std::string name = cleanPath(decoded).substr(1);
      if (!validTreeName(name) || !tree->find(name)) {
        // Paths that name no file get the entry page, so client-side routes
        // can be opened directly.
        http::Request entry = r;
        entry.path = "/";
        entry.target = "/";
        if (!r.rawQuery.empty()) entry.target.append("?").append(r.rawQuery);
        return serveTree(*tree, w, entry);
      }
    }
    serveTree(*tree, w, r);
  };
}

}  // namespace stowage::httpapi
