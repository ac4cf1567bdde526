// The mail reading and mail change commands.
#include <string>
#include <vector>

#include <vantle/core/search_parser.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

// Each command here unpacks its named arguments from the call and, apart from search_plain_words,
// awaits one core operation and turns the result into a reply. VANTLE_COMMAND_TRY ends the command
// with the lookup's failure, so the core is not called with arguments that could not be read.
// core_reply then writes the result as JSON or passes on the error's display text. Arguments are
// read one after the other, so the first bad one is the one reported.
awaitable<CommandReply> query_threads(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(q, args.required<ThreadQuery>("q"));
  auto r = co_await core.query_threads(std::move(*q));
  co_return core_reply(r);
}

awaitable<CommandReply> get_thread(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  // Looked at only once accountId was read: {} is answered with a failure about accountId,
  // {"accountId":"a"} with one about threadId.
  VANTLE_COMMAND_TRY(thread_id, args.required<std::string>("threadId"));
  auto r = co_await core.get_thread(std::move(*account_id), std::move(*thread_id));
  co_return core_reply(r);
}

awaitable<CommandReply> get_message_body(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(account_id, args.required<std::string>("accountId"));
  VANTLE_COMMAND_TRY(email_id, args.required<std::string>("emailId"));
  auto r = co_await core.get_message_body(std::move(*account_id), std::move(*email_id));
  co_return core_reply(r);
}

awaitable<CommandReply> search(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(q, args.required<SearchQuery>("q"));
  auto r = co_await core.search(std::move(q->query), std::move(q->account_id), std::move(q->cursor), q->limit);
  co_return core_reply(r);
}

// The search page's note under the field: which terms of the query were
// read as plain words although they look like syntax. The parse alone: no
// account, no store.
awaitable<CommandReply> search_plain_words(CommandCall call) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(query, args.required<std::string>("query"));
  // The parser's result is no std::expected, so it goes to json_reply directly. The query "from:"
  // is answered with ["from:"].
  co_return json_reply(core::words_read_plainly(*query));
}

awaitable<CommandReply> set_keywords(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(p, args.required<SetKeywordsArgs>("p"));
  // Empty lists pass argument reading, so the core gets them as they are.
  auto r = co_await core.set_keywords(std::move(p->account_id), std::move(p->email_ids), std::move(p->add),
                                      std::move(p->remove));
  co_return core_reply(r);
}

awaitable<CommandReply> move_threads(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(p, args.required<MoveThreadsArgs>("p"));
  // The destination goes before the source in this call.
  auto r = co_await core.move_threads(std::move(p->account_id), std::move(p->thread_ids), std::move(p->to_mailbox_id),
                                      std::move(p->from_mailbox_id));
  co_return core_reply(r);
}

awaitable<CommandReply> delete_threads(CommandCall call, core::Core& core) {
  Arguments args(call);
  // fromMailboxId may be left out: {"accountId":"a","threadIds":[]} passes argument reading.
  VANTLE_COMMAND_TRY(p, args.required<DeleteThreadsArgs>("p"));
  auto r = co_await core.delete_threads(std::move(p->account_id), std::move(p->thread_ids),
                                        std::move(p->from_mailbox_id));
  co_return core_reply(r);
}

awaitable<CommandReply> restore_mailboxes(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(p, args.required<RestoreMailboxesArgs>("p"));
  // Named first: a temporary in a co_await's arguments is destroyed twice
  // by this compiler.
  core::MoveUndo undo{std::move(p->emails)};
  // std::move only refers to the named undo and makes no new MoveUndo in this expression, which is
  // what the note above asks for.
  auto r = co_await core.restore_mailboxes(std::move(p->account_id), std::move(undo));
  co_return core_reply(r);
}

awaitable<CommandReply> set_spam(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(p, args.required<SetSpamArgs>("p"));
  // The flag is handed on as it came; both of its values take this same path.
  auto r = co_await core.set_spam(std::move(p->account_id), std::move(p->thread_ids), p->spam,
                                  std::move(p->from_mailbox_id));
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
