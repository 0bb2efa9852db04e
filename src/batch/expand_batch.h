// Expands a batch pattern ("https://host/img[001-120].jpg") into the links it stands for.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velloran {

// The links of the first range in `pattern` (the pattern alone when it has none), or the
// message the batch command fails with. Only the first link is checked with parse_link.
[[nodiscard]] std::variant<std::vector<std::string>, std::string> expand_batch(
    std::string_view pattern);

}  // namespace velloran
