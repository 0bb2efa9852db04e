// Strict standard Base64 (RFC 4648 alphabet, "=" padding): the only form a signature or a key
// may take. OpenSSL's decoder forgives white space inside the text and loose padding, which a
// check of signed data must not.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velloran::updater {

// The decoded bytes, or nothing when the text is not canonical Base64: its length a multiple of
// four, only alphabet characters, "=" only as the last one or two characters, and the bits that
// padding leaves over all zero. The empty text decodes to no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace velloran::updater
