// The known-rows cache of each writer connection: found by the connection's
// handle, and told of its commits and rollbacks.
#include "fts_known_rows.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>

namespace vantle::store::detail {

namespace {

// Each connection's cache, found by its handle. Never destroyed: a store
// held by a static closes during exit, maybe after this file's statics
// would have gone. The mutex is recursive because SQLite calls the
// destructor below from inside a failed registration, under the lock.
struct KnownByConnection {
  std::recursive_mutex mutex;
  std::map<sqlite3*, KnownRows*> rows;
};
KnownByConnection& known_by_connection() {
  static auto* const known = new KnownByConnection;
  return *known;
}

}  // namespace

KnownRows& known_rows(Connection& c) {
  auto& all = known_by_connection();
  std::lock_guard lock(all.mutex);
  sqlite3* db = c.handle();
  if (auto it = all.rows.find(db); it != all.rows.end()) return *it->second;
  auto* known = new KnownRows;
  // Never called: it only ties the cache's life to the connection's.
  const auto none = [](sqlite3_context*, int, sqlite3_value**) {};
  const auto destroy = [](void* p) {
    auto& all = known_by_connection();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.rows, [p](const auto& kv) { return kv.second == p; });
    delete static_cast<KnownRows*>(p);
  };
  // A failed registration has destroyed `known` already.
  if (sqlite3_create_function_v2(db, "vantle_known_index_rows", 0, SQLITE_UTF8, known, none, nullptr, nullptr,
                                 destroy) != SQLITE_OK) {
    // Without an owner the cache would outlive the connection: an empty
    // one per call instead (the statements still give the truth).
    thread_local KnownRows unowned;
    unowned.forget();
    return unowned;
  }
  all.rows.emplace(db, known);
  sqlite3_commit_hook(
      db,
      [](void* p) {
        static_cast<KnownRows*>(p)->committed();
        return 0;
      },
      known);
  sqlite3_rollback_hook(
      db, [](void* p) { static_cast<KnownRows*>(p)->rolled_back(); }, known);
  return *known;
}

}  // namespace vantle::store::detail

namespace vantle::store::writer {

void set_known_rows_budget(Connection& c, std::size_t bytes) {
  detail::KnownRows& known = detail::known_rows(c);
  known.words.set_budget(bytes);
  known.addresses.set_budget(bytes);
}

KnownRowsHeld known_rows_held(Connection& c) {
  const detail::KnownRows& known = detail::known_rows(c);
  return {.words = known.words.size(),
          .addresses = known.addresses.size(),
          .word_bytes = known.words.bytes(),
          .address_bytes = known.addresses.bytes()};
}

}  // namespace vantle::store::writer
