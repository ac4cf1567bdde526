// The id listings of stored calendars and events.
#include <vantle/store/stored_ids.hpp>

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

}  // namespace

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
