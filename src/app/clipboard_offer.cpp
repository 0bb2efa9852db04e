/*
 * Decides in one round whether the clipboard's text is a link worth offering. The text first
 * passes the repeat and size checks and is then parsed; a link of the Http kind must also have a
 * wanted extension in its path, while other kinds skip that list.
 */
#include "app/clipboard_offer.h"

#include <variant>

#include "categories/categories.h"
#include "strings/ascii_case.h"
#include "validate/link.h"

namespace velloran {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool extension_wanted(std::string_view extension, std::string_view capture_extensions) {
  std::size_t i = 0;
  while (i < capture_extensions.size()) {
    while (i < capture_extensions.size() && is_blank(capture_extensions[i])) ++i;
    std::size_t end = i;
    while (end < capture_extensions.size() && !is_blank(capture_extensions[end])) ++end;
    if (end > i) {
      const std::string entry = ascii_lower(capture_extensions.substr(i, end - i));
      if (entry.ends_with('*')) {
        // An entry "r*" leaves the prefix "r", so "rar" and "r00" both match; a lone "*" leaves an
        // empty prefix and matches every extension.
        if (extension.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
      } else if (entry == extension) {
        return true;
      }
    }
    i = end;
  }
  return false;
}

std::optional<nlohmann::json> ClipboardWatch::offer(const std::optional<std::string>& text,
                                                    std::string_view capture_extensions) {
  if (!text || *text == last || text->size() > kLargestClipboardText) return std::nullopt;
  // Stored before parsing, so a text that turns out to be no link, or an unwanted one, is not
  // parsed again while it stays on the clipboard.
  last = *text;
  const auto parsed = parse_link(last);
  const auto* link = std::get_if<ParsedLink>(&parsed);
  if (!link) return std::nullopt;
  const std::string url = link->url.href();
  if (link->kind == DownloadKind::Http) {
    // From the link's path only: a "/" in the query or fragment starts no segment of it.
    const std::string extension = url_extension(link->url.pathname());
    if (extension.empty() || !extension_wanted(extension, capture_extensions)) return std::nullopt;
  }
  return nlohmann::json{{"url", url}, {"kind", std::string(to_text(link->kind))}};
}

}  // namespace velloran
