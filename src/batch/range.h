// The numbered or lettered range inside a batch pattern ("img[001-120].jpg"), described without
// building its items, so that their number and size can be checked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velloran {

// Most items a numeric range may stand for.
inline constexpr std::uint64_t max_batch_items = 5000;

struct BatchRange {
  enum class Kind { Literal, Numbers, Letters };
  Kind kind = Kind::Literal;
  // Literal: the whole pattern is the prefix. Otherwise the text around the first range.
  std::string prefix;
  std::string suffix;
  // Numbers: first value, step and zero-fill width. Letters: `first` is the first code point.
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::size_t width = 0;
  std::uint64_t count = 1;

  // Item k (0 <= k < count), and its length in bytes, known without building it.
  [[nodiscard]] std::string item(std::uint64_t k) const;
  [[nodiscard]] std::size_t item_size(std::uint64_t k) const;
};

// The first range of `pattern`, or the message the batch command fails with.
[[nodiscard]] std::variant<BatchRange, std::string> find_batch_range(std::string_view pattern);

}  // namespace velloran
