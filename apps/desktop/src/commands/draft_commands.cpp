// The draft and outbox commands.
#include <string>

#include <vantle/json/value.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

// The draft is passed on as a raw JSON value, so its fields are not examined here; whatever the
// core rejects comes back as its error message.
awaitable<CommandReply> save_draft(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(d, args.required<json::Value>("d"));
  auto r = co_await core.save_draft(std::move(*d));
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return json_reply(SaveDraftResult{std::move(*r)});
}

// Takes the draft's localId, while cancelling and retrying take an outboxId. Of the core's result
// only the id is put in the reply.
awaitable<CommandReply> send_draft(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(local_id, args.required<std::string>("localId"));
  auto r = co_await core.send_draft(std::move(*local_id));
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return json_reply(SendDraftResult{r->id});
}

// The result goes to core_reply whole, success or failure, so there is no error branch here as in
// the draft commands above.
awaitable<CommandReply> cancel_send(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(outbox_id, args.required<std::string>("outboxId"));
  auto r = co_await core.cancel_send(std::move(*outbox_id));
  co_return core_reply(r);
}

awaitable<CommandReply> retry_send(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(outbox_id, args.required<std::string>("outboxId"));
  auto r = co_await core.retry_send(std::move(*outbox_id));
  co_return core_reply(r);
}

// Takes no arguments, so the payload is ignored whatever it holds.
awaitable<CommandReply> get_outbox(CommandCall /*call*/, core::Core& core) {
  auto r = co_await core.get_outbox();
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
