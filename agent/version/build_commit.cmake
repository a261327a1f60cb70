# Writes the source file that names the commit the program is built from:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_commit.cmake
# Run at every build, so that a new commit reaches --version without a new configure. The file is
# rewritten only when its text changes, so an unchanged tree compiles nothing. Outside a git
# checkout of this source tree (a release tarball, say) the commit is empty.
find_package(Git QUIET)
set(commit "")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  # A tarball unpacked inside another repository belongs to that one's history, not to ours.
  if(status EQUAL 0 AND top)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(commit "")
    endif()
  endif()
  if(commit)
    # Changes to tracked files make the build something the commit alone does not describe.
    execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR changes)
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
set(text "// Written at build time by agent/version/build_commit.cmake; do not edit.
#include \"version/version.hpp\"

std::string_view velmora::agent::build_commit() { return \"${commit}\"; }
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
