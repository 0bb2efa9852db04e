// Feeds arbitrary bytes to the URL parser. Besides not crashing, whatever it accepts must
// serialise to printable ASCII that parses back to the very same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "url/form_urlencoded.h"
#include "url/url.h"

namespace {

void check(bool condition, const char* what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_round_trip(const velloran::Url& url) {
  std::string href = url.href();
  for (char c : href) {
    auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b <= 0x7E, "href holds a byte outside printable ASCII", href);
  }
  auto again = velloran::Url::parse(href);
  check(again.has_value(), "href does not parse again", href);
  check(again->href() == href, "href changes when parsed again", href);
  // Every accessor must work on what was accepted.
  (void)url.origin();
  (void)url.host();
  (void)url.port();
  (void)url.search();
  (void)url.hash();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velloran::url::parse_form_urlencoded(text);

  // A first line, when there is one, serves as the base for the rest.
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (auto url = velloran::Url::parse(text)) check_round_trip(*url);
    return 0;
  }
  auto base = velloran::Url::parse(text.substr(0, newline));
  std::string_view input = text.substr(newline + 1);
  auto url = velloran::Url::parse(input, base ? &*base : nullptr);
  if (url) check_round_trip(*url);
  return 0;
}
