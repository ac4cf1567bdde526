// The meta settings: a few named texts of the application. Their statements
// are rare (start-up, sign-in, sign-out), so they are compiled on each call
// rather than kept in the statement cache.
#include <vantle/store/store.hpp>

namespace vantle::store {

namespace {

std::expected<void, StoreError> run_uncached(Connection& c, std::string_view sql, std::string_view key,
                                             std::optional<std::string_view> value = std::nullopt) {
  auto st = c.prepare_uncached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, key);
  if (value) st->bind(2, *value);
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

Store::Result<std::optional<std::string>> Store::get_meta(std::string_view key) const {
  return read([key = std::string(key)](Connection& c) -> std::expected<std::optional<std::string>, StoreError> {
    auto st = c.prepare_uncached("SELECT value FROM meta WHERE key = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    auto value = st->bind(1, key).next_value<std::string>();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
  });
}

Store::Result<void> Store::set_meta(std::string_view key, std::string_view value) const {
  return write([key = std::string(key), value = std::string(value)](Connection& c) {
    return run_uncached(c,
                        "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, value);
  });
}

Store::Result<void> Store::delete_meta(std::string_view key) const {
  return write(
      [key = std::string(key)](Connection& c) { return run_uncached(c, "DELETE FROM meta WHERE key = ?1", key); });
}

}  // namespace vantle::store
