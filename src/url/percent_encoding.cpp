/*
 * Escapes and unescapes bytes for URL components, with in_encode_set deciding which bytes a
 * component must escape. Both directions work byte by byte, so a multi-byte UTF-8 character
 * becomes one escape per byte.
 */
#include "url/percent_encoding.h"

namespace velloran::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// Larger sets are built by asking a smaller one first, so a change to a small set reaches those
// built on it. '%' is only in component and form; the other sets leave existing escapes untouched.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
    case EncodeSet::userinfo:
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::component:
      return in_encode_set(b, EncodeSet::userinfo) || (b >= '$' && b <= '&') || b == '+' ||
             b == ',';
    case EncodeSet::form:
      return in_encode_set(b, EncodeSet::component) || b == '!' || (b >= '\'' && b <= ')') ||
             b == '~';
  }
  return true;
}

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_append(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two more characters, so a cut-off "%4" stays as it is. Output is not scanned again:
    // "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velloran::url
