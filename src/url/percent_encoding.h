// Percent-encoding and -decoding with the code point sets URLs use for each component.
#pragma once

#include <string>
#include <string_view>

namespace velloran::url {

// Which bytes a component escapes. Each set contains the ones before it, except where noted.
enum class EncodeSet {
  c0_control,     // C0 controls and every byte above 0x7E
  fragment,       // + space " < > `
  query,          // c0_control + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
  component,      // userinfo + $ % & + ,
  form,           // component + ! ' ( ) ~
};

[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);

// The value of one hexadecimal digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `text` (UTF-8) to `out`, escaping every byte that is in `set` as %XX.
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);
[[nodiscard]] std::string percent_encode(std::string_view text, EncodeSet set);

// Turns every %XX with two hex digits into its byte; any other % stays as it is.
// The result is bytes, not necessarily valid UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace velloran::url
