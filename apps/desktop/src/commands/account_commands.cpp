// The account, mailbox and status commands.
#include <string>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

// Each command here awaits a single core call and hands its result to core_reply, which makes the
// reply. The commands that act on one account first read accountId from the payload; the others
// ignore the call's arguments.
awaitable<CommandReply> list_accounts(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.list_accounts();
  co_return core_reply(r);
}

awaitable<CommandReply> remove_account(CommandCall call, core::Core& core) {
  Arguments args(call);
  // The macro has to leave the coroutine when the key is missing or unreadable, because the next
  // line dereferences account_id without a check.
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  auto r = co_await core.remove_account(*account_id);
  co_return core_reply(r);
}

awaitable<CommandReply> sign_out(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.sign_out();
  co_return core_reply(r);
}

awaitable<CommandReply> list_mailboxes(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  // The string is moved on, so account_id must not be used after this call.
  auto r = co_await core.list_mailboxes(std::move(*account_id));
  co_return core_reply(r);
}

awaitable<CommandReply> get_sync_status(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.sync_status();
  co_return core_reply(r);
}

awaitable<CommandReply> reconnect(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.reconnect();
  co_return core_reply(r);
}

awaitable<CommandReply> get_sign_in_identity(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.sign_in_identity();
  co_return core_reply(r);
}

awaitable<CommandReply> get_unsent_work(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.unsent_work();
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
