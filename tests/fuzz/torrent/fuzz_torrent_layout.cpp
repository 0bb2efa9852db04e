// Feeds arbitrary bytes as a .torrent file to the layout an add gives the engine. Whatever is
// accepted must stay inside the download folder: every path relative, made of plain names (no
// empty, "." or ".." component), no two files on one path and no file where another has its
// folder; and no link the torrent declares is ever made, so none can point anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "torrent/engine.h"

namespace {

void check(bool condition, const char* what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto files = velloran::torrent::layout_for_add(bytes, error);
  if (!error.empty()) return 0;
  std::set<std::string> paths, folders;
  for (const auto& f : files) {
    check(!f.path.empty(), "a file without a path", f.path);
    check(f.path.front() != '/', "an absolute path", f.path);
    check(f.path.find('\0') == std::string::npos, "a NUL in a path", f.path);
    std::size_t from = 0;
    for (;;) {
      const auto to = f.path.find('/', from);
      const auto part = std::string_view(f.path).substr(from, to == std::string::npos ? std::string::npos : to - from);
      check(!part.empty() && part != "." && part != "..", "a path that is no plain name", f.path);
      if (to == std::string::npos) break;
      folders.insert(f.path.substr(0, to));
      from = to + 1;
    }
    check(paths.insert(f.path).second, "two files on one path", f.path);
    check(!(f.link && f.made), "a link the engine would make", f.path);
  }
  for (const auto& p : paths) check(!folders.contains(p), "a file where another file has its folder", p);
  return 0;
}
