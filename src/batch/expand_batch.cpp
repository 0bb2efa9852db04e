#include "batch/expand_batch.h"

#include "batch/range.h"
#include "validate/link.h"

namespace velloran {

std::variant<std::vector<std::string>, std::string> expand_batch(std::string_view pattern) {
  auto found = find_batch_range(pattern);
  if (auto* message = std::get_if<std::string>(&found)) {
    return std::move(*message);
  }
  const auto& range = std::get<BatchRange>(found);

  // Every item is at least as long as the first, so an over-long first item is refused before
  // anything is built: a from-number padded with a million zeros must not turn into thousands
  // of megabyte-sized links.
  if (range.item_size(0) > max_link_bytes) {
    return std::string(link_error_message(LinkError::TooLong));
  }
  std::string first = range.item(0);
  if (const auto parsed = parse_link(first); std::holds_alternative<LinkError>(parsed)) {
    return std::string(link_error_message(std::get<LinkError>(parsed)));
  }

  std::vector<std::string> links;
  links.reserve(static_cast<std::size_t>(range.count));
  links.push_back(std::move(first));
  for (std::uint64_t k = 1; k < range.count; ++k) {
    links.push_back(range.item(k));
  }
  return links;
}

}  // namespace velloran
