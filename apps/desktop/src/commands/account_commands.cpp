// The account, mailbox and status commands.
#include <string>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

awaitable<CommandReply> list_accounts(CommandCall call) {
  auto r = co_await call.core->list_accounts();
  co_return core_reply(r);
}

awaitable<CommandReply> remove_account(CommandCall call) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  auto r = co_await call.core->remove_account(*account_id);
  co_return core_reply(r);
}

awaitable<CommandReply> sign_out(CommandCall call) {
  auto r = co_await call.core->sign_out();
  co_return core_reply(r);
}

awaitable<CommandReply> list_mailboxes(CommandCall call) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  auto r = co_await call.core->list_mailboxes(std::move(*account_id));
  co_return core_reply(r);
}

awaitable<CommandReply> get_sync_status(CommandCall call) {
  auto r = co_await call.core->sync_status();
  co_return core_reply(r);
}

awaitable<CommandReply> reconnect(CommandCall call) {
  auto r = co_await call.core->reconnect();
  co_return core_reply(r);
}

awaitable<CommandReply> get_sign_in_identity(CommandCall call) {
  auto r = co_await call.core->sign_in_identity();
  co_return core_reply(r);
}

awaitable<CommandReply> get_unsent_work(CommandCall call) {
  auto r = co_await call.core->unsent_work();
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
