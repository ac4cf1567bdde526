// The chance the sync engine runs on: a random source, injected so that a
// test seeds it and the engine's choices repeat.
// A source made here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace vantle::sync {

// Uniform 64-bit values. The engine only uses it to pick which of several
// ready sources a loop serves first, so that none is starved.
using RandomSource = std::function<std::uint64_t()>;

// A generator seeded from the system, safe to share between tasks.
RandomSource system_random();

}  // namespace vantle::sync
