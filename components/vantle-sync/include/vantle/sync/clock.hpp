// The time the sync engine runs on: the base's clock (a monotonic clock to
// wait on, the wall clock for stored times). Injected, so that a test moves
// time itself and the engine's timing runs in no time at all.
#pragma once

#include <vantle/base/clock.hpp>

namespace vantle::sync {

using base::Clock;
using base::ManualClock;
using base::system_clock;

}  // namespace vantle::sync
