// The agent-access settings commands, over the agent-access manager.
#include <vantle/mcp/config.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

namespace {
std::expected<std::shared_ptr<mcp::McpManager>, std::string> mcp_state(AppState& state, std::string_view command) {
  if (!state.mcp) return std::unexpected(state_not_managed("mcp", command));
  return state.mcp;
}
}  // namespace

awaitable<CommandReply> mcp_status(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_status"));
  co_return not_available("mcp_status");
}

awaitable<CommandReply> mcp_set_config(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_set_config"));
  Arguments args("mcp_set_config", payload);
  VANTLE_COMMAND_TRY(update, args.required<mcp::McpConfigUpdate>("u"));
  co_return not_available("mcp_set_config");
}

awaitable<CommandReply> mcp_regenerate_token(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_regenerate_token"));
  co_return not_available("mcp_regenerate_token");
}

}  // namespace vantle::desktop::commands
