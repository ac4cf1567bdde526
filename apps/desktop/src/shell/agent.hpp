// The agent server the agent-access manager answers each request with.
#pragma once

#include <memory>

#include <vantle/core/core.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::desktop {

// The mail tools and prompts over the core, for the scopes the server
// started with.
mcp::AgentFactory agent_factory(std::shared_ptr<core::Core> core);

}  // namespace vantle::desktop
