/*
 * Prepares text for the desktop: escapes markup characters, replaces certain bidirectional
 * controls and maps sound aliases to event names. The functions are independent and stateless; the
 * first two build new strings, the last returns views of string literals.
 */
#include "framework/desktop_text.h"

#include <utility>

namespace velloran::framework {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an entity added here is not escaped
      // again; "&lt;" in the input becomes "&amp;lt;".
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

std::string without_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+202A-U+202E are E2 80 AA-AE in UTF-8, U+2066-U+2069 are E2 81 A6-A9.
    if (i + 2 < text.size() && text[i] == '\xE2') {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        // One "_" replaces the three bytes; skipping two here and one in the loop header lands on
        // the next character.
        out += '_';
        i += 2;
        continue;
      }
    }
    out += text[i];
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
    // Matching is exact, including case; an unknown alias gives an empty view.
    if (a == alias) return e;
  }
  return {};
}

}  // namespace velloran::framework
