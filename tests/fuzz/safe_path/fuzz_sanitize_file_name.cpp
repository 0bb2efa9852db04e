// Feeds arbitrary bytes to sanitize_file_name and checks what every caller relies on: a name
// that is not empty, stays inside its folder and respects the length limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safe_path/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string name = velloran::sanitize_file_name(raw);
  const bool escapes = name.empty() || name == "." || name == ".." ||
                       name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
  const bool too_long = name.size() > velloran::max_file_name_bytes;
  if (escapes || too_long) {
    std::abort();
  }
  return 0;
}
