/*
 * Checks the scheme of a PostgreSQL URL, has libpq parse it, and keeps only the host, port and
 * database name, with defaults for a missing host or port.
 */
#include <libpq-fe.h>

#include "internal/config/config.h"

namespace stowage::config {

Result<PostgresTarget> parsePostgresURL(const std::string& url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://"))
    return fail("DATABASE_URL: ожидается адрес postgres:// или postgresql://");
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (!options) {
    std::string why = message ? message : "";
    PQfreemem(message);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // libpq quotes the piece it could not read, which may be the password.
    const size_t scheme = url.find("://") + 3;
    const size_t at = url.rfind('@', url.find_first_of("/?", scheme));
    if (at != std::string::npos && at > scheme)
      if (size_t colon = url.find(':', scheme); colon < at) {
        const std::string secret = url.substr(colon + 1, at - colon - 1);
        for (size_t p; !secret.empty() && (p = why.find(secret)) != std::string::npos;) why.replace(p, secret.size(), "***");
      }
    return fail("DATABASE_URL: " + why);
  }
  PostgresTarget t;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    // libpq lists the options it knows and leaves the value null for those not given.
    if (!o->val) continue;
    std::string_view key = o->keyword;
    // A host name replaces hostaddr, whichever comes first.
    if (key == "host" || (key == "hostaddr" && t.host.empty())) t.host = o->val;
    if (key == "port") t.port = o->val;
    if (key == "dbname") t.database = o->val;
  }
  PQconninfoFree(options);
  if (t.host.empty()) t.host = "localhost";
  if (t.port.empty()) t.port = "5432";
  return t;
}

}  // namespace stowage::config
