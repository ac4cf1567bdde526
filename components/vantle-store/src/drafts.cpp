// The drafts table: the user's drafts as last saved, and whether the copy in
// the server's Drafts mailbox is behind them.
#include "ops.hpp"
#include "sql_support.hpp"

namespace vantle::store::ops {

namespace {

constexpr std::string_view draft_columns =
    "SELECT local_id, account_id, server_email_id, payload, dirty, updated_at FROM drafts ";

std::expected<DraftRow, StoreError> read_draft(const Statement& st) {
  auto cols = st.row<std::string, std::string, std::optional<std::string>, std::string, bool, std::int64_t>();
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto& [local_id, account_id, server_email_id, payload, dirty, updated_at] = *cols;
  return DraftRow{std::move(local_id), std::move(account_id), std::move(server_email_id), std::move(payload), dirty,
                  updated_at};
}

}  // namespace

std::expected<void, StoreError> upsert_draft(Connection& tx, const DraftRow& row) {
  return sql::run(
      tx,
      "INSERT INTO drafts (local_id, account_id, server_email_id, payload, dirty, updated_at) "
      "VALUES (:local, :account, :server, :payload, :dirty, :now) ON CONFLICT(local_id) DO UPDATE SET "
      "account_id = excluded.account_id, server_email_id = excluded.server_email_id, payload = excluded.payload, "
      "dirty = excluded.dirty, updated_at = excluded.updated_at",
      [&](Statement& st) {
        st.bind(":local", row.local_id)
            .bind(":account", row.account_id)
            .bind(":server", row.server_email_id)
            .bind(":payload", row.payload)
            .bind(":dirty", row.dirty)
            .bind(":now", sql::unix_now());
      });
}

std::expected<std::optional<DraftRow>, StoreError> get_draft(Connection& c, std::string_view local_id) {
  auto st = c.prepare(std::string(draft_columns) + "WHERE local_id = :id");
  if (!st) return std::unexpected(st.error());
  st->bind(":id", local_id);
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<DraftRow>();
  auto row = read_draft(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<DraftRow>(std::move(*row));
}

std::expected<std::vector<DraftRow>, StoreError> dirty_drafts(Connection& c, std::string_view account) {
  // A draft on its way out is the message, not a draft any more: a copy in
  // the server's Drafts would outlive its sending and show as unsent on every
  // other device. A cancelled or failed send gives it back to the push.
  auto st = c.prepare(std::string(draft_columns) +
                      "WHERE account_id = :account AND dirty = 1 AND NOT EXISTS (SELECT 1 FROM outbox o "
                      "WHERE o.draft_local_id = drafts.local_id "
                      "AND o.state IN ('scheduled', 'queued', 'sending', 'failed_retryable')) "
                      "ORDER BY updated_at ASC, local_id ASC");
  if (!st) return std::unexpected(st.error());
  st->bind(":account", account);
  std::vector<DraftRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = read_draft(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

std::expected<DraftAfterPush, StoreError> mark_draft_pushed(Connection& tx, std::string_view local_id,
                                                            std::string_view server_email_id,
                                                            std::string_view pushed_payload) {
  // The server now holds the copy either way, so the row names it: the next
  // push of a draft edited meanwhile replaces that copy instead of leaving
  // it behind. Only a payload that is still the pushed one is clean.
  auto st = tx.prepare(
      "UPDATE drafts SET server_email_id = :server, dirty = CASE WHEN payload = :pushed THEN 0 ELSE dirty END "
      "WHERE local_id = :id RETURNING payload = :pushed");
  if (!st) return std::unexpected(st.error());
  auto same = st->bind(":id", local_id).bind(":server", server_email_id).bind(":pushed", pushed_payload).all<bool>();
  if (!same) return std::unexpected(std::move(same.error()));
  if (same->empty()) return DraftAfterPush::gone;
  return std::get<0>(same->front()) ? DraftAfterPush::clean : DraftAfterPush::edited;
}

std::expected<void, StoreError> delete_draft(Connection& tx, std::string_view local_id) {
  return sql::run(tx, "DELETE FROM drafts WHERE local_id = :id", [&](Statement& st) { st.bind(":id", local_id); });
}

}  // namespace vantle::store::ops
