# Helpers shared by the component CMakeLists files.
#
# Each component globs its own sources, so adding a file never means editing a shared list.

# The precompiled headers shared by all targets. A consumer must be compiled with the same flags
# as the header's own target; GCC checks this and falls back to reading the headers (-Winvalid-pch
# says so), so a mismatch costs time, never correctness.
set(VELMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
  <variant> <vector>
  <fmt/format.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp>
  <asio/ip/address.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>)

# velmora_pch_owner(NAME SOURCE [DEPS ...] [HEADERS ...]): the target that compiles one shared
# precompiled header.
function(velmora_pch_owner name source)
  cmake_parse_arguments(ARG "" "" "DEPS;HEADERS" ${ARGN})
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  target_compile_options(${name} PRIVATE -Winvalid-pch)
endfunction()

# velmora_use_pch(TARGET OWNER): TARGET's files start from OWNER's precompiled header.
function(velmora_use_pch target owner)
  if(VELMORA_PCH AND TARGET ${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# velmora_library(NAME DIR [SRC subdir...] [EXCLUDE regex] [DEPS ...]): a static library from
# DIR/SRC/**/*.cpp for each SRC folder (SRC defaults to src) with public headers in DIR/include
# (when present) and in the INCLUDE folder.
function(velmora_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE;INCLUDE" "SRC;DEPS" ${ARGN})
  if(NOT ARG_SRC)
    set(ARG_SRC src)
  endif()
  set(srcs)
  foreach(src ${ARG_SRC})
    file(GLOB_RECURSE src_files CONFIGURE_DEPENDS ${dir}/${src}/*.cpp)
    list(APPEND srcs ${src_files})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # Headers only, for now.
    add_library(${name} INTERFACE)
    if(EXISTS ${dir}/include)
      target_include_directories(${name} INTERFACE ${dir}/include)
    endif()
    if(ARG_INCLUDE)
      target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    endif()
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  if(EXISTS ${dir}/include)
    target_include_directories(${name} PUBLIC ${dir}/include)
  endif()
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  endif()
  list(TRANSFORM ARG_SRC PREPEND ${dir}/)
  target_include_directories(${name} PRIVATE ${ARG_SRC})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velmora_use_pch(${name} velmora_pch)
endfunction()

# velmora_test_dir(NAME DIR [DEPS ...] [EXCLUDE file names]): one GoogleTest executable from every
# DIR/*.cpp but the EXCLUDE ones, registered with CTest test by test. Tests run with the build
# tree's binaries known through compile definitions.
function(velmora_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${dir})
  velmora_use_pch(${name} velmora_test_pch)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
