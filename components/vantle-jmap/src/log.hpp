// The JMAP client's log channels, one object each for every file that writes to it.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::jmap {

inline const base::Logger& log = base::logger("vantle_jmap");
inline const base::Logger& push_log = base::logger("vantle_jmap::push");

}  // namespace vantle::jmap
