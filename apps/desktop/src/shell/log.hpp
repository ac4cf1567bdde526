// The shell's log channel, shared by every file that writes to it.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::desktop {

inline const base::Logger& log() {
  static const auto& l = base::logger("vantle_desktop_lib");
  return l;
}

}  // namespace vantle::desktop
