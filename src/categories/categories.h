// File categories (Video, Music, ...) from a name's extension, with the server's MIME type as a
// fallback; they choose the category folder and the icon of a download.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/enums.h"

namespace velloran {

// The lower-case extension of a URL path, file name or file path: the text after the last "."
// of the last segment (after the last "/" or "\", cut at "?" or "#"). Empty when there is none.
// Only ASCII letters are lower-cased.
[[nodiscard]] std::string url_extension(std::string_view text);

// The category of an extension from the fixed table, or nothing when the extension is not in
// it (web pages, scripts, stream manifests, anything unknown). Never answers Other.
[[nodiscard]] std::optional<Category> category_of_extension(std::string_view extension);

// The category of a file name, falling back on the essence of a Content-Type value when the
// extension is unknown. Other when nothing fits.
[[nodiscard]] Category category_of(std::string_view file_name,
                                   std::optional<std::string_view> mime_type);

}  // namespace velloran
