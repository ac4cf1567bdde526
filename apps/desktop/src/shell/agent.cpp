// The agent server over the core. Until the mail tools exist it offers none:
// an agent can connect and learn so, and the settings work as they will.
#include "agent.hpp"

namespace vantle::desktop {

mcp::AgentFactory agent_factory(std::weak_ptr<core::Core>) {
  auto server = std::make_shared<const mcp::AgentServer>(
      std::vector<mcp::ToolDef>{}, std::vector<mcp::PromptDef>{},
      std::string("Vantle's mail tools are not available in this build yet."));
  return [server](const mcp::McpScopes&) { return server; };
}

}  // namespace vantle::desktop
