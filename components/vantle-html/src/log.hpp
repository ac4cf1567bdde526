// The cleaner's log channel. It keeps the target it had when the cleaner was
// part of the sync engine's conversions, which log filters may name.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::html {

inline const base::Logger& clean_log = base::logger("vantle_sync::convert");

}  // namespace vantle::html
