// File digests (MD5, SHA-1, SHA-256, SHA-512) and the check of a digest a person typed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velloran {

// (canonical algorithm, lower-case hex value) when the name, lower-cased and without "-", is
// md5, sha1, sha256 or sha512 and the value, trimmed and lower-cased, has exactly its number
// of hex digits; nothing otherwise.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_checksum_spec(std::string_view algo,
                                                                                   std::string_view expected);

// The number of hex digits of a canonical algorithm name; 0 for any other name.
[[nodiscard]] std::size_t checksum_hex_length(std::string_view algo);

// The digest of a file as lower-case hex, streamed through one 1 MiB buffer. "md5", "sha1" and
// "sha512" choose those digests; any other name gives SHA-256. Blocks: run it on the hashing
// pool. A failed open or read returns its error and no digest.
[[nodiscard]] std::optional<std::string> hash_file(const std::filesystem::path& path, std::string_view algo,
                                                   std::error_code& error);

}  // namespace velloran
