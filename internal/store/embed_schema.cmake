# cmake -DIN=schema.sql -DOUT=schema_sql.cpp -P embed_schema.cmake
# Writes a source that defines kSchema (schema.h) as the bytes of IN plus a NUL.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from schema.sql by embed_schema.cmake; do not edit.
#include \"internal/store/schema.h\"

namespace stowage::store {

const char kSchema[] = {${bytes}0x00};

}  // namespace stowage::store
")
