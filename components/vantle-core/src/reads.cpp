// The reads of mail, contacts and calendar events from the local copy, the
// on-demand body fetch and search.
#include <algorithm>

#include <vantle/core/body.hpp>
#include <vantle/core/core.hpp>
#include <vantle/core/search_parser.hpp>

namespace vantle::core {

namespace asio = boost::asio;

namespace {

// What each read here yields: the value or a CoreError. Failures of the store are turned into
// CoreError in each method, so callers handle one error type.
template <class T>
using Answer = asio::awaitable<std::expected<T, CoreError>>;

// Caps from above only: a limit beyond kMaxPageSize becomes kMaxPageSize, while a smaller one, 0
// included, goes on unchanged.
std::uint32_t clamp_limit(std::uint32_t limit) { return std::min(limit, kMaxPageSize); }

// The store reads a cursor it cannot decode as the first page: a caller
// walking the pages would be handed the first page again as the next. Every
// listing with a cursor refuses one that no page gave out.
std::optional<CoreError> refused_cursor(const std::optional<std::string>& cursor) {
  // No cursor at all asks for the first page and passes. An empty string still counts as a cursor
  // and has to satisfy is_page_cursor.
  if (!cursor || store::is_page_cursor(*cursor)) return std::nullopt;
  return CoreError::invalid_input("cursor: not a cursor a page of this list gave out");
}

// The result borrows the characters of `s`, so `s` must outlive every use of it. The callers pass
// their own by-value parameters, which stay in the coroutine frame until the store has answered.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Gives a freshly fetched body the type that the store returns for a saved one, so
// get_message_body answers alike on both paths. The row is consumed: its strings are moved out.
store::MessageBody message_body(std::string email_id, store::BodyRow row) {
  // Positional initialisation: the values must follow the order of the fields in
  // store::MessageBody. The empty braces are the attachments, filled in below.
  store::MessageBody out{std::move(email_id),    std::move(row.text), std::move(row.html_sanitized), {},
                         row.has_blocked_remote, row.is_truncated};
  out.attachments.reserve(row.attachments.size());
  for (store::AttachmentRow& a : row.attachments)
    out.attachments.push_back({std::move(a.part_id), std::move(a.name), std::move(a.mime_type), a.size, a.is_inline});
  // As the store lists them.
  std::sort(out.attachments.begin(), out.attachments.end(),
            [](const store::Attachment& x, const store::Attachment& y) { return x.part_id < y.part_id; });
  return out;
}

}  // namespace

// The parameters of these coroutines are taken by value on purpose: the caller's arguments may be
// gone by the time a suspended read resumes.
Answer<std::vector<jmap::Mailbox>> Core::list_mailboxes(std::string account_id) {
  auto r = co_await store_.list_mailboxes(account_id);
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

Answer<store::Page<store::ThreadSummary>> Core::query_threads(ThreadQuery q) {
  // Checked before the store is asked, so a bad cursor is reported as invalid input and not
  // answered with the first page.
  if (auto bad = refused_cursor(q.cursor)) co_return std::unexpected(std::move(*bad));
  auto r = co_await store_.query_threads(q.account_id, q.mailbox_id, view(q.cursor), clamp_limit(q.limit));
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

Answer<store::ThreadDetail> Core::get_thread(std::string account_id, std::string thread_id) {
  auto r = co_await store_.get_thread(account_id, thread_id);
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  // Two layers: the outer result fails when the store does, the inner optional is empty when no
  // such thread is stored. Only the second becomes not_found.
  if (!*r) co_return std::unexpected(CoreError::not_found());
  co_return std::move(**r);
}

Answer<store::Page<store::MessageEnvelope>> Core::list_messages(std::string account_id, std::string mailbox_id,
                                                                bool unread_only, std::uint32_t limit,
                                                                std::optional<std::string> cursor) {
  if (auto bad = refused_cursor(cursor)) co_return std::unexpected(std::move(*bad));
  // The store takes unread_only last, after the cursor and the limit, unlike this method's own
  // parameter order.
  auto r = co_await store_.list_messages(account_id, mailbox_id, view(cursor), clamp_limit(limit), unread_only);
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

Answer<store::MessageEnvelope> Core::get_message(std::string account_id, std::string email_id) {
  auto r = co_await store_.get_message(account_id, email_id);
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  if (!*r) co_return std::unexpected(CoreError::not_found());
  co_return std::move(**r);
}

Answer<store::Page<store::ThreadSummary>> Core::search(std::string query, std::optional<std::string> account_id,
                                                       std::optional<std::string> cursor, std::uint32_t limit) {
  if (auto bad = refused_cursor(cursor)) co_return std::unexpected(std::move(*bad));
  store::ParsedQuery parsed = parse_search_query(query);
  // A query that parses to nothing, such as one of blanks only, gives an empty page without asking
  // the store. The cursor is judged earlier, so a bad one is an error even then.
  if (parsed.empty()) co_return store::Page<store::ThreadSummary>{};
  auto r = co_await store_.search(std::move(parsed), view(account_id), view(cursor), clamp_limit(limit));
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

// Answers from the local copy when the body is there. Otherwise it fetches the body through the
// sync engine, stores it and returns it, so that a later call finds it locally.
Answer<store::MessageBody> Core::get_message_body(std::string account_id, std::string email_id) {
  auto stored = co_await store_.get_body(account_id, email_id);
  if (!stored) co_return std::unexpected(CoreError(std::move(stored.error())));
  if (*stored) co_return std::move(**stored);

  // Both are copied out under the live lock, which is released before the download: a slow server
  // then does not hold up others who need the lock. The shared pointer keeps the engine alive
  // should the session drop it meanwhile.
  std::shared_ptr<sync::SyncEngine> engine;
  bool signed_in = false;
  {
    auto live = co_await lock_live();
    engine = live->engine;
    signed_in = live->signed_in();
  }
  // Without an engine nothing can be fetched. The two errors tell a user who is not signed in from
  // one who is merely offline.
  if (!engine) {
    if (!signed_in) co_return std::unexpected(CoreError::no_account());
    co_return std::unexpected(CoreError::offline(
        "this message's body is not on this device yet; it is downloaded once Vantle reaches the server"));
  }

  auto email = co_await engine->fetch_email_body(account_id, email_id);
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));
  store::BodyRow row = body_from_email(*email);
  // The row is stored before its strings are moved into the answer below; the other way round
  // would save an emptied body. A failed write fails the whole call, even though the body has
  // arrived.
  if (auto w = co_await store_.store_body(account_id, email_id, row); !w)
    co_return std::unexpected(CoreError(std::move(w.error())));
  co_return message_body(std::move(email_id), std::move(row));
}

Answer<std::vector<store::Contact>> Core::list_contacts(std::optional<std::string> query) {
  // The first argument is left empty because this method has no account to narrow the list by.
  auto r = co_await store_.list_contacts(std::nullopt, view(query));
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

Answer<std::vector<store::AutocompleteHit>> Core::autocomplete_recipients(std::string prefix, std::uint32_t limit) {
  auto r = co_await store_.autocomplete_recipients(prefix, clamp_limit(limit));
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

// Gathers the ids of all stored accounts first, since the store's event query takes a list of
// accounts. The two bounds are handed on as given.
Answer<std::vector<store::CalendarEvent>> Core::list_events(std::int64_t start, std::int64_t end) {
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  // The ids are moved out, so `accounts` must not be read after this loop.
  for (store::Account& a : *accounts) ids.push_back(std::move(a.id));
  auto r = co_await store_.list_events(std::move(ids), start, end);
  if (!r) co_return std::unexpected(CoreError(std::move(r.error())));
  co_return std::move(*r);
}

}  // namespace vantle::core
