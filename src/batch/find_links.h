// Picks the http, https and magnet links out of free text (pasted text, imported lists).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// Most links one call returns.
inline constexpr std::size_t max_found_links = 5000;

// Every distinct link in `text`, in order of first appearance, as written, without the trailing
// punctuation of the sentence around it. Never fails.
[[nodiscard]] std::vector<std::string> find_links(std::string_view text);

}  // namespace velloran
