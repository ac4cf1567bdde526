// The draft and outbox commands.
#include <string>

#include <vantle/json/value.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

awaitable<CommandReply> save_draft(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "save_draft"));
  Arguments args("save_draft", payload);
  VANTLE_COMMAND_TRY(d, args.required<json::Value>("d"));
  auto r = co_await (*core)->save_draft(std::move(*d));
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return json_reply(SaveDraftResult{std::move(*r)});
}

awaitable<CommandReply> send_draft(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "send_draft"));
  Arguments args("send_draft", payload);
  VANTLE_COMMAND_TRY(local_id, args.required<std::string>("localId"));
  auto r = co_await (*core)->send_draft(std::move(*local_id));
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return json_reply(SendDraftResult{r->id});
}

awaitable<CommandReply> cancel_send(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "cancel_send"));
  Arguments args("cancel_send", payload);
  VANTLE_COMMAND_TRY(outbox_id, args.required<std::string>("outboxId"));
  auto r = co_await (*core)->cancel_send(std::move(*outbox_id));
  co_return core_reply(r);
}

awaitable<CommandReply> retry_send(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "retry_send"));
  Arguments args("retry_send", payload);
  VANTLE_COMMAND_TRY(outbox_id, args.required<std::string>("outboxId"));
  auto r = co_await (*core)->retry_send(std::move(*outbox_id));
  co_return core_reply(r);
}

awaitable<CommandReply> get_outbox(CommandArgs, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "get_outbox"));
  auto r = co_await (*core)->get_outbox();
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
