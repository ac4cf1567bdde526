// The sync batch in its fixed order, sync states, accounts and the account
// purge.
#include "fts.hpp"
#include "sql_support.hpp"
#include "writer.hpp"

namespace vantle::store::writer {

namespace {

// The local changes the server does not know yet, laid over fetched marks as
// over fetched envelopes: through rows that carry only the marks.
std::expected<void, StoreError> lay_over_marks(Connection& tx, std::string_view account,
                                               std::vector<EmailMarksRow>& marks, LayOver lay_over) {
  if (marks.empty()) return {};
  std::vector<EmailRow> rows;
  rows.reserve(marks.size());
  for (EmailMarksRow& m : marks) {
    EmailRow& row = rows.emplace_back();
    row.id = std::move(m.id);
    row.keywords = std::move(m.keywords);
    row.mailbox_ids = std::move(m.mailbox_ids);
  }
  if (auto r = lay_over(tx, account, rows); !r) return r;
  // Rows of e-mails destroyed here are dropped by the overlay.
  marks.clear();
  for (EmailRow& row : rows)
    marks.push_back(
        {.id = std::move(row.id), .keywords = std::move(row.keywords), .mailbox_ids = std::move(row.mailbox_ids)});
  return {};
}

}  // namespace

std::expected<void, StoreError> apply_batch(Connection& tx, std::string_view account, SyncBatch& batch,
                                            LayOver lay_over) {
  if (auto r = upsert_mailbox(tx, account, batch.mailboxes); !r) return r;
  auto unlinked = delete_mailbox(tx, account, batch.mailbox_deletes);
  if (!unlinked) return std::unexpected(unlinked.error());

  ThreadSet touched(batch.recompute_threads.begin(), batch.recompute_threads.end());
  touched.merge(*unlinked);
  if (auto r = lay_over(tx, account, batch.emails); !r) return r;
  auto upserted = upsert_email(tx, account, batch.emails);
  if (!upserted) return std::unexpected(upserted.error());
  touched.merge(*upserted);
  if (auto r = lay_over_marks(tx, account, batch.email_marks, lay_over); !r) return r;
  auto marked = update_email_marks(tx, account, batch.email_marks);
  if (!marked) return std::unexpected(marked.error());
  touched.merge(*marked);
  auto deleted = delete_email(tx, account, batch.email_deletes);
  if (!deleted) return std::unexpected(deleted.error());
  touched.merge(*deleted);

  // A deleted thread that still has stored e-mails is written again by the
  // recompute below, from those e-mails, also when nothing else in the batch
  // touches it: the thread list reads only `threads`, and would otherwise
  // hide those e-mails until a later change reached the thread.
  if (auto r = sql::run_per_id(tx, {"DELETE FROM threads WHERE account_id = :account AND id = :id"}, account,
                               batch.thread_deletes);
      !r) {
    return r;
  }
  touched.insert(batch.thread_deletes.begin(), batch.thread_deletes.end());
  if (auto r = upsert_thread(tx, account, batch.threads); !r) return r;
  for (const auto& t : batch.threads) touched.insert(t.id);
  if (auto r = recompute_thread(tx, account, touched, true); !r) return r;

  if (auto r = upsert_contact(tx, account, batch.contacts); !r) return r;
  if (auto r = delete_contact(tx, account, batch.contact_deletes); !r) return r;
  if (auto r = upsert_calendar(tx, account, batch.calendars); !r) return r;
  if (auto r = delete_calendar(tx, account, batch.calendar_deletes); !r) return r;
  if (auto r = upsert_event(tx, account, batch.events); !r) return r;
  if (auto r = delete_event(tx, account, batch.event_deletes); !r) return r;

  // Last, so that a state is recorded only with the data it describes.
  for (const SyncStateUpdate& s : batch.sync_states) {
    if (auto r = put_sync_state(tx, account, s.object_type, s.state, s.backfill_cursor); !r) return r;
  }
  return {};
}

std::expected<void, StoreError> put_sync_state(Connection& tx, std::string_view account, ObjectType type,
                                               const std::optional<std::string>& state,
                                               const std::optional<std::string>& backfill_cursor) {
  return sql::run(tx,
                  "INSERT INTO sync_state (account_id, object_type, state, backfill_cursor, last_synced_at) "
                  "VALUES (:account, :type, :state, :cursor, :now) "
                  "ON CONFLICT(account_id, object_type) DO UPDATE SET state = excluded.state, "
                  "backfill_cursor = excluded.backfill_cursor, last_synced_at = excluded.last_synced_at",
                  [&](Statement& st) {
                    st.bind(":account", account)
                        .bind(":type", object_type_text(type))
                        .bind(":state", state)
                        .bind(":cursor", backfill_cursor)
                        .bind(":now", sql::unix_now());
                  });
}

std::expected<void, StoreError> upsert_account(Connection& tx, const Account& account) {
  // The place of a new account is one after the last, never a purged
  // account's: gaps stay.
  return sql::run(tx,
                  "INSERT INTO accounts (id, name, is_personal, is_read_only, sort_order) "
                  "VALUES (:id, :name, :personal, :read_only, COALESCE((SELECT MAX(sort_order) + 1 FROM accounts), 0)) "
                  "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_personal = excluded.is_personal, "
                  "is_read_only = excluded.is_read_only",
                  [&](Statement& st) {
                    st.bind(":id", account.id)
                        .bind(":name", account.name)
                        .bind(":personal", account.is_personal)
                        .bind(":read_only", account.is_read_only);
                  });
}

std::expected<void, StoreError> purge_account(Connection& tx, std::string_view account) {
  std::vector<std::string> ids;
  {
    auto st = tx.prepare("SELECT id FROM emails WHERE account_id = :account");
    if (!st) return std::unexpected(st.error());
    auto rows = st->bind(":account", account).all<std::string>();
    if (!rows) return std::unexpected(rows.error());
    ids.reserve(rows->size());
    for (auto& [id] : *rows) ids.push_back(std::move(id));
  }
  // The index entries go first: removing one needs the e-mail's stored values.
  IndexBatch index;
  for (const std::string& id : ids) {
    auto old = fts_text(tx, account, id);
    if (!old) return std::unexpected(old.error());
    if (*old) {
      if (auto r = index.remove(tx, account, id, **old); !r) return r;
    }
  }
  if (auto r = index.flush(tx); !r) return r;
  static constexpr std::string_view statements[] = {
      "DELETE FROM emails WHERE account_id = :account",
      "DELETE FROM email_bodies WHERE account_id = :account",
      "DELETE FROM email_mailboxes WHERE account_id = :account",
      "DELETE FROM attachments WHERE account_id = :account",
      "DELETE FROM threads WHERE account_id = :account",
      "DELETE FROM mailbox_threads WHERE account_id = :account",
      "DELETE FROM mailboxes WHERE account_id = :account",
      "DELETE FROM contacts WHERE account_id = :account",
      "DELETE FROM contact_emails WHERE account_id = :account",
      "DELETE FROM calendars WHERE account_id = :account",
      "DELETE FROM calendar_events WHERE account_id = :account",
      "DELETE FROM calendar_occurrences WHERE account_id = :account",
      "DELETE FROM pending_ops WHERE account_id = :account",
      "DELETE FROM drafts WHERE account_id = :account",
      "DELETE FROM sync_state WHERE account_id = :account",
      "DELETE FROM accounts WHERE id = :account",
      // Every entry goes, sent and cancelled ones too: each keeps its
      // message's subject and recipients, which must not stay on the
      // machine for whoever signs in next. A sign-out purges once the send
      // runner has ended; a runner still sending for a removed account
      // finds its entry gone and records nothing.
      "DELETE FROM outbox WHERE account_id = :account",
  };
  for (std::string_view sql : statements) {
    if (auto r = sql::run(tx, sql, [&](Statement& st) { st.bind(":account", account); }); !r) return r;
  }
  for (AccountMeta which : kAccountMetas) {
    if (auto r = sql::run(tx, "DELETE FROM meta WHERE key = :key",
                          [&](Statement& st) { st.bind(":key", account_meta_key(which, account)); });
        !r)
      return r;
  }
  return {};
}

}  // namespace vantle::store::writer
