#include "framework/desktop_text.h"

#include <utility>

namespace velloran::framework {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view sound_event_for_alias(std::string_view alias) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"SystemAsterisk", "dialog-information"},
      {"SystemHand", "dialog-error"},
      {"SystemExclamation", "dialog-warning"},
      {"SystemQuestion", "dialog-question"},
  };
  for (const auto& [a, e] : table) {
    if (a == alias) return e;
  }
  return {};
}

}  // namespace velloran::framework
