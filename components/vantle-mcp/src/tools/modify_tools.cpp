// The modify tools: flags, moves, trash and spam over lists of ids. Each
// call names at most 1,000 ids, reads which the local copy holds in one
// store read, and hands those to the core's change.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <vantle/json/text.hpp>

#include "routes.hpp"
#include "undo_seal.hpp"

namespace vantle::mcp::tools {

namespace asio = boost::asio;
using json::Object;
using json::Value;

namespace {

json::Array texts(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.push_back(Value(s));
  return a;
}

// The most ids one call may name: each costs work in one store transaction,
// which shares the runtime with sync and the page.
constexpr std::size_t kMaxIds = 1000;
// What an undo may name: the messages of the most threads a move takes,
// with room for long threads.
constexpr std::size_t kMaxUndone = 50 * kMaxIds;

std::optional<RpcError> check_ids(std::string_view field, const std::vector<std::string>& ids) {
  if (ids.empty()) return RpcError{invalid_params, std::string(field) + " is empty", {}};
  if (ids.size() > kMaxIds)
    return RpcError{
        invalid_params, fmt::format("{}: at most {} ids a call ({} given)", field, kMaxIds, ids.size()), {}};
  return std::nullopt;
}

RpcError none_known(std::string_view field) {
  return RpcError{invalid_params,
                  "none of " + std::string(field) +
                      " is in the local copy; take the ids from list_threads, list_messages, get_thread or search "
                      "of this account",
                  {}};
}

// Checked between the steps of a call: once the server stops, the work
// left is not begun.
asio::awaitable<std::optional<RpcError>> stopping() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return std::nullopt;
  co_return RpcError{internal_error, "the agent server is stopping", {}};
}

Value unchanged_threads(const std::vector<core::UnchangedThread>& threads) {
  json::Array a;
  a.reserve(threads.size());
  for (const auto& t : threads)
    a.push_back(Value(Object::from_members({{"reason", Value(t.reason)}, {"threadId", Value(t.thread_id)}})));
  return Value(std::move(a));
}

// The answer of a change of threads: the e-mails it changed (never the
// threads named: a thread with nothing to do is listed with the reason),
// the ids the local copy does not hold, and for a move its undo, sealed:
// where each moved message was is for the read family to tell.
ToolOutcome threads_changed(const std::string& account, const core::ThreadsChanged& r,
                            const std::vector<std::string>& unknown, std::string_view count_key,
                            std::vector<json::Member> more, bool with_undo) {
  more.push_back({std::string(count_key), Value(r.changed)});
  more.push_back({"skipped", texts(unknown)});
  more.push_back({"unchanged", unchanged_threads(r.unchanged)});
  if (with_undo) {
    auto undo = seal_undo(account, r.undo);
    if (!undo) return std::unexpected(RpcError{internal_error, std::move(undo.error()), {}});
    more.push_back({"undo", Value(std::move(*undo))});
  }
  return tool_result(Object::from_members(std::move(more)));
}

asio::awaitable<ToolOutcome> move_known(CorePtr core, std::string account, std::vector<std::string> thread_ids,
                                        std::string target, std::optional<std::string> from, std::string_view count_key,
                                        std::string_view target_key) {
  auto k = co_await core->known_threads(account, std::move(thread_ids));
  if (!k) co_return std::unexpected(map_core_error(k.error()));
  if (k->known.empty()) co_return std::unexpected(none_known("thread_ids"));
  if (auto stop = co_await stopping()) co_return std::unexpected(std::move(*stop));
  auto r = co_await core->move_threads(account, std::move(k->known), target, std::move(from));
  if (!r) co_return std::unexpected(map_core_error(r.error()));
  co_return threads_changed(account, *r, k->unknown, count_key, {{std::string(target_key), Value(target)}}, true);
}

// "3 messages: not in the local copy": the undo's entries that were not
// carried out, counted by reason (the entries themselves name e-mails).
Value skipped_by_reason(const std::vector<core::SkippedEmail>& skipped) {
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  for (const auto& s : skipped) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == s.reason; });
    if (it == counts.end())
      counts.emplace_back(s.reason, 1);
    else
      ++it->second;
  }
  json::Array a;
  for (const auto& [reason, n] : counts)
    a.push_back(Value(Object::from_members({{"messages", Value(n)}, {"reason", Value(std::string(reason))}})));
  return Value(std::move(a));
}

}  // namespace

ToolHandler mark_messages(CorePtr core) {
  return route<MarkMessagesParams>([core](MarkMessagesParams p) -> asio::awaitable<ToolOutcome> {
    if (!p.read && !p.flagged)
      co_return std::unexpected(RpcError{invalid_params, "nothing to do \xE2\x80\x94 pass read and/or flagged", {}});
    if (auto bad = check_ids("email_ids", p.email_ids)) co_return std::unexpected(std::move(*bad));
    std::vector<std::string> add, remove;
    if (p.read) (*p.read ? add : remove).push_back("$seen");
    if (p.flagged) (*p.flagged ? add : remove).push_back("$flagged");
    auto k = co_await core->known_emails(p.account_id, std::move(p.email_ids));
    if (!k) co_return std::unexpected(map_core_error(k.error()));
    if (k->known.empty()) co_return std::unexpected(none_known("email_ids"));
    if (auto stop = co_await stopping()) co_return std::unexpected(std::move(*stop));
    std::size_t n = k->known.size();
    auto r = co_await core->set_keywords(std::move(p.account_id), std::move(k->known), std::move(add),
                                         std::move(remove));
    if (!r) co_return std::unexpected(map_core_error(r.error()));
    co_return tool_result(Object::from_members({{"skipped", texts(k->unknown)}, {"updated", Value(n)}}));
  });
}

