// Thread and message reads: the thread and message pages with their keyset
// cursors, a thread with its messages, one message, one body.
//
// A page's first and later pages are separate statements: a later page
// bounds the sort key from above (`at <= :cursor_at AND (at < :cursor_at OR
// id > :cursor_id)`), which the index turns into a range starting at the
// cursor, so a deep page costs what the first one does. Written as a single
// OR over "no cursor", the condition gives the planner no range and every
// earlier row is scanned again.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include <vantle/base/ascii.hpp>

#include "reader.hpp"
#include "reader_rows.hpp"
#include "reader_text.hpp"

namespace vantle::store::reader {

namespace {

// --- Statements ----------------------------------------------------------------

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The mailbox's entries in `mailbox_threads` by recency, each joined to its
// thread row: a page is a range of idx_mailbox_threads_recency however
// thinly the mailbox is spread over the account. An entry carries its
// thread's newest_at; the page shows the entry's copy, the one it is
// ordered by, so that the cursor always names a place in that order.
std::string mailbox_threads_page(bool after_cursor) {
  return concat(
      {"SELECT t.id, t.email_ids, mt.newest_at, t.email_count, t.unread_count, t.any_flagged,"
       " t.any_attachment FROM mailbox_threads mt CROSS JOIN threads t"
       " WHERE mt.account_id = :account AND mt.mailbox_id = :mailbox",
       after_cursor ? " AND mt.newest_at <= :cursor_at AND (mt.newest_at < :cursor_at OR mt.thread_id > :cursor_id)"
                    : "",
       " AND t.account_id = mt.account_id AND t.id = mt.thread_id"
       " ORDER BY mt.newest_at DESC, mt.thread_id ASC LIMIT :limit"});
}

constexpr std::string_view envelope_columns =
    "e.id, e.thread_id, e.subject, e.preview, e.from_json, e.to_json, e.cc_json, ";
constexpr std::string_view envelope_flags = ", e.is_seen, e.is_flagged, e.is_draft, e.has_attachment";

std::string messages_page(bool after_cursor) {
  return concat({"SELECT ", envelope_columns, "em.received_at", envelope_flags,
                 " FROM email_mailboxes em CROSS JOIN emails e"
                 " WHERE em.account_id = :account AND em.mailbox_id = :mailbox"
                 " AND e.account_id = em.account_id AND e.id = em.email_id"
                 " AND (:unread_only = 0 OR e.is_seen = 0)",
                 after_cursor ? " AND em.received_at <= :cursor_at"
                                " AND (em.received_at < :cursor_at OR em.email_id > :cursor_id)"
                              : "",
                 " ORDER BY em.received_at DESC, em.email_id ASC LIMIT :limit"});
}

struct Statements {
  std::string threads[2] = {mailbox_threads_page(false), mailbox_threads_page(true)};
  std::string messages[2] = {messages_page(false), messages_page(true)};
  std::string thread_emails = concat({"SELECT ", envelope_columns, "e.received_at", envelope_flags,
                                      " FROM emails e WHERE e.account_id = :account AND e.thread_id = :thread"});
  std::string one_message = concat({"SELECT ", envelope_columns, "e.received_at", envelope_flags,
                                    " FROM emails e WHERE e.account_id = :account AND e.id = :id"});
};

const Statements& statements() {
  static const Statements s;
  return s;
}

// --- Thread order ----------------------------------------------------------------

// Where each id stands in a thread's id list; an id listed twice takes its
// last place.
class ThreadOrder {
 public:
  explicit ThreadOrder(std::vector<std::string> ids) : ids_(std::move(ids)) {
    places_.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) places_.emplace_back(ids_[i], i);
    std::stable_sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  std::optional<std::size_t> place(std::string_view id) const {
    auto it = std::upper_bound(places_.begin(), places_.end(), id,
                               [](std::string_view v, const auto& p) { return v < p.first; });
    if (it == places_.begin() || std::prev(it)->first != id) return std::nullopt;
    return std::prev(it)->second;
  }

