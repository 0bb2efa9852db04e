// Feeds arbitrary bytes to sanitize_file_name and checks what every caller relies on: a name
// that is not empty, stays inside its folder, respects the length limit and is valid UTF-8
// (it is stored in JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "safe_path/sanitize.h"

namespace {

bool valid_utf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string name = velloran::sanitize_file_name(raw);
  const bool escapes = name.empty() || name == "." || name == ".." ||
                       name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
  const bool too_long = name.size() > velloran::max_file_name_bytes;
  if (escapes || too_long || !valid_utf8(name)) {
    std::abort();
  }
  return 0;
}
