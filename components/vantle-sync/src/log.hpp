// The sync engine's log channels, one object each for every file that writes to it.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::sync {

inline const base::Logger& task_log = base::logger("vantle_sync::task");
inline const base::Logger& engine_log = base::logger("vantle_sync::engine");
inline const base::Logger& convert_log = base::logger("vantle_sync::convert");
inline const base::Logger& expand_log = base::logger("vantle_sync::expand");

}  // namespace vantle::sync
