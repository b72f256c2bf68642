# Turns the files of a directory, and any further named files, into a
# generated C++ table of (path, content type, bytes), so the user interface
# ships inside the executable. Used two ways: included from a CMakeLists.txt
# it defines corvanta_embed_assets() and corvanta_embed_built_assets(); run
# with `cmake -P` it writes the table from the list of files that the first
# wrote at configure time, or from a directory read at build time.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_CORVANTA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  # corvanta_embed_assets(<directory> <output.cpp> [FILES <name> <path> ...])
  # Every file under <directory> is served at its relative path; each
  # FILES pair serves <path> at <name> (an assets directory may then take
  # files from elsewhere, such as npm packages, without copying them).
  function(corvanta_embed_assets dir output)
    cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
    set(lines "")
    set(sources "")
    foreach(name IN LISTS found)
      string(APPEND lines "${name}\t${dir}/${name}\n")
      list(APPEND sources "${dir}/${name}")
    endforeach()
    list(LENGTH ARG_FILES count)
    math(EXPR odd "${count} % 2")
    if(odd)
      message(FATAL_ERROR "corvanta_embed_assets: FILES takes pairs of <name> <path>")
    endif()
    while(ARG_FILES)
      list(POP_FRONT ARG_FILES name path)
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "corvanta_embed_assets: ${path} (served as ${name}) does not exist")
      endif()
      string(APPEND lines "${name}\t${path}\n")
      list(APPEND sources "${path}")
    endwhile()
    # Rewritten only when it changes, so an unchanged list embeds nothing again.
    set(list_file "${output}.files")
    file(WRITE "${list_file}.tmp" "${lines}")
    file(COPY_FILE "${list_file}.tmp" "${list_file}" ONLY_IF_DIFFERENT)
    file(REMOVE "${list_file}.tmp")
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DASSET_LIST=${list_file} -DOUTPUT=${output}
              -P ${_CORVANTA_EMBED_SCRIPT}
      DEPENDS ${sources} ${list_file} ${_CORVANTA_EMBED_SCRIPT}
      COMMENT "Embedding user interface assets from ${dir}"
      VERBATIM)
  endfunction()

  # corvanta_embed_built_assets(<directory> <stamp> <output.cpp>)
  # For a directory that a build step fills (file names carry content
  # hashes): its files are listed when <stamp>, a file that step writes, changes.
  function(corvanta_embed_built_assets dir stamp output)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${dir} -DOUTPUT=${output}
              -P ${_CORVANTA_EMBED_SCRIPT}
      DEPENDS ${stamp} ${_CORVANTA_EMBED_SCRIPT}
      COMMENT "Embedding the user interface"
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

# One "<name>\t<path>" line per asset, sorted by name.
if(DEFINED ASSET_DIR)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
  set(entries "")
  foreach(name IN LISTS found)
    list(APPEND entries "${name}\t${ASSET_DIR}/${name}")
  endforeach()
  set(ASSET_LIST "${ASSET_DIR}")
else()
  file(STRINGS "${ASSET_LIST}" entries)
endif()
list(SORT entries)

set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "\t" tab)
  string(SUBSTRING "${entry}" 0 ${tab} name)
  math(EXPR start "${tab} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(SIZE "${path}" size)
  file(READ "${path}" hex HEX)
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

set(content "// Generated from ${ASSET_LIST}; do not edit.\n#include \"shell/embedded_assets.h\"\n\nnamespace corvanta::shell {\n\n${table}\n}  // namespace corvanta::shell\n")
# Rewritten only when it changes, so an unchanged UI does not recompile.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${content}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
