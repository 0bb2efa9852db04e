# Writes a C++ source holding every file under ASSET_DIR as a byte array, with the table that
# packed_assets() returns. Run at build time: cmake -DASSET_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${ASSET_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the array into lines of 32 bytes so the generated file stays readable by tools.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND arrays "const unsigned char asset_${index}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${name}\", {asset_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no files to pack in ${ASSET_DIR}")
endif()
set(content "// Generated from ${ASSET_DIR}; do not edit.
#include \"framework/assets.h\"

namespace velloran::framework {
namespace {
${arrays}
const PackedAsset table[] = {
${table}};
}  // namespace

std::span<const PackedAsset> packed_assets() { return table; }

}  // namespace velloran::framework
")
# Rewrite only on change, so that an unchanged page does not rebuild the program.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
