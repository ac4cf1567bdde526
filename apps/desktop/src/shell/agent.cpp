// The agent server over the core.
#include "agent.hpp"

#include <vantle/mcp/tools/agent.hpp>

namespace vantle::desktop {

mcp::AgentFactory agent_factory(std::shared_ptr<core::Core> core) { return mcp::tools::agent_factory(std::move(core)); }

}  // namespace vantle::desktop
