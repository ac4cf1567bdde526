// The small SQL pieces every writing part of the store shares (the sync
// writers, local changes, drafts, the outbox): running one bound statement,
// the current time, and keeping the first of repeated list elements. It
// depends on nothing but the SQLite layer, so that the parts that use it
// depend on one another only one way: local changes on the writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <vantle/base/clock.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store::sql {

// Takes `sql` from the statement cache, lets `bind` bind it and runs it to
// completion.
template <class Bind>
std::expected<void, StoreError> run(Connection& tx, std::string_view sql, Bind&& bind) {
  auto st = tx.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::forward<Bind>(bind)(*st);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return {};
}

// Each statement of `sqls`, in order, bound with `:account` and `:id`.
inline std::expected<void, StoreError> run_for_id(Connection& tx, std::initializer_list<std::string_view> sqls,
                                                  std::string_view account, std::string_view id) {
  for (std::string_view sql : sqls) {
    if (auto r = run(tx, sql, [&](Statement& st) { st.bind(":account", account).bind(":id", id); }); !r) return r;
  }
  return {};
}

// The same for every id, in order.
inline std::expected<void, StoreError> run_per_id(Connection& tx, std::initializer_list<std::string_view> sqls,
                                                  std::string_view account, std::span<const std::string> ids) {
  for (const auto& id : ids) {
    if (auto r = run_for_id(tx, sqls, account, id); !r) return r;
  }
  return {};
}

// Runs `head` (a statement up to and including VALUES), then `tail`, for
// `count` rows of `width` values each, many rows to a statement: every statement costs its
// own start, bindings and end, which for a small row is more than the row.
// The rows go in chunks of 32, 16, 8, 4, 2 and 1, so that at most six texts
// of each statement reach the statement cache. `bind(st, row, position)`
// binds row `row`'s values at positions `position`, `position` + 1, …
// Returns the number of rows the statements changed. Such a statement, unless
// it ignores conflicts (INSERT OR IGNORE), may fail after some of its rows
// and so opens a savepoint, at which a full-text table writes out what it
// holds of the transaction as a segment of its own: in a write that also
// changes one, run these first (after, only the first costs anything).
template <class Bind>
std::expected<std::int64_t, StoreError> insert_rows(Connection& tx, std::string_view head, int width, std::size_t count,
                                                    Bind&& bind, std::string_view tail = {}) {
  std::int64_t changed = 0;
  std::size_t row = 0;
  for (std::size_t chunk = 32; chunk > 0; chunk /= 2) {
    if (count - row < chunk) continue;
    std::string text(head);
    for (std::size_t i = 0; i < chunk; ++i) {
      text += i == 0 ? " (" : ", (";
      for (int k = 0; k < width; ++k) text += k == 0 ? "?" : ", ?";
      text += ')';
    }
    if (!tail.empty()) (text += ' ') += tail;
    auto st = tx.prepare(text);
    if (!st) return std::unexpected(st.error());
    while (count - row >= chunk) {
      st->reset();
      for (std::size_t i = 0; i < chunk; ++i) bind(*st, row + i, static_cast<int>(i) * width + 1);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      changed += tx.changes();
      row += chunk;
    }
  }
  return changed;
}

// A statement over a chunk of up to `keys_per_chunk` keys of one account:
// `head` reads them as the table `keys` (`key`), the account being ?1,
// `tail` follows. The places of keys a short chunk lacks are bound NULL,
// which matches nothing. Written as "FROM keys CROSS JOIN t ON t.account_id
// = ?1 AND t.k = keys.key", a statement reads the keys first and looks each
// one up, whatever the statistics say; one statement serves the chunk
// instead of one for each key.
inline constexpr std::size_t keys_per_chunk = 64;

template <class Key>
std::expected<Statement, StoreError> chunk_statement(Connection& tx, std::string_view head, std::string_view tail,
                                                     std::string_view account, std::span<const Key> keys) {
  static const std::string list = [] {
    std::string out = "WITH keys(key) AS (VALUES ";
    for (std::size_t i = 0; i < keys_per_chunk; ++i) out += (i ? ", (?" : "(?") + std::to_string(i + 2) + ")";
    return out + ") ";
  }();
  auto st = tx.prepare(list + std::string(head) + std::string(tail));
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  for (std::size_t i = 0; i < keys_per_chunk; ++i) {
    if (i < keys.size()) {
      st->bind(static_cast<int>(i) + 2, std::string_view(*keys[i]));
    } else {
      st->bind(static_cast<int>(i) + 2, std::nullopt);
    }
  }
  return st;
}

// Whole seconds since the Unix epoch; 0 for a clock set before it.
using base::unix_now;

// The elements of `items` whose key no earlier element had, in order; each
// skipped one is handed to `on_repeat`. A server object can list one thing
// twice, and a unique key must not fail the whole write for it.
template <class T, class Key, class OnRepeat>
std::vector<const T*> first_of_each(std::span<const T> items, Key&& key, OnRepeat&& on_repeat) {
  using K = std::remove_cvref_t<std::invoke_result_t<Key&, const T&>>;
  std::vector<const T*> kept;
  kept.reserve(items.size());
  std::unordered_set<K> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    if (seen.insert(key(item)).second) {
      kept.push_back(&item);
    } else {
      on_repeat(item);
    }
  }
  return kept;
}

}  // namespace vantle::store::sql
