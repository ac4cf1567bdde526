// The store's log channel, shared by every file that writes to it.
#pragma once

#include <vantle/base/log.hpp>

namespace vantle::store {

inline const base::Logger& log = base::logger("vantle_store");

}  // namespace vantle::store
