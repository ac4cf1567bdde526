// The navigation rules.
#include "navigation.hpp"

#include <string>

#include <vantle/base/ascii.hpp>

namespace vantle::desktop {

namespace {

std::string lower_scheme(std::string_view uri) {
  std::string out;
  for (char c : uri) {
    if (c == ':') return out;
    out += base::ascii_lower(c);
  }
  return {};
}

bool is_own(std::string_view uri) { return uri == "vantle://app" || uri.substr(0, 13) == "vantle://app/"; }

}  // namespace

bool is_outside_link(std::string_view uri) {
  std::string scheme = lower_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  // A mail frame moving to a place in its own message ("about:srcdoc#name")
  // stays in the document it shows.
  if (!new_window && (is_own(uri) || uri == "about:srcdoc" || uri.starts_with("about:srcdoc#")))
    return NavigationVerdict::allow;
  if (user_gesture && is_outside_link(uri)) return NavigationVerdict::open_outside;
  return NavigationVerdict::refuse;
}

}  // namespace vantle::desktop
