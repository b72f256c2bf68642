# Turns every file under a directory into a generated C++ table of
# (path, content type, bytes), so the user interface ships inside the
# executable. Used two ways: included from a CMakeLists.txt it defines
# corvanta_embed_assets(); run with `cmake -P` it writes the table.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_CORVANTA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  # corvanta_embed_assets(<directory> <output.cpp>)
  function(corvanta_embed_assets dir output)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${dir} -DOUTPUT=${output}
              -P ${_CORVANTA_EMBED_SCRIPT}
      DEPENDS ${files} ${_CORVANTA_EMBED_SCRIPT}
      COMMENT "Embedding user interface assets from ${dir}"
      VERBATIM)
  endfunction()
  return()
endif()

function(_content_type name out)
  string(TOLOWER "${name}" lower)
  get_filename_component(ext "${lower}" LAST_EXT)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html" OR ext STREQUAL ".htm")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(type "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(type "image/gif")
  elseif(ext STREQUAL ".webp")
    set(type "image/webp")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff")
    set(type "font/woff")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".ttf")
    set(type "font/ttf")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  elseif(ext STREQUAL ".wasm")
    set(type "application/wasm")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)

set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS files)
  file(SIZE "${ASSET_DIR}/${name}" size)
  file(READ "${ASSET_DIR}/${name}" hex HEX)
  # 32 bytes per line; every byte as \xHH so no escape runs into the next.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1," hex "${hex}")
  string(REGEX REPLACE "([^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,)" "\\1\n" hex "${hex}")
  string(REPLACE "," "" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  _content_type("${name}" type)
  string(APPEND arrays "constexpr char asset_${index}[] =\n    \"${escaped}\";\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", {asset_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "std::span<const EmbeddedAsset> embedded_assets() { return {}; }\n")
else()
  set(table "constexpr EmbeddedAsset assets[] = {\n${rows}};\n\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return assets; }\n")
  set(table "${arrays}\n${table}")
  set(table "namespace {\n\n${table}")
endif()

set(content "// Generated from ${ASSET_DIR}; do not edit.\n#include \"shell/embedded_assets.h\"\n\nnamespace corvanta::shell {\n\n${table}\n}  // namespace corvanta::shell\n")
# Rewritten only when it changes, so an unchanged UI does not recompile.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${content}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
