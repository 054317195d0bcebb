# Compiles the files of a directory into the program: a build step writes a .cpp that defines
#
#   std::span<const TYPE> FUNCTION()
#
# over an array of `TYPE{name, bytes}` (both std::string_view), sorted by file name in byte order.
# TYPE must be an aggregate of those two members, declared with FUNCTION in HEADER.
#
#   quib_embed_files(<target>
#     DIRECTORY <dir> GLOB <pattern> HEADER <include> TYPE <type> FUNCTION <qualified name>
#     [LINE_ENDINGS CRLF])
#
# LINE_ENDINGS CRLF turns every line end into CR LF while embedding, so the embedded bytes do not
# depend on how a checkout stores line ends. Without it the bytes are copied unchanged.
# A missing or empty directory gives an empty span. Adding or removing a file re-runs the
# configure step (CONFIGURE_DEPENDS) and, because the file list is part of the command, the
# generator too.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_QUIB_EMBED_FILES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  function(quib_embed_files target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;GLOB;HEADER;TYPE;FUNCTION;LINE_ENDINGS" "")
    foreach(required DIRECTORY GLOB HEADER TYPE FUNCTION)
      if(NOT arg_${required})
        message(FATAL_ERROR "quib_embed_files: ${required} is required")
      endif()
    endforeach()
    if(arg_LINE_ENDINGS AND NOT arg_LINE_ENDINGS STREQUAL "CRLF")
      message(FATAL_ERROR "quib_embed_files: LINE_ENDINGS takes only CRLF")
    endif()

    get_filename_component(dir "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(GLOB paths LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/${arg_GLOB}")
    set(names "")
    foreach(path IN LISTS paths)
      get_filename_component(name "${path}" NAME)
      list(APPEND names "${name}")
    endforeach()
    list(SORT names)
    # One argument on the command line: names never hold "|", while ";" would split it.
    string(JOIN "|" joined_names ${names})

    string(MAKE_C_IDENTIFIER "${arg_FUNCTION}" stem)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}"
              "-DEMBED_DIRECTORY=${dir}"
              "-DEMBED_NAMES=${joined_names}"
              "-DEMBED_HEADER=${arg_HEADER}"
              "-DEMBED_TYPE=${arg_TYPE}"
              "-DEMBED_FUNCTION=${arg_FUNCTION}"
              "-DEMBED_LINE_ENDINGS=${arg_LINE_ENDINGS}"
              "-DEMBED_OUTPUT=${output}"
              -P "${_QUIB_EMBED_FILES_SCRIPT}"
      DEPENDS ${paths} "${_QUIB_EMBED_FILES_SCRIPT}"
      COMMENT "Embedding ${arg_GLOB} of ${arg_DIRECTORY}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endfunction()
  return()
endif()

# Script mode: write the .cpp.
if(EMBED_NAMES STREQUAL "")
  set(names "")
else()
  string(REPLACE "|" ";" names "${EMBED_NAMES}")
endif()

set(entries "")
foreach(name IN LISTS names)
  set(path "${EMBED_DIRECTORY}/${name}")
  if(EMBED_LINE_ENDINGS STREQUAL "CRLF")
    # Text read: the files are SQL, never holding NUL bytes.
    file(READ "${path}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    string(HEX "${text}" hex)
  else()
    file(READ "${path}" hex HEX)
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as \xNN, so no escape can swallow the character after it; 32 bytes per line.
  set(escaped "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 64 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" line "${line}")
    string(APPEND escaped "\n    \"${line}\"")
    math(EXPR offset "${offset} + 64")
  endwhile()
  if(escaped STREQUAL "")
    set(escaped " \"\"")
  endif()
  string(APPEND entries "    {\"${name}\", std::string_view(${escaped}, ${size})},\n")
endforeach()

set(content "// Generated from ${EMBED_DIRECTORY} by cmake/EmbedFiles.cmake; edits are overwritten.\n")
string(APPEND content "#include <span>\n#include <string_view>\n\n#include \"${EMBED_HEADER}\"\n\n")
if(names STREQUAL "")
  string(APPEND content "std::span<const ${EMBED_TYPE}> ${EMBED_FUNCTION}() { return {}; }\n")
else()
  # The table is local to its function, so two generated files can share one unity batch.
  string(APPEND content "std::span<const ${EMBED_TYPE}> ${EMBED_FUNCTION}() {\n")
  string(APPEND content "  static constexpr ${EMBED_TYPE} kEmbedded[] = {\n${entries}  };\n  return kEmbedded;\n}\n")
endif()

# Unchanged output keeps its time stamp, so nothing recompiles.
file(WRITE "${EMBED_OUTPUT}.tmp" "${content}")
file(COPY_FILE "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${EMBED_OUTPUT}.tmp")
