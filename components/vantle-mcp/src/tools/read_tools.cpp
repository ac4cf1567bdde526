// The read tools: accounts, mailboxes, thread and message pages, a thread,
// a message with its body, search, contacts, events, the outbox and the
// sync status, each one read through the core.
#include <vantle/base/clock.hpp>
#include <vantle/core/dates.hpp>
#include <vantle/core/search_parser.hpp>

#include "routes.hpp"

namespace vantle::mcp::tools {

namespace asio = boost::asio;
using json::Object;
using json::Value;

namespace {

// Lists without paging are cut at this many entries, flagged `truncated`.
constexpr std::size_t kListCap = 500;

// `truncated` lets the caller tell a list that was cut from one that merely ends at the cap.
template <class T>
struct Capped {
  std::vector<T> items;
  bool truncated = false;
};

// The argument carries only the type, so no Capped value is needed to pick this description. A
// field added to Capped has to be listed here as well to be part of the record.
template <class T>
constexpr auto json_record(std::type_identity<Capped<T>>) {
  return json::record("Capped", json::field("items", &Capped<T>::items),
                      json::field("truncated", &Capped<T>::truncated));
}

// Turns a core result into an answer, passing a core error on through map_core_error. The cap is
// applied to a list that is already complete, so it bounds the answer and not the work of the
// read.
template <class T>
ToolOutcome capped_list(std::expected<std::vector<T>, core::CoreError> r) {
  if (!r) return std::unexpected(map_core_error(r.error()));
  Capped<T> capped{std::move(*r), false};
  // The flag has to be set before the resize, which would otherwise hide that anything was
  // dropped. 500 entries go out whole and unflagged; 501 are cut to 500 and flagged. Resizing also
  // requires T to be default constructible, even though the list only shrinks here.
  capped.truncated = capped.items.size() > kListCap;
  if (capped.truncated) capped.items.resize(kListCap);
  return record_tool_result(capped);
}

// Both spans are in seconds: 7 days are 604,800 and 366 days are 31,622,400, so a full leap year
// still fits.
constexpr std::int64_t kDefaultSpan = 7 * 86400;
constexpr std::int64_t kMaxSpan = 366 * 86400;

}  // namespace

// Takes no parameters: whatever arguments arrive are ignored rather than parsed, which is why this
// handler does not go through route.
ToolHandler list_accounts(CorePtr core) {
  return [core](std::optional<Object>) -> asio::awaitable<ToolOutcome> {
    co_return outcome_of(co_await core->list_accounts());
  };
}
// The list is not passed through capped_list, so kListCap does not apply to mailboxes.
ToolHandler list_mailboxes(CorePtr core) {
  return route<ListMailboxesParams>([core](ListMailboxesParams p) -> asio::awaitable<ToolOutcome> {
    co_return outcome_of(co_await core->list_mailboxes(std::move(p.account_id)));
  });
}
ToolHandler list_threads(CorePtr core) {
  return route<ListThreadsParams>([core](ListThreadsParams p) -> asio::awaitable<ToolOutcome> {
    core::ThreadQuery q;
    q.account_id = std::move(p.account_id);
    q.mailbox_id = std::move(p.mailbox_id);
    q.cursor = std::move(p.cursor);
    q.limit = page_limit(p.limit);
    co_return outcome_of(co_await core->query_threads(std::move(q)));
  });
}
// Leaving unread_only out is the same as passing false.
ToolHandler list_messages(CorePtr core) {
  return route<ListMessagesParams>([core](ListMessagesParams p) -> asio::awaitable<ToolOutcome> {
    bool unread_only = p.unread_only.value_or(false);
    std::uint32_t limit = page_limit(p.limit);
    co_return outcome_of(co_await core->list_messages(std::move(p.account_id), std::move(p.mailbox_id), unread_only,
                                                      limit, std::move(p.cursor)));
  });
}
ToolHandler get_thread(CorePtr core) {
  return route<GetThreadParams>([core](GetThreadParams p) -> asio::awaitable<ToolOutcome> {
    co_return outcome_of(co_await core->get_thread(std::move(p.account_id), std::move(p.thread_id)));
  });
}
namespace {

// A page of search results, with the terms of the query that look like
// syntax but were searched as plain words (`-invoice`, OR, `subject:x`) and
// the operators there are, as the search page says under its field.
struct SearchAnswer {
  std::vector<store::ThreadSummary> items;
  std::optional<std::string> next_cursor;
  std::vector<std::string> read_as_plain_words;
  // Filled by the default initializer, so each answer carries the operators without the handler
  // setting them.
  std::string operators{core::search_operators};
};

constexpr auto json_record(std::type_identity<SearchAnswer>) {
  using json::field;
  return json::record("SearchAnswer", field("items", &SearchAnswer::items),
                      field("nextCursor", &SearchAnswer::next_cursor, json::always),
                      field("readAsPlainWords", &SearchAnswer::read_as_plain_words),
                      field("operators", &SearchAnswer::operators));
}

}  // namespace

ToolHandler search(CorePtr core) {
  return route<SearchParams>([core](SearchParams p) -> asio::awaitable<ToolOutcome> {
    std::uint32_t limit = page_limit(p.limit);
    SearchAnswer answer;
    // Has to run before the core's search, because p.query is moved into that call and could no
    // longer be relied on afterwards.
    answer.read_as_plain_words = core::words_read_plainly(p.query);
    auto page = co_await core->search(std::move(p.query), std::move(p.account_id), std::move(p.cursor), limit);
    if (!page) co_return std::unexpected(map_core_error(page.error()));
    answer.items = std::move(page->items);
    answer.next_cursor = std::move(page->next_cursor);
    co_return record_result(answer);
  });
}
// Needs two reads, the envelope first and then the body. If either fails the whole call fails, so
// an envelope is never returned without its body. The ids are moved only into the second read,
// since the first still needs them intact. HTML is kept only when include_html is true; absent and
// false both drop it.
ToolHandler get_message(CorePtr core) {
  return route<GetMessageParams>([core](GetMessageParams p) -> asio::awaitable<ToolOutcome> {
    auto envelope = co_await core->get_message(p.account_id, p.email_id);
    if (!envelope) co_return std::unexpected(map_core_error(envelope.error()));
    auto body = co_await core->get_message_body(std::move(p.account_id), std::move(p.email_id));
    if (!body) co_return std::unexpected(map_core_error(body.error()));
    // HTML can be large: only on request. The stored body keeps it.
    if (p.include_html != true) body->html_sanitized.reset();
    co_return tool_result(Object::from_members(
        {{"body", json::serialize_record_to_value(*body)}, {"envelope", json::serialize_record_to_value(*envelope)}}));
  });
}

ToolHandler list_contacts(CorePtr core) {
  return route<ListContactsParams>([core](ListContactsParams p) -> asio::awaitable<ToolOutcome> {
    co_return capped_list(co_await core->list_contacts(std::move(p.query)));
  });
}
ToolHandler get_outbox(CorePtr core) {
  return [core](std::optional<Object>) -> asio::awaitable<ToolOutcome> {
    co_return capped_list(co_await core->get_outbox());
  };
}

// Both bounds are optional. The start falls back to the current time, and the end to a week after
// the start. An end given alone is therefore measured against now, and one in the past is refused.
ToolHandler list_calendar_events(CorePtr core) {
  return route<ListCalendarEventsParams>([core](ListCalendarEventsParams p) -> asio::awaitable<ToolOutcome> {
    std::int64_t start = base::unix_now();
    if (p.start) {
      auto b = core::parse_time_bound(*p.start);
      if (!b) co_return std::unexpected(map_core_error(b.error()));
      start = *b;
    }
    // Counted from the start that was settled above, not from now, so a start given alone selects
    // the week that follows it: a start of 1,000,000 gives an end of 1,604,800.
    std::int64_t end = start + kDefaultSpan;
    if (p.end) {
      auto b = core::parse_time_bound(*p.end);
      if (!b) co_return std::unexpected(map_core_error(b.error()));
      end = *b;
    }
    // Comes before the span check because a reversed range has a negative length, which would pass
    // as short enough. Equal bounds are refused too. In the check below, a span of exactly 366
    // days is accepted and one second more is not.
    if (end <= start) co_return std::unexpected(RpcError{invalid_params, "end must be after start", {}});
    // An unbounded range would expand years of recurrences.
    if (end - start > kMaxSpan)
      co_return std::unexpected(RpcError{invalid_params, "the range may span at most 366 days", {}});
    // A range within the allowed span can still hold more than 500 events; the answer is then cut
    // and flagged, and a narrower range gets the rest.
    co_return capped_list(co_await core->list_events(start, end));
  });
}

ToolHandler get_sync_status(CorePtr core) {
  return [core](std::optional<Object>) -> asio::awaitable<ToolOutcome> {
    co_return outcome_of(co_await core->sync_status());
  };
}

}  // namespace vantle::mcp::tools
