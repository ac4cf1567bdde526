// The outbox table: enqueue, the compare-and-set transition, the restart
// requeue, and the three reads joined with each row's draft.
#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include <vantle/base/log.hpp>

#include "log.hpp"
#include "ops.hpp"
#include "outbox.hpp"
#include "row_listing.hpp"
#include "sql_support.hpp"

namespace vantle::store {

namespace {

// The two keys of a draft payload that the outbox shows; the others are
// skipped unread. A payload that does not read shows neither.
struct PayloadPeek {
  std::string subject;
  std::vector<jmap::EmailAddress> to;
};

// The std::type_identity argument only selects this overload by type, so the JSON code can ask for
// the field list without having a PayloadPeek object.
constexpr auto json_record(std::type_identity<PayloadPeek>) {
  return json::record("PayloadPeek", json::field("subject", &PayloadPeek::subject, json::defaulted),
                      json::field("to", &PayloadPeek::to, json::defaulted));
}

// The column order here must match both the type list and the names bound in map_row, which reads
// by position. The LEFT JOIN keeps entries whose draft row is gone; their payload then comes back
// as NULL. The text ends in a space so that select can append a WHERE clause directly.
constexpr std::string_view select_rows =
    "SELECT o.id, o.account_id, o.draft_local_id, o.state, o.not_before, o.attempts, o.last_error, "
    "o.idempotency_key, o.created_at, d.payload, o.subject, o.recipients FROM outbox o "
    "LEFT JOIN drafts d ON d.local_id = o.draft_local_id ";

// The columns after the id of one row of `select_rows`.
std::expected<OutboxRow, StoreError> map_row(const Statement& st, std::int64_t id) {
  // The optional types mark the columns read as nullable: last_error, the joined payload, and the
  // kept subject and recipients.
  auto cols = st.row<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t,
                     std::optional<std::string>, std::string, std::int64_t, std::optional<std::string>,
                     std::optional<std::string>, std::optional<std::string>>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  // These names refer into `cols`, so the moves below empty it and each value can be taken only
  // once. The id column is bound to `_` because the caller already passes the id.
  auto& [_, account_id, draft_local_id, state_text, not_before, attempts, last_error, key, created_at, payload,
         kept_subject, kept_recipients] = *cols;
  // A state word that parse_outbox_state does not know makes the whole row an error. Whether that
  // fails the read or skips the row depends on the BadRows value the caller gave to select.
  auto state = parse_outbox_state(state_text);
  if (!state) return std::unexpected(StoreError::unknown_outbox_state(std::move(state_text)));

  OutboxRow row;
  row.id = id;
  row.account_id = std::move(account_id);
  row.draft_local_id = std::move(draft_local_id);
  row.state = *state;
  row.not_before = not_before;
  // A count that does not fit in 32 unsigned bits becomes 0 instead of wrapping: both -1 and
  // 4294967296 read as 0, while 4294967295 is kept.
  row.attempts = attempts < 0 || attempts > std::numeric_limits<std::uint32_t>::max()
                     ? 0
                     : static_cast<std::uint32_t>(attempts);
  row.last_error = std::move(last_error);
  row.idempotency_key = std::move(key);
  row.created_at = created_at;
  // A sent entry shows what went out, whatever a draft of that local id
  // holds now; the others show the draft as it would go out.
  if (payload && row.state != OutboxState::sent) {
    // A payload that does not parse leaves subject and recipients empty. The kept columns are not
    // used in that case, because the draft itself still exists.
    if (auto peek = json::deserialize_record_from_text<PayloadPeek>(*payload)) {
      row.subject = std::move(peek->subject);
      row.to = std::move(peek->to);
    }
  } else {
    // Sent, or the draft is gone: what the entry kept of it, if anything.
    if (kept_subject) row.subject = std::move(*kept_subject);
    // This text is the JSON list that keep_draft_view wrote. If it does not parse, the recipients
    // stay empty but the row is still returned.
    if (kept_recipients) {
      if (auto to = json::deserialize_record_from_text<std::vector<jmap::EmailAddress>>(*kept_recipients))
        row.to = std::move(*to);
    }
  }
  // Moved last, since the peek above parses this text. It is whatever the join found, so a sent
  // row whose draft still exists carries the draft's current payload here even though its subject
  // and recipients come from the kept columns.
  row.payload = std::move(payload);
  return row;
}

// Runs `select_rows` followed by `rest`, which holds the filter and order. Values belong in named
// placeholders filled by `bind`, which runs before the first row is read. Rows go through map_row,
// and `bad_rows` chooses between failing on an unreadable one and leaving it out.
template <class Bind>
std::expected<std::vector<OutboxRow>, StoreError> select(Connection& c, std::string_view rest, Bind&& bind,
                                                         BadRows bad_rows) {
  auto st = c.prepare(std::string(select_rows) + std::string(rest));
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return collect_rows<OutboxRow>(*st, bad_rows, map_row, [](std::int64_t id, const StoreError& e) {
    log.warn("unreadable outbox entry skipped", {{"id", id}, {"error", e}});
  });
}

// Copies the draft's subject and recipients into the entry, so the outbox
// can still show them once the draft is gone. A draft that is missing or
// does not read leaves what the entry kept.
std::expected<void, StoreError> keep_draft_view(Connection& tx, std::int64_t id, std::string_view draft_local_id) {
  auto st = tx.prepare("SELECT payload FROM drafts WHERE local_id = :draft");
  if (!st) return std::unexpected(st.error());
  st->bind(":draft", draft_local_id);
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return {};
  auto payload = st->row<std::string>();
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto peek = json::deserialize_record_from_text<PayloadPeek>(std::get<0>(*payload));
  if (!peek) return {};
  // Serialised before the UPDATE so that both columns change together or neither does: if this
  // fails, the entry keeps its earlier subject as well as its earlier recipients.
  auto recipients = json::serialize_record_to_text(peek->to);
  if (!recipients) return {};
  auto r = sql::run(
      tx, "UPDATE outbox SET subject = :subject, recipients = :recipients WHERE id = :id",
      [&](Statement& u) { u.bind(":subject", peek->subject).bind(":recipients", *recipients).bind(":id", id); });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// Copies the fields into the OutboxEntry form, with the id as decimal text, so row 42 becomes
// "42". The draft id, not_before, the idempotency key and the raw payload are not passed on.
OutboxEntry outbox::to_entry(const OutboxRow& row) {
  return OutboxEntry{fmt::format("{}", row.id),
                     row.account_id,
                     row.subject,
                     row.to,
                     row.state,
                     row.attempts,
                     row.last_error,
                     row.created_at};
}

// The row is inserted first because keep_draft_view updates it by id. If that second step fails,
// the error is returned with the insert already made, so the caller's transaction must roll back
// to undo it. A missing draft is no error: the entry is then created without a kept subject or
// recipients.
std::expected<std::int64_t, StoreError> outbox::enqueue(Connection& tx, std::string_view account,
                                                        std::string_view draft_local_id,
                                                        std::string_view idempotency_key, std::int64_t not_before) {
  auto r = sql::run(
      tx,
      "INSERT INTO outbox (account_id, draft_local_id, state, not_before, attempts, last_error, idempotency_key, "
      "created_at) VALUES (:account, :draft, 'scheduled', :not_before, 0, NULL, :key, :now)",
      [&](Statement& st) {
        st.bind(":account", account)
            .bind(":draft", draft_local_id)
            .bind(":not_before", not_before)
            .bind(":key", idempotency_key)
            .bind(":now", sql::unix_now());
      });
  if (!r) return std::unexpected(std::move(r.error()));
  // SQLite keeps this value per connection, so it must be read before anything else inserts on
  // `tx`.
  const std::int64_t id = tx.last_insert_rowid();
  if (auto kept = keep_draft_view(tx, id, draft_local_id); !kept) return std::unexpected(std::move(kept.error()));
  return id;
}

// Looks for an active entry and calls enqueue only when there is none. When one is found, its id
// is returned and the account, key and not_before arguments are ignored; the existing row is not
// updated. For a draft with entry 3 failed and entry 5 queued the result is {5, false}.
std::expected<std::pair<std::int64_t, bool>, StoreError> outbox::enqueue_once(Connection& tx, std::string_view account,
                                                                              std::string_view draft_local_id,
                                                                              std::string_view idempotency_key,
                                                                              std::int64_t not_before) {
  // Entries that are sent, failed or cancelled do not count, so a draft whose send failed or was
  // cancelled can be enqueued again as a new row.
  auto st = tx.prepare(
      "SELECT id FROM outbox WHERE draft_local_id = :draft "
      "AND state IN ('scheduled', 'queued', 'sending', 'failed_retryable') ORDER BY id ASC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->bind(":draft", draft_local_id);
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (*step) {
    auto id = st->row<std::int64_t>();
    if (!id) return std::unexpected(std::move(id.error()));
    return std::pair{std::get<0>(*id), false};
  }
  auto id = enqueue(tx, account, draft_local_id, idempotency_key, not_before);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::pair{*id, true};
}

// The UPDATE does the compare and the set in one statement; the steps after it run only if the row
// moved. Any error after the UPDATE leaves the new state in place within `tx`, so the caller must
// roll back on error to keep state, draft and pending operation consistent.
std::expected<bool, StoreError> outbox::transition(Connection& tx, std::int64_t id, OutboxState from, OutboxState to,
                                                   const OutboxPatch& patch) {
  // Three cases come out of these two values. KeepError leaves the column alone, a string replaces
  // it, and any other alternative has set_error true with no text, which writes NULL.
  const auto* text = std::get_if<std::string>(&patch.last_error);
  const bool set_error = !std::holds_alternative<OutboxPatch::KeepError>(patch.last_error);
  // The test on :from decides races. If one job moves a row from scheduled to queued and another
  // then tries scheduled to cancelled, the second matches no row. COALESCE keeps the old attempts
  // or not_before when the patch binds NULL, so a patch cannot set either to NULL.
  auto r = sql::run(
      tx,
      "UPDATE outbox SET state = :to, attempts = COALESCE(:attempts, attempts), "
      "not_before = COALESCE(:not_before, not_before), "
      "last_error = CASE WHEN :set_error THEN :error ELSE last_error END WHERE id = :id AND state = :from",
      [&](Statement& st) {
        st.bind(":id", id)
            .bind(":from", outbox_state_word(from))
            .bind(":to", outbox_state_word(to))
            .bind(":attempts", patch.attempts)
            .bind(":not_before", patch.not_before)
            .bind(":set_error", set_error)
            .bind(":error", text ? std::optional<std::string_view>(*text) : std::nullopt);
      });
  if (!r) return std::unexpected(std::move(r.error()));
  // Must be read straight after the UPDATE, because later writes on this connection replace the
  // count. SQLite counts matched rows even if their values stay the same.
  const bool applied = tx.changes() > 0;
  // A move that did not apply stops here, so a caller that lost the race never deletes the draft.
  // An applied one goes on only when the draft has to be read or deleted.
  if (!applied || (to != OutboxState::sending && !patch.delete_draft)) return applied;
  // The server's e-mail id is fetched now because deleting the draft removes the row that holds
  // it. With the LEFT JOIN, an entry whose draft is already gone still gives a row, with no server
  // id.
  auto st = tx.prepare(
      "SELECT o.draft_local_id, o.account_id, d.server_email_id FROM outbox o "
      "LEFT JOIN drafts d ON d.local_id = o.draft_local_id WHERE o.id = :id");
  if (!st) return std::unexpected(st.error());
  st->bind(":id", id);
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return applied;
  auto row = st->row<std::string, std::string, std::optional<std::string>>();
  if (!row) return std::unexpected(std::move(row.error()));
  auto& [draft, account, server_copy] = *row;
  // What goes out is the draft as it is now: keep that view of it.
  if (to == OutboxState::sending) {
    // Has to come before the deletion below, since it reads the subject and recipients from the
    // drafts row.
    if (auto kept = keep_draft_view(tx, id, draft); !kept) return std::unexpected(std::move(kept.error()));
  }
  if (patch.delete_draft) {
    if (auto deleted = ops::delete_draft(tx, draft); !deleted) return std::unexpected(std::move(deleted.error()));
    // The copy the server holds in its Drafts would show on every other
    // device as a draft never sent. Its destruction is queued in this same
    // transaction, so a crash cannot keep the one without the other.
    if (server_copy) {
      // The same id list goes to the local removal and to the queued operation, so both concern
      // the same e-mail.
      const std::vector<std::string> ids{*server_copy};
      if (auto gone = ops::apply_destroy(tx, account, ids); !gone) return std::unexpected(std::move(gone.error()));
      if (auto queued = ops::insert_pending_op(tx, account, PendingOpKind{DestroyOp{ids}}); !queued)
        return std::unexpected(std::move(queued.error()));
    }
  }
  return applied;
}

// Ranks each entry's state and takes the highest, so the most binding entry decides. A draft with
// one scheduled and one failed_retryable entry has ranks 1 and 2 and reads as sending.
std::expected<DraftLock, StoreError> outbox::draft_lock(Connection& c, std::string_view draft_local_id) {
  auto st = c.prepare(
      "SELECT MAX(CASE WHEN state = 'sent' THEN 3 "
      "WHEN state IN ('queued', 'sending', 'failed_retryable') THEN 2 WHEN state = 'scheduled' THEN 1 ELSE 0 END) "
      "FROM outbox WHERE draft_local_id = :draft");
  if (!st) return std::unexpected(st.error());
  st->bind(":draft", draft_local_id);
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  // MAX without GROUP BY gives one row even when the draft has no entries, but its value is then
  // NULL. Hence the optional, with absence counted as rank 0.
  auto most = st->row<std::optional<std::int64_t>>();
  if (!most) return std::unexpected(std::move(most.error()));
  switch (std::get<0>(*most).value_or(0)) {
    case 3: return DraftLock::sent;
    case 2: return DraftLock::sending;
    // A save in the undo window would change what the runner sends without
    // the user seeing it: the window is for undoing the send, not the text.
    case 1: return DraftLock::scheduled;
    // Rank 0: the draft has no entries, or only failed and cancelled ones.
    default: return DraftLock::none;
  }
}

// Changes only the state, so attempts, last_error and not_before survive, and a requeued row is
// due again as soon as its not_before has passed. RETURNING collects the ids in the same
// statement, so the list matches exactly the rows changed.
std::expected<std::vector<std::int64_t>, StoreError> outbox::requeue_sending(Connection& tx) {
  auto st = tx.prepare("UPDATE outbox SET state = 'queued' WHERE state = 'sending' RETURNING id");
  if (!st) return std::unexpected(std::move(st.error()));
  auto rows = st->all<std::int64_t>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& [id] : *rows) ids.push_back(id);
  // RETURNING gives the rows in no set order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Rows in sending are left out, so one that has been claimed is not handed out again; after an
// interrupted run they come back only once requeue_sending has moved them to queued.
std::expected<std::vector<OutboxRow>, StoreError> outbox::due(Connection& c, std::int64_t now) {
  return select(
      c,
      "WHERE o.state IN ('scheduled', 'queued', 'failed_retryable') AND o.not_before <= :now "
      "ORDER BY o.account_id ASC, o.id ASC",
      [&](Statement& st) { st.bind(":now", now); }, BadRows::skip);
}

// Uses BadRows::fail so that an unreadable row is an error and cannot be mistaken for an empty
// result, which means that no such id exists.
std::expected<std::optional<OutboxRow>, StoreError> outbox::get(Connection& c, std::int64_t id) {
  auto rows = select(
      c, "WHERE o.id = :id", [&](Statement& st) { st.bind(":id", id); }, BadRows::fail);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<OutboxRow>();
  return std::optional<OutboxRow>(std::move(rows->front()));
}

// An absent account is bound as NULL, which makes the first condition true for every row, so one
// statement serves both the filtered and the full list.
std::expected<std::vector<OutboxRow>, StoreError> outbox::list(Connection& c, std::optional<std::string_view> account) {
  return select(
      c, "WHERE :account IS NULL OR o.account_id = :account ORDER BY o.id ASC",
      [&](Statement& st) { st.bind(":account", account); }, BadRows::fail);
}

}  // namespace vantle::store
