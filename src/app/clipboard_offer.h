// Whether a newly copied text is a link worth offering to download, and the watcher's memory of
// the last text it saw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velloran {

inline constexpr std::size_t kLargestClipboardText = 8192;

// True when `extension` (already lower case) matches one entry of the blank-separated list;
// entries are compared in ASCII lower case and one ending in "*" matches by prefix.
[[nodiscard]] bool extension_wanted(std::string_view extension, std::string_view capture_extensions);

// The watcher's state between rounds: the last text accepted as new.
struct ClipboardWatch {
  std::string last;

  // One round with the clipboard's text (nothing when it could not be read). Returns the
  // "clipboard:link" payload {url, kind} when the text is a new link to offer. Texts over the
  // size limit are dropped without replacing `last`, so they cost nothing and a link copied again
  // after one is still known. `capture_extensions` is read only for plain web links.
  [[nodiscard]] std::optional<nlohmann::json> offer(const std::optional<std::string>& text,
                                                    std::string_view capture_extensions);
};

}  // namespace velloran
