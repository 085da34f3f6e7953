#pragma once
// The schemas, compiled into the program (see CMakeLists.txt here).

namespace stowage::store {

// schema.sql, for SQLite; NUL-terminated.
extern const char kSchema[];
// schema_postgres.sql; NUL-terminated.
extern const char kSchemaPostgres[];

}  // namespace stowage::store
