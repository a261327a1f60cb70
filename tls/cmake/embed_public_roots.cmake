# Turns a folder of PEM root certificates into a C++ source holding their base64 bodies.
#
#   cmake -DROOTS_DIR=<folder of *.crt> -DOUTPUT=<file.cpp> -P embed_public_roots.cmake
#
# Only the CERTIFICATE sections are taken; the base64 text is kept as it is (without line breaks)
# and decoded by the program's own PEM reader on first use. Files are taken in sorted order so the
# output does not depend on the directory listing.

if(NOT ROOTS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "ROOTS_DIR and OUTPUT are required")
endif()

file(GLOB root_files LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
list(SORT root_files)
if(NOT root_files)
  message(FATAL_ERROR "no root certificates (*.crt) found in ${ROOTS_DIR}")
endif()

set(entries "")
set(count 0)
foreach(path IN LISTS root_files)
  file(READ "${path}" text)
  get_filename_component(name "${path}" NAME_WE)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n\t ]*-----END CERTIFICATE-----" sections "${text}")
  foreach(section IN LISTS sections)
    string(REPLACE "-----BEGIN CERTIFICATE-----" "" body "${section}")
    string(REPLACE "-----END CERTIFICATE-----" "" body "${body}")
    string(REGEX REPLACE "[\r\n\t ]" "" body "${body}")
    if(body STREQUAL "")
      continue()
    endif()
    # A file name may hold any character; keep the comment to the harmless ones.
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" label "${name}")
    string(APPEND entries "    // ${label}\n    \"${body}\",\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no CERTIFICATE sections found in ${ROOTS_DIR}")
endif()

set(content "// Generated at build time from ${ROOTS_DIR}; do not edit.
#include <cstddef>
#include <string_view>

namespace velmora::tls::detail {

extern const std::string_view public_root_bodies[];
extern const std::size_t public_root_body_count;

const std::string_view public_root_bodies[] = {
${entries}};
const std::size_t public_root_body_count = ${count};

}  // namespace velmora::tls::detail
")

# Rewrite only on change, so an unchanged root set does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