 private:
  std::vector<std::string> ids_;
  std::vector<std::pair<std::string_view, std::size_t>> places_;
};

// Sorts a thread's e-mails into thread order: listed ones by their place,
// then unlisted ones; ties by received_at, then id (bytewise).
template <class T, class Id, class Time>
void sort_into_thread_order(std::vector<T>& items, std::string_view email_ids, Id id_of, Time time_of) {
  const ThreadOrder order(parse_email_ids(email_ids));
  struct Key {
    std::size_t place;  // unlisted: after every listed one
    std::int64_t time;
    std::string_view id;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view id = id_of(items[i]);
    keys.push_back({order.place(id).value_or(std::numeric_limits<std::size_t>::max()), time_of(items[i]), id, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.place, a.time, a.id) < std::tie(b.place, b.time, b.id);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const Key& k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}

// The newest of a thread's e-mails: latest received_at, then greatest id.
bool newer(std::int64_t time, std::string_view id, std::int64_t best_time, std::string_view best_id) {
  return time > best_time || (time == best_time && id > best_id);
}

// Columns: id, thread_id, subject, preview, from_json, to_json, cc_json,
// received_at, is_seen, is_flagged, is_draft, has_attachment.
std::expected<MessageEnvelope, SqliteError> read_envelope(const Statement& st, std::string_view account) {
  auto row = st.row<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                    std::int64_t, bool, bool, bool, bool>();
  if (!row) return std::unexpected(std::move(row.error()));
  auto& [id, thread, subject, preview, from, to, cc, received, seen, flagged, draft, attachment] = *row;
  return MessageEnvelope{std::string(account),
                         std::move(id),
                         std::move(thread),
                         addresses_or_empty(from),
                         addresses_or_empty(to),
                         addresses_or_empty(cc),
                         std::move(subject),
                         std::move(preview),
                         received,
                         seen,
                         flagged,
                         draft,
                         attachment};
}

std::expected<std::vector<MessageEnvelope>, SqliteError> collect_envelopes(Statement& st, std::string_view account) {
  std::vector<MessageEnvelope> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto e = read_envelope(st, account);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
}

}  // namespace

// --- Shared row reading -------------------------------------------------------------

std::expected<ThreadRow, SqliteError> read_thread_row(const Statement& st) {
  auto r = st.row<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>();
  if (!r) return std::unexpected(std::move(r.error()));
  auto& [id, ids, newest, count, unread, flagged, attachment] = *r;
  return ThreadRow{std::move(id), std::move(ids), newest, count, unread, flagged, attachment};
}

std::expected<std::vector<ThreadRow>, SqliteError> collect_thread_rows(Statement& st) {
  std::vector<ThreadRow> rows;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = read_thread_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

Result<std::vector<ThreadSummary>> summaries(Connection& c, std::string_view account, std::span<const ThreadRow> rows) {
  std::vector<ThreadSummary> out;
  out.reserve(rows.size());
  for (const ThreadRow& row : rows) {
    auto s = thread_envelopes(c, account, row);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> parse_email_ids(std::string_view text) {
  auto ids = decode_id_list(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

// --- Threads -------------------------------------------------------------------------

namespace {

constexpr std::size_t max_participants = 4;

// The distinct senders of a thread's e-mails, taken in thread order: the
// first form of an address wins (compared with ASCII letter case folded).
class Participants {
 public:
  bool full() const { return list_.size() == max_participants; }

  void add(std::string_view from_json) {
    for (auto& address : addresses_or_empty(from_json)) {
      if (full()) return;
      std::string key = base::ascii_lower(address.email);
      if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) continue;
      seen_.push_back(std::move(key));
      list_.push_back(std::move(address));
    }
  }

  std::vector<jmap::EmailAddress> take() { return std::move(list_); }

 private:
  std::vector<std::string> seen_;
  std::vector<jmap::EmailAddress> list_;
};

// Subject and preview of the newest e-mail and the participants from one
// read of every e-mail: the cheapest way for the few e-mails of most threads.
std::expected<void, StoreError> summarise_all(Connection& c, std::string_view account, const ThreadRow& row,
                                              ThreadSummary& out) {
  auto st = c.prepare(
      "SELECT id, subject, preview, from_json, received_at FROM emails "
      "WHERE account_id = :account AND thread_id = :thread");
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":thread", row.id);

  struct Sender {
    std::string id;
    std::int64_t received_at;
    std::string from_json;
  };
  std::vector<Sender> senders;
  std::optional<std::int64_t> newest_time;
  std::string newest_id;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = st->get<std::string>(0);
    auto from = st->get<std::string>(3);
    auto received = st->get<std::int64_t>(4);
    if (!id) return std::unexpected(id.error());
    if (!from) return std::unexpected(from.error());
    if (!received) return std::unexpected(received.error());
    // Subject and preview are copied only for the newest so far.
    if (!newest_time || newer(*received, *id, *newest_time, newest_id)) {
      auto subject = st->get<std::string>(1);
      auto preview = st->get<std::string>(2);
      if (!subject) return std::unexpected(subject.error());
      if (!preview) return std::unexpected(preview.error());
      newest_time = *received;
      newest_id = *id;
      out.subject = std::move(*subject);
      out.preview = std::move(*preview);
    }
    senders.push_back({std::move(*id), *received, std::move(*from)});
  }

  sort_into_thread_order(
      senders, row.email_ids, [](const Sender& s) -> std::string_view { return s.id; },
      [](const Sender& s) { return s.received_at; });
  Participants participants;
  for (const Sender& s : senders) {
    if (participants.full()) break;
    participants.add(s.from_json);
  }
  out.participants = participants.take();
  return {};
}

// The same summary for a long thread, reading only what it shows: the
// newest e-mail from the thread's date index, and senders one e-mail at a
// time in thread order until four are found. The e-mails the server lists
// come first, each at its last place in the list; the unlisted ones after
// them, oldest first, are read only when the listed ones are not enough.
std::expected<void, StoreError> summarise_by_lookups(Connection& c, std::string_view account, const ThreadRow& row,
                                                     ThreadSummary& out) {
  {
    auto st = c.prepare(
        "SELECT subject, preview FROM emails WHERE account_id = :account AND thread_id = :thread "
        "ORDER BY received_at DESC, id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    auto newest = st->bind(":account", account).bind(":thread", row.id).next<std::string, std::string>();
    if (!newest) return std::unexpected(newest.error());
    if (*newest) std::tie(out.subject, out.preview) = std::move(**newest);
  }

  const std::vector<std::string> listed = parse_email_ids(row.email_ids);
  std::unordered_map<std::string_view, std::size_t> last_place;
  last_place.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) last_place[listed[i]] = i;

  Participants participants;
  for (std::size_t i = 0; i < listed.size() && !participants.full(); ++i) {
    if (last_place[listed[i]] != i) continue;
    // A listed e-mail that is stored under another thread is not this one's.
    auto st = c.prepare(
        "SELECT from_json FROM emails WHERE account_id = :account AND id = :id "
        "AND thread_id = :thread");
    if (!st) return std::unexpected(st.error());
    auto from = st->bind(":account", account).bind(":id", listed[i]).bind(":thread", row.id).next_value<std::string>();
    if (!from) return std::unexpected(from.error());
    if (*from) participants.add(**from);
  }
  if (!participants.full()) {
    auto st = c.prepare(
        "SELECT id, from_json FROM emails WHERE account_id = :account AND thread_id = :thread "
        "ORDER BY received_at ASC, id ASC");
    if (!st) return std::unexpected(st.error());
    st->bind(":account", account).bind(":thread", row.id);
    while (!participants.full()) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto id = st->get<std::string>(0);
      if (!id) return std::unexpected(id.error());
      if (last_place.contains(*id)) continue;
      auto from = st->get<std::string>(1);
      if (!from) return std::unexpected(from.error());
      participants.add(*from);
    }
  }
  out.participants = participants.take();
  return {};
}

}  // namespace

Result<ThreadSummary> thread_envelopes(Connection& c, std::string_view account, const ThreadRow& row) {
  ThreadSummary out;
  auto done = row.email_count > long_thread_emails ? summarise_by_lookups(c, account, row, out)
                                                   : summarise_all(c, account, row, out);
  if (!done) return std::unexpected(std::move(done.error()));
  out.account_id = std::string(account);
  out.thread_id = row.id;
  out.newest_at = row.newest_at;
  out.email_count = to_u32(row.email_count);
  out.unread_count = to_u32(row.unread_count);
  out.is_flagged = row.any_flagged;
  out.has_attachment = row.any_attachment;
  return out;
}

Result<Page<ThreadSummary>> query_threads(Connection& c, std::string_view account, std::string_view mailbox,
                                          std::optional<std::string_view> cursor, std::uint32_t limit) {
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  const int next = position ? 1 : 0;
  auto st = c.prepare(statements().threads[next]);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":mailbox", mailbox).bind(":limit", size + 1);
  if (position) st->bind(":cursor_at", position->at).bind(":cursor_id", position->id);
  auto rows = collect_thread_rows(*st);
  if (!rows) return std::unexpected(rows.error());

  Page<ThreadSummary> page;
  page.next_cursor = cut_page(*rows, size,
                              [](const ThreadRow& r) { return std::pair(r.newest_at, std::string_view(r.id)); });
  auto items = summaries(c, account, *rows);
  if (!items) return std::unexpected(items.error());
  page.items = std::move(*items);
  return page;
}

Result<std::optional<ThreadDetail>> get_thread(Connection& c, std::string_view account, std::string_view thread) {
  auto order = c.prepare("SELECT email_ids FROM threads WHERE account_id = :account AND id = :id");
  if (!order) return std::unexpected(order.error());
  auto email_ids = order->bind(":account", account).bind(":id", thread).next_value<std::string>();
  if (!email_ids) return std::unexpected(email_ids.error());

  auto st = c.prepare(statements().thread_emails);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":thread", thread);
  auto messages = collect_envelopes(*st, account);
  if (!messages) return std::unexpected(messages.error());
  if (messages->empty()) return std::optional<ThreadDetail>();

  sort_into_thread_order(
      *messages, email_ids->value_or(""), [](const MessageEnvelope& m) -> std::string_view { return m.id; },
      [](const MessageEnvelope& m) { return m.received_at; });
  const MessageEnvelope* newest = &messages->front();
  for (const auto& m : *messages) {
    if (newer(m.received_at, m.id, newest->received_at, newest->id)) newest = &m;
  }
  ThreadDetail detail{std::string(account), std::string(thread), newest->subject, std::move(*messages)};
  for (auto& m : detail.messages) m.thread_id = detail.thread_id;
  return std::optional<ThreadDetail>(std::move(detail));
}

// --- Messages ------------------------------------------------------------------------

Result<Page<MessageEnvelope>> list_messages(Connection& c, std::string_view account, std::string_view mailbox,
                                            std::optional<std::string_view> cursor, std::uint32_t limit,
                                            bool unread_only) {
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  auto st = c.prepare(statements().messages[position ? 1 : 0]);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account)
      .bind(":mailbox", mailbox)
      .bind(":unread_only", unread_only ? 1 : 0)
      .bind(":limit", size + 1);
  if (position) st->bind(":cursor_at", position->at).bind(":cursor_id", position->id);
  auto rows = collect_envelopes(*st, account);
  if (!rows) return std::unexpected(rows.error());
  Page<MessageEnvelope> page;
  page.next_cursor = cut_page(
      *rows, size, [](const MessageEnvelope& m) { return std::pair(m.received_at, std::string_view(m.id)); });
  page.items = std::move(*rows);
  return page;
}

Result<std::optional<MessageEnvelope>> get_message(Connection& c, std::string_view account, std::string_view email) {
  auto st = c.prepare(statements().one_message);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":id", email);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<MessageEnvelope>();
  auto e = read_envelope(*st, account);
  if (!e) return std::unexpected(e.error());
  return std::optional<MessageEnvelope>(std::move(*e));
}

