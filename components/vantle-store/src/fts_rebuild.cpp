// Building the index again from the stored e-mails: emptying it (also when
// its records are damaged), the build a chunk of e-mails per transaction,
// and what opening the store does with the index.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <vantle/store/transaction.hpp>

#include "fts.hpp"
#include "fts_flush.hpp"
#include "fts_known_rows.hpp"
#include "search_text.hpp"

namespace vantle::store::writer {

std::expected<bool, StoreError> index_rebuild_pending(Connection& c) {
  auto v = fts_detail::meta_value(c, fts_rebuild_key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

namespace {

std::expected<void, StoreError> set_meta_key(Connection& tx, std::string_view key, std::string_view value) {
  auto st = tx.prepare(
      "INSERT INTO meta (key, value) VALUES (:key, :value) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(":key", key).bind(":value", value).run(); !r) return std::unexpected(r.error());
  return {};
}

// The full-text table `name` (a constant of this file) empty: by its own
// command, or, when its records are too damaged for the table to open at
// all (its structure record), by giving it the records a new empty table
// of its very definition is made with.
std::expected<void, StoreError> empty_full_text(Connection& tx, std::string_view name) {
  const std::string table(name);
  auto emptied = tx.execute(fmt::format("INSERT INTO {0} ({0}) VALUES ('delete-all')", table));
  if (emptied) return {};
  if (fault_of(StoreError(emptied.error())) != StoreFault::index_damaged) return std::unexpected(emptied.error());
  std::optional<std::string> made;
  {
    // Read whole (and the statement done) before the tables change.
    auto st = tx.prepare_uncached("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::unexpected(st.error());
    auto read = st->bind(1, name).next_value<std::string>();
    if (!read) return std::unexpected(read.error());
    made = std::move(*read);
  }
  const std::string head = "CREATE VIRTUAL TABLE " + table;
  if (!made || !made->starts_with(head)) return std::unexpected(emptied.error());
  const std::string fresh = "CREATE VIRTUAL TABLE temp.index_fresh" + made->substr(head.size());
  for (const std::string& sql :
       {fresh, fmt::format("DELETE FROM main.{}_data", table), fmt::format("DELETE FROM main.{}_idx", table),
        fmt::format("INSERT INTO main.{}_data (id, block) SELECT id, block FROM temp.index_fresh_data", table),
        std::string("DROP TABLE temp.index_fresh")}) {
    if (auto r = tx.execute(sql); !r) return std::unexpected(r.error());
  }
  return {};
}

// Every entry, word, block and address of the index goes, none of them
// read: the entries may hold words no tokenizer of today would give them,
// or the index be damaged. Inside the caller's transaction.
std::expected<void, StoreError> empty_index_tables(Connection& tx) {
  detail::known_rows(tx).forget();
  for (std::string_view sql :
       {"DELETE FROM fts_map", "DELETE FROM fts_blocks", "DELETE FROM fts_words", "DELETE FROM email_addresses",
        "DELETE FROM email_addresses_new", "DELETE FROM addresses"}) {
    if (auto r = tx.execute(sql); !r) return std::unexpected(r.error());
  }
  for (std::string_view table : {"emails_fts", "addresses_fts"}) {
    if (auto r = empty_full_text(tx, table); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> empty_index(Connection& c) {
  return in_tx(c, [](Connection& tx) -> std::expected<void, StoreError> {
    if (auto r = empty_index_tables(tx); !r) return r;
    if (auto r = set_meta_key(tx, fts_rebuild_key, "1"); !r) return r;
    return set_meta_key(tx, fts_words_key, search_text_version());
  });
}

std::expected<void, StoreError> rebuild_index(Connection& c, const std::function<void(int percent)>& progress) {
  // An index whose words were cut by other rules, or by another ICU, can
  // neither be searched nor have an entry removed (a removal cuts the
  // e-mail's text again and must meet the words the entry holds): it is
  // built anew, also when its build was under way.
  auto made_by = fts_detail::meta_value(c, fts_words_key);
  if (!made_by) return std::unexpected(made_by.error());
  if (*made_by != search_text_version()) {
    if (auto r = empty_index(c); !r) return r;
  }
  auto pending = index_rebuild_pending(c);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  auto total = fts_detail::single(c, "SELECT count(*) FROM emails");
  if (!total) return std::unexpected(total.error());
  // The e-mails still to index, newest first, numbered in that order: a
  // chunk is then a range of this list, whatever the e-mails' own keys.
  if (auto r = c.execute(
          "DROP TABLE IF EXISTS temp.index_order; "
          "CREATE TEMP TABLE index_order AS SELECT e.account_id AS account_id, e.id AS id FROM emails e "
          "WHERE NOT EXISTS (SELECT 1 FROM fts_map m WHERE m.account_id = e.account_id AND m.email_id = e.id) "
          "ORDER BY e.received_at DESC, e.account_id, e.id");
      !r) {
    return std::unexpected(r.error());
  }
  auto left = fts_detail::single(c, "SELECT count(*) FROM temp.index_order");
  if (!left) return std::unexpected(left.error());
  const std::int64_t all = total->value_or(0);
  std::int64_t done = all - left->value_or(0);
  const auto report = [&] {
    if (progress) progress(all > 0 ? static_cast<int>(std::min<std::int64_t>(100, done * 100 / all)) : 100);
  };
  report();
  constexpr std::int64_t chunk = 2000;
  std::int64_t after = 0;
  for (;;) {
    std::int64_t read = 0;
    auto step = in_tx(c, [&](Connection& tx) -> std::expected<void, StoreError> {
      auto st = tx.prepare(
          "SELECT o.rowid, e.account_id, e.id, e.received_at, e.subject, e.from_json, e.to_json, "
          "COALESCE(b.text_body, ''), e.thread_id, e.is_flagged, e.is_seen FROM temp.index_order o CROSS JOIN emails e "
          "ON e.account_id = o.account_id AND e.id = o.id "
          "LEFT JOIN email_bodies b ON b.account_id = e.account_id AND b.email_id = e.id "
          "WHERE o.rowid > :after ORDER BY o.rowid LIMIT :chunk");
      if (!st) return std::unexpected(st.error());
      st->bind(":after", after).bind(":chunk", chunk);
      IndexBatch batch;
      for (;;) {
        auto row = st->next<std::int64_t, std::string, std::string, std::int64_t, std::string, std::string, std::string,
                            std::string, std::string, bool, bool>();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto& [order, account, id, received_at, subject, from_json, to_json, body, thread, flagged, seen] = **row;
        after = order;
        ++read;
        if (auto r = batch.index(tx, account, id, std::nullopt, fts_text_of(subject, from_json, to_json, body),
                                 received_at, thread, IndexBatch::Flags{.flagged = flagged, .unread = !seen});
            !r) {
          return r;
        }
      }
      if (auto r = batch.flush(tx); !r) return r;
      if (read == 0) {
        auto clear = tx.prepare("DELETE FROM meta WHERE key = :key");
        if (!clear) return std::unexpected(clear.error());
        if (auto r = clear->bind(":key", fts_rebuild_key).run(); !r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!step) return step;
    if (read == 0) break;
    done += read;
    report();
  }
  (void)c.execute("DROP TABLE IF EXISTS temp.index_order");
  // The log held one chunk at a time; it goes back to nothing.
  (void)c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

std::expected<void, StoreError> open_index(Connection& c, bool text_index,
                                           const std::function<void(int percent)>& progress) {
  auto off = fts_detail::meta_value(c, fts_off_key);
  if (!off) return std::unexpected(off.error());
  if (!text_index) {
    if (*off) return {};
    return in_tx(c, [](Connection& tx) -> std::expected<void, StoreError> {
      if (auto r = empty_index_tables(tx); !r) return r;
      for (std::string_view key : {fts_off_key, fts_rebuild_key}) {
        auto st = tx.prepare("INSERT INTO meta (key, value) VALUES (:key, '1') ON CONFLICT(key) DO NOTHING");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(":key", key).run(); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }
  if (*off) {
    auto st = c.prepare("DELETE FROM meta WHERE key = :key");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":key", fts_off_key).run(); !r) return std::unexpected(r.error());
  }
  return rebuild_index(c, progress);
}

}  // namespace vantle::store::writer
