// Account, mailbox and sync-state reads: small whole lists and single rows.
#include "reader.hpp"
#include "reader_rows.hpp"

namespace vantle::store::reader {

Result<std::vector<Account>> list_accounts(Connection& c) {
  // The id settles ties in sort_order, so accounts with equal positions come back in the same
  // order each time.
  auto st = c.prepare("SELECT id, name, is_personal, is_read_only FROM accounts ORDER BY sort_order, id");
  if (!st) return std::unexpected(st.error());
  auto rows = st->all<std::string, std::string, bool, bool>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<Account> out;
  out.reserve(rows->size());
  for (auto& [id, name, personal, read_only] : *rows)
    out.push_back({std::move(id), std::move(name), personal, read_only});
  return out;
}

// Reads all rows first and then converts them, so a database error returns no partial list. An
// account without mailboxes, or one that does not exist, gives an empty list and no error.
Result<std::vector<jmap::Mailbox>> list_mailboxes(Connection& c, std::string_view account) {
  auto st = c.prepare(
      "SELECT id, parent_id, name, role, sort_order, total_emails, unread_emails, is_subscribed, my_rights "
      "FROM mailboxes WHERE account_id = :account ORDER BY sort_order, name");
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account)
                  .all<std::string, std::optional<std::string>, std::string, std::optional<std::string>, std::int64_t,
                       std::int64_t, std::int64_t, bool, std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<jmap::Mailbox> out;
  out.reserve(rows->size());
  for (auto& [id, parent, name, role, sort_order, total, unread, subscribed, rights] : *rows) {
    jmap::Mailbox m;
    // The query does not select the account id; every row matched the argument, so it is filled in
    // from there.
    m.account_id = std::string(account);
    m.id = std::move(id);
    m.parent_id = std::move(parent);
    m.name = std::move(name);
    // A NULL role leaves the field as the Mailbox default; only stored text is parsed.
    if (role) m.role = jmap::mailbox_role_from_text(*role);
    // The database integers are signed while these fields are unsigned, so they go through the
    // conversion helpers instead of a plain assignment.
    m.sort_order = to_u32(sort_order);
    m.total_emails = to_u64(total);
    m.unread_emails = to_u64(unread);
    m.is_subscribed = subscribed;
    m.my_rights = decode_rights(rights);
    out.push_back(std::move(m));
  }
  return out;
}

// Has three outcomes to keep apart: an error when the read fails, an empty optional when nothing
// is stored for this account and type, and a row whose own fields may still be absent. A stored
// row without a state is therefore not the same as no row.
Result<std::optional<SyncStateRow>> sync_state(Connection& c, std::string_view account, ObjectType type) {
  auto st = c.prepare(
      "SELECT state, backfill_cursor, last_synced_at FROM sync_state "
      "WHERE account_id = :account AND object_type = :type");
  if (!st) return std::unexpected(st.error());
  auto row = st->bind(":account", account)
                 .bind(":type", object_type_text(type))
                 .next<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>>();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SyncStateRow>();
  // The first dereference opens the expected and the second the optional row, so both checks above
  // must come before it.
  auto& [state, cursor, synced] = **row;
  return std::optional<SyncStateRow>(SyncStateRow{std::move(state), std::move(cursor), synced});
}

}  // namespace vantle::store::reader
