// The time and chance the sync engine runs on: the base's clock (a
// monotonic clock to wait on, the wall clock for stored times) and a random
// source. Injected, so that a test moves time itself and the engine's
// timing runs in no time at all.
#pragma once

#include <cstdint>
#include <functional>

#include <vantle/base/clock.hpp>

namespace vantle::sync {

using base::Clock;
using base::ManualClock;
using base::system_clock;

// Uniform 64-bit values. The engine only uses it to pick which of several
// ready sources a loop serves first, so that none is starved.
using RandomSource = std::function<std::uint64_t()>;

// A generator seeded from the system, safe to share between tasks.
RandomSource system_random();

}  // namespace vantle::sync
