// Where the web view may go. The page stays on its own origin; the only
// other documents are the about:srcdoc mail frames (and the places within
// them, about:srcdoc#name). A link the user clicks
// (a gesture, in the page or in a mail frame) to a web or mail address is
// handed to the desktop's own handler instead; everything else is refused.
// Pure function; any thread.
#pragma once

#include <string_view>

namespace vantle::desktop {

enum class NavigationVerdict { allow, refuse, open_outside };

// `new_window`: the request asks for another window (target=_blank,
// window.open). `user_gesture`: it follows a click or key press.
NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture);

// An http, https or mailto address (scheme compared without regard to case).
bool is_outside_link(std::string_view uri);

}  // namespace vantle::desktop
