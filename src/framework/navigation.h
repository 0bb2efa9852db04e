// Which navigations a page window may make: its own pages load inside; web, mail and phone links
// that ask for a new window (target "_blank", or a Ctrl- or Shift-click) go to the system's
// opener; everything else is refused.
#pragma once

#include <string>
#include <string_view>

namespace velloran::framework {

enum class NavigationDecision { load, open_externally, refuse };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;  // target "_blank" (own or from the base element) or window.open
  bool ctrl = false;
  bool shift = false;
  bool main_frame = true;
};

[[nodiscard]] NavigationDecision decide_navigation(const NavigationRequest& request);

// The scheme of a URI in lower case, or "" when it has none.
[[nodiscard]] std::string uri_scheme(std::string_view uri);

}  // namespace velloran::framework
