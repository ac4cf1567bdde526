// How the application follows the mail server: by push, by polling while
// the push channel is down, or not at all while requests do not get
// through. The sync engine publishes it; the send runner and the core
// follow it.
#pragma once

#include <cstdint>

namespace vantle::base {

enum class ConnectionState : std::uint8_t { push = 0, polling = 1, offline = 2 };

}  // namespace vantle::base
