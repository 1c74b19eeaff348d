# cmake -DWEB_DIR=<dir> -DOUT=<file.cpp> -P embed_assets.cmake
# Writes the built-in asset table: every file below WEB_DIR, sorted by its
# "/"-separated relative path in byte order, with its SHA-256 and content.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files COMPARE STRING)

# One time for all records: the newest file's modification time.
set(stamp 0)
foreach(f ${files})
  file(TIMESTAMP ${WEB_DIR}/${f} t "%s" UTC)
  if(t GREATER stamp)
    set(stamp ${t})
  endif()
endforeach()

set(arrays "")
set(records "")
set(i 0)
foreach(f ${files})
  file(READ ${WEB_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(SHA256 ${WEB_DIR}/${f} sha)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sha_bytes "${sha}")
  string(APPEND arrays "alignas(16) const unsigned char k${i}[] = {${bytes}0x00};\n")
  string(APPEND records
    "    {\"${f}\", ${stamp}u, ${stamp}u, {${sha_bytes}},\n"
    "     std::string_view(reinterpret_cast<const char*>(k${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT}.tmp
"// Generated from web/ by embed_assets.cmake; do not edit.
#include \"qel_web/assets.h\"

namespace qel_web {
namespace {
${arrays}
const EmbeddedAsset kAssets[] = {
${records}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

}  // namespace qel_web
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
