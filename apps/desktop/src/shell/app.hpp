// The desktop application's run: logging, the display, the profile folder
// and its one-instance lock, the sandbox check, the window with the page,
// the event loop, and the exit.
#pragma once

#include <string_view>

#include <vantle/base/version.hpp>

namespace vantle::desktop {

inline constexpr std::string_view kProductName = "vantle";
inline constexpr std::string_view kVersion = base::kVersion;
// Names the profile folder under the user's data folder.
inline constexpr std::string_view kAppId = "app.vantle.desktop";

// Runs the application until its window closes; the process's exit status.
int run(int argc, char** argv);

}  // namespace vantle::desktop