Result<std::optional<MessageBody>> get_body(Connection& c, std::string_view account, std::string_view email) {
  auto st = c.prepare(
      "SELECT text_body, html_sanitized, has_blocked_remote, is_truncated FROM email_bodies "
      "WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto body =
      st->bind(":account", account).bind(":id", email).next<std::string, std::optional<std::string>, bool, bool>();
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<MessageBody>();
  auto& [text, html, blocked, truncated] = **body;

  auto parts = c.prepare(
      "SELECT part_id, name, mime_type, size, is_inline FROM attachments "
      "WHERE account_id = :account AND email_id = :id ORDER BY part_id");
  if (!parts) return std::unexpected(parts.error());
  auto rows = parts->bind(":account", account)
                  .bind(":id", email)
                  .all<std::string, std::optional<std::string>, std::string, std::int64_t, bool>();
  if (!rows) return std::unexpected(rows.error());
  MessageBody out{std::string(email), std::move(text), std::move(html), {}, blocked, truncated};
  out.attachments.reserve(rows->size());
  for (auto& [part, name, mime, size, is_inline] : *rows) {
    out.attachments.push_back({std::move(part), std::move(name), std::move(mime), to_u64(size), is_inline});
  }
  return std::optional<MessageBody>(std::move(out));
}

}  // namespace vantle::store::reader
