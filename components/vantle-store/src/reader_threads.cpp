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
#include <utility>

#include "reader.hpp"
#include "reader_rows.hpp"
#include "reader_text.hpp"

namespace vantle::store::reader {

namespace {

// --- Statements ----------------------------------------------------------------

constexpr std::string_view thread_columns =
    "t.id, t.email_ids, t.newest_at, t.email_count, t.unread_count, t.any_flagged, t.any_attachment";
constexpr std::string_view thread_after_cursor =
    " AND t.newest_at <= :cursor_at AND (t.newest_at < :cursor_at OR t.id > :cursor_id)";
constexpr std::string_view thread_order = " ORDER BY t.newest_at DESC, t.id ASC LIMIT :limit";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Walks the account's threads by recency (idx_threads_recency) and keeps
// those with an e-mail in the mailbox; stops once the page is full.
std::string threads_by_recency(bool after_cursor) {
  return concat({"SELECT ", thread_columns,
                 " FROM threads t WHERE t.account_id = :account"
                 " AND EXISTS (SELECT 1 FROM emails e JOIN email_mailboxes em"
                 " ON em.account_id = e.account_id AND em.email_id = e.id"
                 " WHERE e.account_id = :account AND e.thread_id = t.id AND em.mailbox_id = :mailbox)",
                 after_cursor ? thread_after_cursor : "", thread_order});
}

// Collects the threads of the mailbox's e-mails and sorts them. A later page
// needs only e-mails up to the cursor's time: a thread's newest_at is the
// latest received_at of its e-mails, so a thread after the cursor has all
// its e-mails at or before it. The mailbox's index is named: left to
// itself the planner prefers the key index, which covers the columns but
// is ordered by e-mail, and reads every link of the account.
std::string threads_by_mailbox(bool after_cursor) {
  return concat({"SELECT ", thread_columns,
                 " FROM (SELECT DISTINCT e.thread_id AS thread_id"
                 " FROM email_mailboxes em INDEXED BY idx_em_mailbox_date CROSS JOIN emails e"
                 " WHERE em.account_id = :account AND em.mailbox_id = :mailbox",
                 after_cursor ? " AND em.received_at <= :cursor_at" : "",
                 " AND e.account_id = em.account_id AND e.id = em.email_id) m"
                 " CROSS JOIN threads t WHERE t.account_id = :account AND t.id = m.thread_id",
                 after_cursor ? thread_after_cursor : "", thread_order});
}

// The mailbox's e-mails (up to the cursor's time), counted no further than
// the bound: enough to choose a plan at a bounded cost.
std::string mailbox_emails_up_to(bool after_cursor) {
  return concat({"SELECT count(*) FROM (SELECT 1 FROM email_mailboxes"
                 " WHERE account_id = :account AND mailbox_id = :mailbox",
                 after_cursor ? " AND received_at <= :cursor_at" : "", " LIMIT :bound)"});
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
  std::string by_recency[2] = {threads_by_recency(false), threads_by_recency(true)};
  std::string by_mailbox[2] = {threads_by_mailbox(false), threads_by_mailbox(true)};
  std::string mailbox_count[2] = {mailbox_emails_up_to(false), mailbox_emails_up_to(true)};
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

Result<std::vector<ThreadSummary>> summaries(Connection& c, std::string_view account,
                                             std::span<const ThreadRow> rows) {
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

Result<ThreadSummary> thread_envelopes(Connection& c, std::string_view account, const ThreadRow& row) {
  auto st = c.prepare("SELECT id, subject, preview, from_json, received_at FROM emails "
                      "WHERE account_id = :account AND thread_id = :thread");
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":thread", row.id);

  struct Sender {
    std::string id;
    std::int64_t received_at;
    std::string from_json;
  };
  std::vector<Sender> senders;
  ThreadSummary out;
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
    // Subject and preview are copied only for the newest so far: a thread
    // of thousands of e-mails copies a handful of them, not all.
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
  constexpr std::size_t max_participants = 4;
  std::vector<std::string> seen;
  for (const Sender& s : senders) {
    if (out.participants.size() == max_participants) break;
    for (auto& address : addresses_or_empty(s.from_json)) {
      std::string key = text::ascii_lower(address.email);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.participants.push_back(std::move(address));
      if (out.participants.size() == max_participants) break;
    }
  }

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
                                          std::optional<std::string_view> cursor, std::uint32_t limit,
                                          ThreadPlan plan) {
  const std::int64_t size = page_size(limit);
  const auto position = cursor ? decode_cursor(*cursor) : std::nullopt;
  const int next = position ? 1 : 0;
  const Statements& sql = statements();

  if (plan == ThreadPlan::automatic) {
    auto count = c.prepare(sql.mailbox_count[next]);
    if (!count) return std::unexpected(count.error());
    count->bind(":account", account).bind(":mailbox", mailbox).bind(":bound", sparse_mailbox_emails);
    if (position) count->bind(":cursor_at", position->at);
    auto n = count->next_value<std::int64_t>();
    if (!n) return std::unexpected(n.error());
    plan = n->value_or(0) < sparse_mailbox_emails ? ThreadPlan::by_mailbox : ThreadPlan::by_threads;
  }

  auto st = c.prepare(plan == ThreadPlan::by_mailbox ? sql.by_mailbox[next] : sql.by_recency[next]);
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account).bind(":mailbox", mailbox).bind(":limit", size + 1);
  if (position) st->bind(":cursor_at", position->at).bind(":cursor_id", position->id);
  auto rows = collect_thread_rows(*st);
  if (!rows) return std::unexpected(rows.error());

  Page<ThreadSummary> page;
  page.next_cursor = cut_page(*rows, size, [](const ThreadRow& r) { return std::pair(r.newest_at, std::string_view(r.id)); });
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
  st->bind(":account", account).bind(":mailbox", mailbox).bind(":unread_only", unread_only ? 1 : 0).bind(":limit", size + 1);
  if (position) st->bind(":cursor_at", position->at).bind(":cursor_id", position->id);
  auto rows = collect_envelopes(*st, account);
  if (!rows) return std::unexpected(rows.error());
  Page<MessageEnvelope> page;
  page.next_cursor =
      cut_page(*rows, size, [](const MessageEnvelope& m) { return std::pair(m.received_at, std::string_view(m.id)); });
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
  auto st = c.prepare("SELECT text_body, html_sanitized, has_blocked_remote FROM email_bodies "
                      "WHERE account_id = :account AND email_id = :id");
  if (!st) return std::unexpected(st.error());
  auto body = st->bind(":account", account).bind(":id", email).next<std::string, std::optional<std::string>, bool>();
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<MessageBody>();
  auto& [text, html, blocked] = **body;

  auto parts = c.prepare("SELECT part_id, name, mime_type, size, is_inline FROM attachments "
                         "WHERE account_id = :account AND email_id = :id ORDER BY part_id");
  if (!parts) return std::unexpected(parts.error());
  auto rows = parts->bind(":account", account)
                  .bind(":id", email)
                  .all<std::string, std::optional<std::string>, std::string, std::int64_t, bool>();
  if (!rows) return std::unexpected(rows.error());
  MessageBody out{std::string(email), std::move(text), std::move(html), {}, blocked};
  out.attachments.reserve(rows->size());
  for (auto& [part, name, mime, size, is_inline] : *rows) {
    out.attachments.push_back({std::move(part), std::move(name), std::move(mime), to_u64(size), is_inline});
  }
  return std::optional<MessageBody>(std::move(out));
}

}  // namespace vantle::store::reader
