// ASCII letters in lower case, for names and keywords that compare without case (header names,
// extensions, schemes): every other byte, UTF-8 included, stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace velloran {

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velloran
