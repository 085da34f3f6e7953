/*
 * Builds the service's request handler once, at startup. NewRouter creates the route groups, binds
 * their methods into handlers with on, wraps those in a session or administrator guard, and
 * registers them with the router. The handler it returns shares ownership of the router, which
 * holds the handlers and through them the groups.
 */
#include "internal/httpapi/routes.h"

#include <memory>

#include "internal/base/work_pool.h"
#include "internal/httpapi/admin/admin.h"
#include "internal/httpapi/files/files.h"
#include "internal/httpapi/routing/respond.h"
#include "internal/httpapi/routing/router.h"
#include "internal/httpapi/session/session.h"
#include "internal/httpapi/webapp/ui.h"

namespace stowage::httpapi {

namespace {

// The largest upload, and what one upload keeps in memory before its file
// goes to a spool file.
constexpr int64_t kMaxUploadBody = int64_t{5} << 30;
// 64 << 20 is 67,108,864 bytes. The 5 << 30 above is 5,368,709,120, more than a 32-bit int holds,
// hence the int64_t.
constexpr int64_t kUploadMemory = int64_t{64} << 20;

// A handler calling `method` of the group `routes`, which it keeps alive.
template <class Routes>
http::Handler on(std::shared_ptr<const Routes> routes,
                 Task<void> (Routes::*method)(http::ResponseWriter&, http::Request&) const) {
  // The member function's task uses the group through `this`, so the group must live while
  // requests run; the captured pointer sees to that.
  return [routes = std::move(routes), method](http::ResponseWriter& w, http::Request& r) {
    return ((*routes).*method)(w, r);
  };
}

// Touches neither the database nor the object store, so it shows only that the process answers
// requests.
Task<void> healthz(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, std::map<std::string, std::string>{{"status", "ok"}});
  co_return;
}

}  // namespace

// The store is captured by reference in the guards, so it must outlive the returned handler.
http::Handler NewRouter(store::Store& st, s3store::Client& objects, const config::Config& cfg) {
  // One instance of each group serves all requests, and on accepts only const methods, so a
  // handler cannot change its group's plain members.
  auto session = std::make_shared<const SessionRoutes>(st, cfg);
  auto files = std::make_shared<const FileRoutes>(st, objects);
  auto admin = std::make_shared<const AdminRoutes>(st, objects);
  auto signedIn = [&st](http::Handler h) { return RequireAuth(st, std::move(h)); };
  auto adminOnly = [&st](http::Handler h) { return RequireAdmin(st, std::move(h)); };

  auto router = std::make_shared<Router>();
  router->handle("GET /healthz", healthz);
  // Unguarded, since a caller has no session before signing in.
  router->handle("POST /api/login", on(session, &SessionRoutes::login));
  router->handle("POST /api/logout", signedIn(on(session, &SessionRoutes::logout)));
  router->handle("GET /api/me", signedIn(on(session, &SessionRoutes::me)));
  // The guard added here settles only who is signed in; it is given no folder, so it cannot decide
  // rights to one.
  router->handle("GET /api/folders", signedIn(on(files, &FileRoutes::listFolders)));
  router->handle("GET /api/folders/{id}/files", signedIn(on(files, &FileRoutes::listFiles)));
  router->handle("POST /api/folders/{id}/files/upload-url", signedIn(on(files, &FileRoutes::uploadURL)));
  // Operators who serve people on slow links may give uploads longer. The
  // form is written to its spool file on the file pool, never on an I/O
  // thread.
  router->handle("POST /api/folders/{id}/files/upload", signedIn(on(files, &FileRoutes::upload)),
                 {.timeLimit = cfg.UploadTimeout,
                  .bodyLimit = kMaxUploadBody,
                  .formMemory = kUploadMemory,
                  .diskPool = &filePool()});
  // This and the routes below pass no options; the longer time limit and large body limit belong
  // to the upload alone.
  router->handle("GET /api/folders/{id}/files/download", signedIn(on(files, &FileRoutes::download)));
  router->handle("DELETE /api/folders/{id}/files", signedIn(on(files, &FileRoutes::deleteFile)));
  router->handle("GET /api/admin/users", adminOnly(on(admin, &AdminRoutes::listUsers)));
  router->handle("POST /api/admin/users", adminOnly(on(admin, &AdminRoutes::createUser)));
  router->handle("DELETE /api/admin/users/{id}", adminOnly(on(admin, &AdminRoutes::deleteUser)));
  router->handle("GET /api/admin/folders", adminOnly(on(admin, &AdminRoutes::listFolders)));
  router->handle("POST /api/admin/folders", adminOnly(on(admin, &AdminRoutes::createFolder)));
  router->handle("DELETE /api/admin/folders/{id}", adminOnly(on(admin, &AdminRoutes::deleteFolder)));
  router->handle("GET /api/admin/folders/{id}/permissions", adminOnly(on(admin, &AdminRoutes::folderPermissions)));
  router->handle("PUT /api/admin/folders/{id}/permissions", adminOnly(on(admin, &AdminRoutes::setPermission)));
  router->fallback(uiHandler());
  // Made now rather than by the first sign-in.
  (void)unknownUserHash();
  (void)passwordPool();
  (void)filePool();
  // The lambda holds the last share of the router once NewRouter returns, so dropping the handler
  // frees the routes too.
  return [router](http::ResponseWriter& w, http::Request& r) { return router->serve(w, r); };
}

}  // namespace stowage::httpapi
