// Ed25519 signature checks (RFC 8032) through OpenSSL, with the rules we hold signatures to
// checked first: exact lengths and a canonical S.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velloran::updater {

// True when the 32 bytes decode as a point of Edwards25519 (y below p, x recoverable).
[[nodiscard]] bool is_ed25519_point(std::span<const std::uint8_t> key);

// True when S, the last 32 bytes of a 64-byte signature read as a little-endian number, is
// below the group order L.
[[nodiscard]] bool has_canonical_s(std::span<const std::uint8_t> signature);

// Verifies `signature` over `message` with `key`. A key other than 32 bytes, a signature other
// than 64 bytes or with S not canonical is refused before OpenSSL sees it.
[[nodiscard]] bool verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                                  std::string_view message);

}  // namespace velloran::updater
