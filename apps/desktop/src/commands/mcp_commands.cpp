// The agent-access settings commands, over the agent-access manager (which
// saves a change before it takes effect: a failed save leaves memory, the
// file and the server as they were).
#include <vantle/mcp/config.hpp>
#include <vantle/mcp/manager.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

namespace {

std::expected<std::shared_ptr<mcp::McpManager>, std::string> mcp_state(AppState& state, std::string_view command) {
  if (!state.mcp) return std::unexpected(state_not_managed("mcp", command));
  return state.mcp;
}

CommandReply status_reply(std::expected<mcp::McpStatus, std::string> status) {
  if (!status) return CommandReply(std::unexpect, std::move(status.error()));
  return json_reply(*status);
}

}  // namespace

awaitable<CommandReply> mcp_status(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_status"));
  co_return json_reply(co_await (*manager)->status());
}

awaitable<CommandReply> mcp_set_config(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_set_config"));
  Arguments args("mcp_set_config", payload);
  VANTLE_COMMAND_TRY(update, args.required<mcp::McpConfigUpdate>("u"));
  co_return status_reply(co_await (*manager)->set_config(std::move(*update)));
}

awaitable<CommandReply> mcp_regenerate_token(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_regenerate_token"));
  co_return status_reply(co_await (*manager)->regenerate_token());
}

}  // namespace vantle::desktop::commands
