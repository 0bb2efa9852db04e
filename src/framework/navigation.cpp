#include "framework/navigation.h"

#include "framework/assets.h"
#include "strings/ascii_case.h"

namespace velloran::framework {

std::string uri_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return {};
    scheme += ascii_lower(c);
  }
  return scheme;
}

NavigationDecision decide_navigation(const NavigationRequest& request) {
  const auto scheme = uri_scheme(request.uri);
  const bool wants_outside = request.new_window || request.ctrl || request.shift;
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    return wants_outside ? NavigationDecision::open_externally : NavigationDecision::refuse;
  }
  // The page's own files load in the same window only; a new window of the page is not a thing
  // the page asks for.
  if (!wants_outside && asset_path_for_uri(request.uri)) return NavigationDecision::load;
  return NavigationDecision::refuse;
}

}  // namespace velloran::framework
