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

CommandReply status_reply(std::expected<mcp::McpStatus, std::string> status) {
  if (!status) return CommandReply(std::unexpect, std::move(status.error()));
  return json_reply(*status);
}

}  // namespace

awaitable<CommandReply> mcp_status(CommandCall /*call*/, mcp::McpManager& manager) {
  co_return json_reply(co_await manager.status());
}

awaitable<CommandReply> mcp_set_config(CommandCall call, mcp::McpManager& manager) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(update, args.required<mcp::McpConfigUpdate>("u"));
  co_return status_reply(co_await manager.set_config(std::move(*update)));
}

awaitable<CommandReply> mcp_regenerate_token(CommandCall /*call*/, mcp::McpManager& manager) {
  co_return status_reply(co_await manager.regenerate_token());
}

}  // namespace vantle::desktop::commands
