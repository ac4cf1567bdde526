// The agent-access settings commands, over the agent-access manager. A
// change is made on a copy of the settings and takes effect only once the
// copy is saved: a failed save leaves memory, the file and the server as
// they were.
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

// With the manager's lock held: saves `next`, then makes it the settings
// and restarts the server with them.
awaitable<CommandReply> commit_locked(mcp::McpManager& manager, mcp::McpConfig next) {
  if (auto saved = next.save(manager.profile_folder()); !saved)
    co_return CommandReply(std::unexpect, saved.error().display());
  manager.state_locked().config = std::move(next);
  co_await manager.restart_locked();
  co_return json_reply(mcp::status_of(manager.state_locked()));
}

}  // namespace

awaitable<CommandReply> mcp_status(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_status"));
  auto permit = co_await (*manager)->lock();
  co_return json_reply(mcp::status_of((*manager)->state_locked()));
}

awaitable<CommandReply> mcp_set_config(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_set_config"));
  Arguments args("mcp_set_config", payload);
  VANTLE_COMMAND_TRY(update, args.required<mcp::McpConfigUpdate>("u"));
  auto permit = co_await (*manager)->lock();
  mcp::McpConfig next = (*manager)->state_locked().config;
  mcp::apply_update(next, *update);
  co_return co_await commit_locked(**manager, std::move(next));
}

awaitable<CommandReply> mcp_regenerate_token(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(manager, mcp_state(state, "mcp_regenerate_token"));
  auto permit = co_await (*manager)->lock();
  mcp::McpConfig next = (*manager)->state_locked().config;
  next.token = mcp::new_token();
  co_return co_await commit_locked(**manager, std::move(next));
}

}  // namespace vantle::desktop::commands
