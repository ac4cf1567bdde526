// The account, mailbox and status commands.
#include <string>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

awaitable<CommandReply> list_accounts(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "list_accounts"));
  auto r = co_await (*core)->list_accounts();
  co_return core_reply(r);
}

awaitable<CommandReply> remove_account(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "remove_account"));
  Arguments args("remove_account", payload);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  auto r = co_await (*core)->remove_account(*account_id);
  co_return core_reply(r);
}

awaitable<CommandReply> sign_out(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "sign_out"));
  auto r = co_await (*core)->sign_out();
  co_return core_reply(r);
}

awaitable<CommandReply> list_mailboxes(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "list_mailboxes"));
  Arguments args("list_mailboxes", payload);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  auto r = co_await (*core)->list_mailboxes(std::move(*account_id));
  co_return core_reply(r);
}

awaitable<CommandReply> get_sync_status(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "get_sync_status"));
  auto r = co_await (*core)->sync_status();
  co_return core_reply(r);
}

awaitable<CommandReply> get_sign_in_identity(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "get_sign_in_identity"));
  auto r = co_await (*core)->sign_in_identity();
  co_return core_reply(r);
}

awaitable<CommandReply> get_unsent_work(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "get_unsent_work"));
  auto r = co_await (*core)->unsent_work();
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
