#include "torrent/names.h"

#include <uchardet/uchardet.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "text/decode.h"
#include "text/encoding_labels.h"

namespace velloran::torrent {
namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool has_bom(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") || s.starts_with("\xFF\xFE") || s.starts_with("\xFE\xFF");
}

}  // namespace

std::optional<std::string> names_encoding(std::optional<std::string_view> declared,
                                          const std::vector<std::string_view>& samples) {
  if (declared && text::encoding_for_label(*declared)) return std::string(*declared);
  bool all_utf8 = true;
  std::string joined;
  for (const auto s : samples) {
    if (!is_valid_utf8(s)) all_utf8 = false;
    joined.append(s);
    joined.push_back('\n');
  }
  if (all_utf8) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
  if (!detector) return std::nullopt;
  if (uchardet_handle_data(detector.get(), joined.data(), joined.size()) != 0) return std::nullopt;
  uchardet_data_end(detector.get());
  const char* found = uchardet_get_charset(detector.get());
  if (!found || !*found) return std::nullopt;
  std::string label(found);
  if (!text::encoding_for_label(label)) return std::nullopt;
  return label;
}

std::string decode_name(std::string_view raw, std::optional<std::string_view> utf8_form,
                        const std::optional<std::string>& encoding) {
  if (utf8_form) return *text::decode_to_utf8(*utf8_form, "utf-8");
  if (has_bom(raw) || is_valid_utf8(raw) || !encoding) return *text::decode_to_utf8(raw, "utf-8");
  if (auto decoded = text::decode_to_utf8(raw, *encoding)) return *decoded;
  return *text::decode_to_utf8(raw, "utf-8");
}

bool is_hostile_component(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return true;
  if (raw.starts_with('/') || raw.starts_with('\\')) return true;
  std::size_t from = 0;
  while (from <= raw.size()) {
    auto to = raw.find_first_of("/\\", from);
    if (to == std::string_view::npos) to = raw.size();
    if (raw.substr(from, to - from) == "..") return true;
    from = to + 1;
  }
  return false;
}

}  // namespace velloran::torrent
