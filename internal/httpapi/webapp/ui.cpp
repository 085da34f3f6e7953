#include "internal/httpapi/webapp/ui.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/httpapi/webapp/dist_files.h"
#include "internal/httpapi/webapp/static.h"

namespace stowage::httpapi {

http::Handler uiHandler() {
  auto tree = std::make_shared<FileTree>(distFiles());
  return [tree](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    std::string path = percentDecode(r.path).value_or(r.path);
    // Paths that name no file get the entry page, so client-side routes can
    // be opened directly; method, headers and query stay those of r.
    std::string name = cleanPath(path).substr(1);
    bool namesAnEntry = !name.empty() && tree->find(name);
    serveTree(*tree, w, r, namesAnEntry ? std::string_view(path) : std::string_view("/"));
    co_return;
  };
}

}  // namespace stowage::httpapi
