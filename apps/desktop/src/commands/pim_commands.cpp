// The contact and calendar commands.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

// Reads the arguments of the contact and calendar commands, awaits the matching core operation and
// replies through core_reply. A failed lookup ends the command before the core is called.
awaitable<CommandReply> list_contacts(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(q, args.optional<ContactsQuery>("q"));
  std::optional<std::string> query;
  // Two layers: the outer one is the lookup's success, checked by the macro, the inner one whether
  // q was given. With q missing or null, query stays empty and the core is still asked.
  if (*q) query = std::move((*q)->query);
  auto r = co_await core.list_contacts(std::move(query));
  co_return core_reply(r);
}

awaitable<CommandReply> autocomplete_recipients(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(prefix, args.required<std::string>("prefix"));
  VANTLE_COMMAND_TRY(limit, args.required<std::uint32_t>("limit"));
  auto r = co_await core.autocomplete_recipients(std::move(*prefix), *limit);
  co_return core_reply(r);
}

awaitable<CommandReply> list_events(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(q, args.required<EventsQuery>("q"));
  auto r = co_await core.list_events(q->start_utc, q->end_utc);
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
