# Helpers shared by every module and test folder.

set(VELLORAN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELLORAN_WERROR)
  list(APPEND VELLORAN_WARNINGS -Werror)
endif()

# Code generation of the test programs' own sources. The presets CI builds ask for line tables
# only (-g1): stack traces of crashes and sanitizer reports keep their files and lines, and the
# heaviest test sources compile in about three quarters of the time, with objects a third the
# size. The release preset also builds them at -O1, another quarter less: what they test, the
# program's libraries and the test servers, keeps the build type's flags. Empty (the build type's
# flags) in the debug preset.
set(VELLORAN_TEST_FLAGS "" CACHE STRING "Extra compiler flags for the test programs' own sources (e.g. -O1 -g1)")
separate_arguments(VELLORAN_TEST_OPTIONS UNIX_COMMAND "${VELLORAN_TEST_FLAGS}")

# GCC collects its garbage whenever its heap has grown past 128 MiB; the heavy sources (tests with
# GoogleTest, JSON and Asio coroutines) reach a gigabyte or more and spend a tenth of their time
# collecting. A first collection only past 1 GiB saves that for some 300 MiB more per compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()

# mold links the ~100 programs of a build with tests several times faster than the default
# linker. VELLORAN_LINKER=default keeps the compiler's own.
set(VELLORAN_LINKER "mold" CACHE STRING "Linker for programs and shared libraries: mold or default")
if(VELLORAN_LINKER STREQUAL "mold")
  find_program(VELLORAN_MOLD_PROGRAM mold)
  if(VELLORAN_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  else()
    message(STATUS "mold not found: linking with the compiler's default linker (scripts/setup installs mold)")
  endif()
endif()

# Batches (CI builds): the sources of each library and test program are compiled a batch at a time,
# one compiler run over up to VELLORAN_BATCH_SIZE sources that include each other's headers and
# instantiate the same GoogleTest, JSON and Asio templates, instead of once each. CI builds every
# source once and changes none, so it takes about a third less compile time; a developer's build
# keeps one object per source, which rebuilds less after an edit. The batch files include their
# sources by relative paths, so another clone of the tree compiles the same text (and shares
# the compiler cache's objects). A source with options of its own is compiled alone.
option(VELLORAN_BATCHES "Compile the sources of each library and test program in batches" OFF)
set(VELLORAN_BATCH_SIZE 8 CACHE STRING "Sources per batch when VELLORAN_BATCHES is on")

# velloran_batches(<target>): at the end of the current folder, once every property of the
# target's sources is set, replaces its C++ sources by batches of them.
function(velloran_batches target)
  if(VELLORAN_BATCHES)
    # A deferred call's arguments are read when it runs: the name goes in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL velloran_make_batches [[${target}]])")
  endif()
endfunction()

function(velloran_make_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(members)
  foreach(src IN LISTS sources)
    set(alone TRUE)
    if(src MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
      get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
      get_source_file_property(opts ${src} COMPILE_OPTIONS)
      get_source_file_property(own ${src} VELLORAN_COMPILE_ALONE)
      get_source_file_property(generated ${src} GENERATED)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE in_tree)
      if(in_tree AND EXISTS "${abs}" AND NOT generated AND NOT defs AND NOT opts AND NOT own)
        set(alone FALSE)
        list(APPEND members ${abs})
      endif()
    endif()
    if(alone)
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # As many batches as the size asks for, of even length.
  math(EXPR batches "(${count} + ${VELLORAN_BATCH_SIZE} - 1) / ${VELLORAN_BATCH_SIZE}")
  math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
  set(batch_sources)
  set(index 0)
  set(content "")
  set(in_batch 0)
  foreach(abs IN LISTS members)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL per_batch)
      velloran_write_batch(${target} ${index} "${content}" batch_sources)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    velloran_write_batch(${target} ${index} "${content}" batch_sources)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_sources})
  # The coroutine frames of one source hold types of its unnamed namespace; GCC warns of that
  # as soon as the source is included in another file. With more code in view it also misreads
  # Asio's coroutine frame allocator as a mismatched new/delete pair (as in the modules that
  # turn that warning off for all their sources).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()

function(velloran_write_batch target index content out_list)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.batch-${index}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated: sources of ${target} compiled as one.\n${content}" @ONLY)
  list(APPEND ${out_list} ${out})
  set(${out_list} ${${out_list}} PARENT_SCOPE)
endfunction()

# Adds every direct subfolder of `dir` that has a CMakeLists.txt, in name order.
function(velloran_add_subdirectories dir)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    return()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/${child} AND EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# velloran_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library vl_<name>; headers are included as "<module>/<header>.h" from src/.
function(velloran_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vl_${name} STATIC ${M_SOURCES})
  target_include_directories(vl_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vl_${name} PRIVATE ${VELLORAN_WARNINGS})
  target_link_libraries(vl_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  velloran_batches(vl_${name})
endfunction()

# vl_test_paths: the source, fixtures and build folders for the test code (tests/test_paths.h).
# Its one source is generated in the build tree; whatever links it gets the header first.
function(velloran_test_paths_library)
  set(out ${CMAKE_BINARY_DIR}/test_paths.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT [=[
#include "test_paths.h"

namespace velloran::test_paths {
const char* source_dir() { return "@CMAKE_SOURCE_DIR@"; }
const char* fixtures_dir() { return "@CMAKE_SOURCE_DIR@/tests/fixtures"; }
const char* binary_dir() { return "@CMAKE_BINARY_DIR@"; }
}  // namespace velloran::test_paths
]=] @ONLY)
  add_library(vl_test_paths STATIC ${out})
  target_include_directories(vl_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(vl_test_paths PUBLIC -include ${CMAKE_SOURCE_DIR}/tests/test_paths.h)
endfunction()

# velloran_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RUN_SERIAL])
# One GoogleTest executable, each test case registered with CTest under the given labels
# (unit, integration, e2e, slow).
function(velloran_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Each label collects its test programs, so a run of one label builds only what it needs
  # (the targets tests_unit, tests_integration, ...).
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELLORAN_TESTS_OF_${label} ${name})
  endforeach()
  target_compile_options(${name} PRIVATE ${VELLORAN_WARNINGS} ${VELLORAN_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} vl_test_paths GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # gtest_discover_tests flattens list values (a second label would become a property name), so
  # several labels are joined into one, "integration_slow"; ctest -L and -LE match labels as
  # regular expressions, so -L integration and -LE slow both see it.
  string(JOIN "_" labels_joined ${T_LABELS})
  set(props LABELS "${labels_joined}" TIMEOUT ${T_TIMEOUT})
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  velloran_batches(${name})
endfunction()

# One target per test label, made after every test folder has been read.
function(velloran_label_targets)
  foreach(label IN ITEMS unit integration e2e slow)
    get_property(programs GLOBAL PROPERTY VELLORAN_TESTS_OF_${label})
    if(programs)
      add_custom_target(tests_${label})
      add_dependencies(tests_${label} ${programs})
    endif()
  endforeach()
endfunction()
