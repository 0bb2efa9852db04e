/*
 * Turns JSON into records and record parts. The whole-text functions and the one taking an open
 * reader share read_download, while the functions for parsed values wrap the value in a
 * ValueSource and use the part readers. Each body runs inside json::capture, which hands the
 * outcome back as a Result.
 */
#include "store/download_read.h"

#include "json/value_source.h"
#include "store/part_readers.h"

namespace velloran {

using store_detail::read_download;

// Does not call finish, so the caller can go on reading after this record from the same source.
json::Result<Download> deserialize_download(json::TextSource& in) {
  return json::capture([&] { return read_download(in); });
}

json::Result<Download> deserialize_download(std::string_view text) {
  return json::capture([&] {
    json::TextSource in(text);
    Download d = read_download(in);
    // The record must be the whole text, so the end is checked before it is returned.
    in.finish();
    return d;
  });
}

json::Result<std::vector<Download>> deserialize_download_list(std::string_view text) {
  return json::capture([&] {
    json::TextSource in(text);
    std::vector<Download> list;
    in.begin_array();
    while (in.next_element()) list.push_back(read_download(in));
    in.finish();
    return list;
  });
}

json::Result<std::optional<MediaChoice>> deserialize_media_choice(const nlohmann::json& value) {
  return json::capture([&]() -> std::optional<MediaChoice> {
    json::ValueSource in(value);
    // Null is consumed before the reader runs, which keeps "no choice given" apart from a choice
    // whose members are empty.
    if (in.consume_null()) return std::nullopt;
    return store_detail::read_media_choice(in);
  });
}

json::Result<std::optional<DownloadKind>> deserialize_kind(const nlohmann::json& value) {
  return json::capture([&]() -> std::optional<DownloadKind> {
    json::ValueSource in(value);
    if (in.consume_null()) return std::nullopt;
    // The index becomes the enum value directly, so kDownloadKindTexts must list its texts in the
    // order of the enumerators.
    return static_cast<DownloadKind>(json::read_enum_index(in, kDownloadKindTexts));
  });
}

json::Result<std::optional<Checksum>> deserialize_checksum(const nlohmann::json& value) {
  return json::capture([&]() -> std::optional<Checksum> {
    json::ValueSource in(value);
    if (in.consume_null()) return std::nullopt;
    return store_detail::read_checksum(in);
  });
}

json::Result<std::optional<std::vector<JarCookie>>> deserialize_jar_cookie(const nlohmann::json& value) {
  return json::capture([&]() -> std::optional<std::vector<JarCookie>> {
    json::ValueSource in(value);
    if (in.consume_null()) return std::nullopt;
    // An empty array gives an empty jar, not nothing; only null gives nothing.
    std::vector<JarCookie> jar;
    in.begin_array();
    while (in.next_element()) jar.push_back(store_detail::read_jar_cookie(in));
    return jar;
  });
}

std::size_t match_jar_cookie_field(std::string_view key) {
  const int i = json::find_field(store_detail::kJarCookieKeys, key, 0);
  // A negative index means no match and becomes the number of keys, one past the last field.
  return i < 0 ? store_detail::kJarCookieKeys.size() : static_cast<std::size_t>(i);
}

}  // namespace velloran
