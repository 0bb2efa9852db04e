// Turning text in any web encoding into UTF-8, the way browsers read pages and headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::text {

// Decodes `bytes` in the encoding `label` names (see encoding_labels.h). A UTF-8 or UTF-16
// byte order mark wins over the label and is dropped; every invalid or unmapped sequence
// becomes U+FFFD. Returns nullopt for an unknown label.
[[nodiscard]] std::optional<std::string> decode_to_utf8(std::string_view bytes,
                                                        std::string_view label);

}  // namespace velloran::text
