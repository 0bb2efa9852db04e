// Where the test programs find the source tree, its fixtures and the build tree.
//
// Every test source gets this header first (the test targets add it with -include). The folders
// themselves are compiled into one generated source of the build tree, not written on each test
// source's command line: the test sources then compile to the same objects in any clone of the
// repository, and a second clone takes them from the compiler cache.
#pragma once

namespace velloran::test_paths {
const char* source_dir();
const char* fixtures_dir();
const char* binary_dir();
}  // namespace velloran::test_paths

#define VELLORAN_SOURCE_DIR (::velloran::test_paths::source_dir())
#define VELLORAN_FIXTURES_DIR (::velloran::test_paths::fixtures_dir())
#define VELLORAN_BINARY_DIR (::velloran::test_paths::binary_dir())