ToolHandler move_threads(CorePtr core) {
  return route<MoveThreadsParams>([core](MoveThreadsParams p) -> asio::awaitable<ToolOutcome> {
    if (auto bad = check_ids("thread_ids", p.thread_ids)) co_return std::unexpected(std::move(*bad));
    co_return co_await move_known(core, std::move(p.account_id), std::move(p.thread_ids), std::move(p.to_mailbox_id),
                                  std::move(p.from_mailbox_id), "moved", "toMailboxId");
  });
}

// Trash is a move into the Trash-role mailbox, never a destruction.
ToolHandler trash_threads(CorePtr core) {
  return route<TrashThreadsParams>([core](TrashThreadsParams p) -> asio::awaitable<ToolOutcome> {
    if (auto bad = check_ids("thread_ids", p.thread_ids)) co_return std::unexpected(std::move(*bad));
    auto boxes = co_await core->list_mailboxes(p.account_id);
    if (!boxes) co_return std::unexpected(map_core_error(boxes.error()));
    auto trash = std::find_if(boxes->begin(), boxes->end(),
                              [](const jmap::Mailbox& m) { return m.role == jmap::MailboxRole::Trash; });
    if (trash == boxes->end())
      co_return std::unexpected(RpcError{invalid_params, "this account has no trash-role mailbox", {}});
    std::string trash_id = trash->id;
    co_return co_await move_known(core, std::move(p.account_id), std::move(p.thread_ids), std::move(trash_id),
                                  std::move(p.from_mailbox_id), "trashed", "trashMailboxId");
  });
}

// Every message a move changed goes back into exactly the mailboxes it was
// in (a message that was in two is in both again).
ToolHandler undo_move(CorePtr core) {
  return route<UndoMoveParams>([core](UndoMoveParams p) -> asio::awaitable<ToolOutcome> {
    auto undo = open_undo(p.account_id, p.undo);
    if (!undo)
      co_return std::unexpected(RpcError{invalid_params,
                                         "undo is not the undo of a move_threads or trash_threads call of this "
                                         "account since vantle started; pass that call's undo text unchanged",
                                         {}});
    if (undo->emails.empty())
      co_return tool_result(
          Object::from_members({{"note", Value("the move changed nothing, so there is nothing to undo")},
                                {"restored", Value(std::uint64_t{0})},
                                {"skipped", Value(json::Array{})}}));
    if (undo->emails.size() > kMaxUndone)
      co_return std::unexpected(
          RpcError{invalid_params,
                   fmt::format("undo: at most {} messages a call ({} given)", kMaxUndone, undo->emails.size()),
                   {}});
    if (auto stop = co_await stopping()) co_return std::unexpected(std::move(*stop));
    auto r = co_await core->restore_mailboxes(std::move(p.account_id), std::move(*undo));
    if (!r) co_return std::unexpected(map_core_error(r.error()));
    co_return tool_result(
        Object::from_members({{"restored", Value(r->restored)}, {"skipped", skipped_by_reason(r->skipped)}}));
  });
}

// Spam filing moves threads between the junk mailbox and another one. The
// rights are checked against every mailbox that really holds the threads'
// messages, not only the two the call names, so a restricted shared mailbox
// cannot be emptied by naming some other source.
ToolHandler set_spam(CorePtr core) {
  return route<SetSpamParams>([core](SetSpamParams p) -> asio::awaitable<ToolOutcome> {
    if (auto bad = check_ids("thread_ids", p.thread_ids)) co_return std::unexpected(std::move(*bad));
    auto boxes = co_await core->list_mailboxes(p.account_id);
    if (!boxes) co_return std::unexpected(map_core_error(boxes.error()));
    auto by_role = [&](jmap::MailboxRole role) {
      return std::find_if(boxes->begin(), boxes->end(), [&](const jmap::Mailbox& m) { return m.role == role; });
    };
    auto junk = by_role(jmap::MailboxRole::Junk);
    if (junk == boxes->end())
      co_return std::unexpected(RpcError{invalid_params, "this account has no junk-role mailbox", {}});
    std::string other;
    if (p.from_mailbox_id) {
      auto it = std::find_if(boxes->begin(), boxes->end(),
                             [&](const jmap::Mailbox& m) { return m.id == *p.from_mailbox_id; });
      if (it == boxes->end())
        co_return std::unexpected(RpcError{invalid_params,
                                           "unknown mailbox " + *p.from_mailbox_id +
                                               " in from_mailbox_id; take a mailbox id of this account from "
                                               "list_mailboxes",
                                           {}});
      other = it->id;
    } else {
      auto inbox = by_role(jmap::MailboxRole::Inbox);
      if (inbox == boxes->end())
        co_return std::unexpected(RpcError{invalid_params, "this account has no inbox-role mailbox", {}});
      other = inbox->id;
    }
    auto k = co_await core->known_threads(p.account_id, std::move(p.thread_ids));
    if (!k) co_return std::unexpected(map_core_error(k.error()));
    if (k->known.empty()) co_return std::unexpected(none_known("thread_ids"));
    if (auto stop = co_await stopping()) co_return std::unexpected(std::move(*stop));
    auto r = co_await core->set_spam(p.account_id, std::move(k->known), p.spam, std::move(other));
    if (!r) co_return std::unexpected(map_core_error(r.error()));
    co_return threads_changed(p.account_id, *r, k->unknown, "updated", {{"spam", Value(p.spam)}}, false);
  });
}

}  // namespace vantle::mcp::tools
