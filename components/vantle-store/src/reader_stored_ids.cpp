// The id listings of stored calendars and events, and the mailboxes of
// stored e-mails.
#include <vantle/store/stored_ids.hpp>

#include <algorithm>
#include <set>

namespace vantle::store {

namespace {

// `sql` selects one id column and binds :account.
std::expected<std::vector<std::string>, StoreError> ids_of(Connection& c, const char* sql, std::string_view account) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto rows = st->bind(":account", account).all<std::string>();
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& [id] : *rows) ids.push_back(std::move(id));
  return ids;
}

// Ids per statement, well below every SQLite build's limit on parameters.
constexpr std::size_t kIdsPerStatement = 500;

std::expected<std::vector<std::string>, StoreError> mailboxes_of(Connection& c, const std::string& account,
                                                                 const std::vector<std::string>& ids) {
  std::set<std::string> found;
  for (std::size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - begin);
    std::string sql = "SELECT DISTINCT mailbox_id FROM email_mailboxes WHERE account_id = ? AND email_id IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 2), ids[begin + i]);
    auto rows = st->all<std::string>();
    if (!rows) return std::unexpected(rows.error());
    for (auto& [id] : *rows) found.insert(std::move(id));
  }
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace

Store::Result<std::vector<std::string>> stored_mailboxes_of_emails(const Store& store, std::string_view account_id,
                                                                   std::vector<std::string> email_ids) {
  return store.read([account = std::string(account_id), ids = std::move(email_ids)](Connection& c) {
    return mailboxes_of(c, account, ids);
  });
}

Store::Result<std::vector<std::string>> stored_calendar_ids(const Store& store, std::string_view account_id) {
  return store.read([account = std::string(account_id)](Connection& c) {
    return ids_of(c, "SELECT id FROM calendars WHERE account_id = :account ORDER BY id", account);
  });
}

Store::Result<std::vector<std::string>> stored_event_ids(const Store& store, std::string_view account_id) {
  return store.read([account = std::string(account_id)](Connection& c) {
    return ids_of(c, "SELECT id FROM calendar_events WHERE account_id = :account ORDER BY id", account);
  });
}

}  // namespace vantle::store
