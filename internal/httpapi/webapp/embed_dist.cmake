# cmake -DDIST=web/dist -DOUT=dist_files.cpp -P embed_dist.cmake
# Writes a source whose distFiles() (dist_files.h) holds every file of the
# built web application as bytes compiled into the executable.
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The web application is not built (${DIST}/index.html is missing): "
                      "run `npm ci && npm run build` in web/ first, or scripts/build.")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${n}[] = {${bytes}0x00};\n")
  string(APPEND entries "      {\"${f}\", std::string_view(reinterpret_cast<const char*>(file${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from web/dist by embed_dist.cmake; do not edit.
#include \"internal/httpapi/webapp/dist_files.h\"

namespace stowage::httpapi {
namespace {
${arrays}}  // namespace

const std::vector<EmbeddedFile>& distFiles() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}

}  // namespace stowage::httpapi
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
