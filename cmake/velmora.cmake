# Helpers shared by the component CMakeLists files.
#
# Each component globs its own sources, so adding a file never means editing a shared list.

# velmora_library(NAME DIR [SRC subdir] [EXCLUDE regex] [DEPS ...]): a static library from
# DIR/SRC/**/*.cpp (SRC defaults to src) with public headers in DIR/include (when present) and in
# the INCLUDE folder.
function(velmora_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE;SRC;INCLUDE" "DEPS" ${ARGN})
  if(NOT ARG_SRC)
    set(ARG_SRC src)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/${ARG_SRC}/*.cpp)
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
  target_include_directories(${name} PRIVATE ${dir}/${ARG_SRC})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velmora_test_dir(NAME DIR [DEPS ...]): one GoogleTest executable from every DIR/*.cpp, registered
# with CTest test by test. Tests run with the build tree's binaries known through compile definitions.
function(velmora_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${dir})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
