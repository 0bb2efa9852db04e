// Names inside a torrent as text: the UTF-8 forms when the torrent has them, else its declared
// encoding, else the encoding detected from all its names; then the safe-name rules for disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::torrent {

// The encoding label for a torrent's names: its own `encoding` key when the text module knows
// it, else what charset detection finds in `samples` (every raw name of the torrent), else
// none (the names are read as UTF-8).
[[nodiscard]] std::optional<std::string> names_encoding(std::optional<std::string_view> declared,
                                                        const std::vector<std::string_view>& samples);

// One raw name as UTF-8: `utf8_form` (the `.utf-8` key) when given; a byte-order mark decides
// (and is dropped); valid UTF-8 stays as it is; otherwise `encoding` decodes it. Invalid
// sequences become U+FFFD.
[[nodiscard]] std::string decode_name(std::string_view raw, std::optional<std::string_view> utf8_form,
                                      const std::optional<std::string>& encoding);

// True when a raw path component could take a file out of its folder: "..", an absolute
// path, a NUL, or a component that holds separators around such a piece.
[[nodiscard]] bool is_hostile_component(std::string_view raw);

}  // namespace velloran::torrent
