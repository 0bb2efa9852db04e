// The JSON reader for what crosses a process boundary (extension messages, bridge requests and
// replies): one value, white space around it only, valid UTF-8, and no object that names a key
// twice, so that two readers can never see two different values for one member.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velloran {

// Deeper nesting than this is refused: serialising and freeing a value recurse per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The value, or nothing when the text is not exactly one JSON value, repeats a key in an
// object, or nests deeper than kMaxJsonDepth.
[[nodiscard]] std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// A record of three members, written either as an object with these keys (any order, others
// ignored) or as an array of exactly three values in this order. The members, or nothing when
// one is missing.
[[nodiscard]] std::optional<std::array<const nlohmann::json*, 3>> three_members(
    const nlohmann::json& value, const std::array<std::string_view, 3>& keys);

}  // namespace velloran
