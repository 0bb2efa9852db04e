/*
 * Splits form-encoded text into decoded name and value pairs, keeping their order and any repeated
 * names.
 */
#include "url/form_urlencoded.h"

#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace velloran::url {
namespace {

std::string decode_part(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced) {
    // Plus signs are replaced before percent-decoding, so an encoded "%2B" survives as a real
    // plus.
    if (c == '+') c = ' ';
  }
  return utf8_repair(percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view item = input.substr(start, end - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, the whole item is the
      // name and the value is empty.
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(decode_part(name), decode_part(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace velloran::url
