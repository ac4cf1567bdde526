// The demo's agent access, as the window's demo and the browser demo both
// turn it on: reading and changing mail (never sending), on a loopback port
// that was free a moment before. The demo keeps off the application's own
// port so that it and the application (or two demos) run side by side
// without the second one's agents finding the first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <vantle/mcp/manager.hpp>

namespace vantle::desktop {

// A loopback TCP port no one listened on when asked, 0 when none could be
// had (the agent server then binds whatever the system gives it).
std::uint16_t free_loopback_port();

// Turns agent access on with the read and modify scopes on a free port;
// the status it answers carries the address the agent server listens on.
boost::asio::awaitable<std::expected<mcp::McpStatus, std::string>> turn_on_demo_agent_access(mcp::McpManager& manager);

}  // namespace vantle::desktop
