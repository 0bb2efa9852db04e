/*
 * Turns an address of the page's scheme into a relative file path, finds the packed file with that
 * path and picks a content type by extension. The path the first step returns has the form the
 * other two expect, and no state is kept between them. An address can parse well and still match
 * no packed file, so the lookup has its own null result.
 */
#include "framework/assets.h"

#include <algorithm>
#include <vector>

#include "framework/app_identity.h"
#include "strings/ascii_case.h"
#include "url/percent_encoding.h"

namespace velloran::framework {
namespace {

}  // namespace

std::optional<std::string> asset_path_for_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(uri.substr(0, colon), kPageScheme)) return std::nullopt;
  auto rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto slash = rest.find_first_of("/?#");
  if (!ascii_iequals(rest.substr(0, slash), kPageHost)) return std::nullopt;
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // Query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // file name.
  rest = rest.substr(0, rest.find_first_of("?#"));

  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // Both digits must be there: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = url::hex_value(rest[i + 1]), lo = url::hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    decoded += c;
    i += 2;
  }

  // Split into segments; "." is dropped, ".." never allowed, empty segments collapse.
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Splitting the decoded text means "%2e%2e" is caught as ".." and "%2F" separates like a plain
  // slash. After the last segment start becomes size + 1, which ends the loop.
  while (start <= decoded.size()) {
    const auto end = std::min(decoded.find('/', start), decoded.size());
    const auto segment = decoded.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (segment.find('\\') != std::string::npos) return std::nullopt;
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = end + 1;
  }
  if (segments.empty()) return std::string("index.html");
  std::string path;
  for (const auto& s : segments) {
    if (!path.empty()) path += '/';
    path += s;
  }
  // A trailing slash names a folder: "/docs/" leaves the segment "docs" and gives
  // "docs/index.html".
  if (decoded.ends_with('/')) path += "/index.html";
  return path;
}

const PackedAsset* find_asset(std::string_view path) {
  for (const auto& asset : packed_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".png" gets the fallback type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const auto ext = name.substr(dot + 1);
  for (const auto& [e, type] : types) {
    if (ascii_iequals(ext, e)) return type;
  }
  return "application/octet-stream";
}

}  // namespace velloran::framework
