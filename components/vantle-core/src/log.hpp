// The core's log channel, shared by every file that writes to it.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::core {

inline const base::Logger& log = base::logger("vantle_core");

}  // namespace vantle::core
