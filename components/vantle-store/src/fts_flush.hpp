// What the files of the index writer share: the steps of a flush (the
// address links' step in fts_links.cpp, the others in fts_flush.cpp), the
// address ids a flush looks up and makes, and two small readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

#include "fts.hpp"
#include "fts_known_rows.hpp"

namespace vantle::store::writer {

namespace fts_detail {

using detail::AddressKey;
using detail::AddressRef;
using detail::KnownRows;

// The value of a meta key, or absent.
std::expected<std::optional<std::string>, StoreError> meta_value(Connection& c, std::string_view key);

// The one integer `sql` reads, or absent (no row, or NULL).
std::expected<std::optional<std::int64_t>, StoreError> single(Connection& tx, std::string_view sql);

// The statement a loop keeps in `kept`: prepared from `sql` on first use,
// and back at its start without bindings on each later one.
std::expected<Statement*, StoreError> reused(Connection& tx, std::optional<Statement>& kept, std::string_view sql);

// The segments at which the full-text tables merge a level after a write
// (SQLite's own default), and the setting of both tables to `segments`
// (0: none), inside the caller's transaction.
inline constexpr int automerge = 4;
std::expected<void, StoreError> set_automerge(Connection& tx, int segments);

// The addresses find_or_add looks up with one statement.
inline constexpr std::size_t lookup_chunk = 32;

// The ids of distinct addresses, made on first use; those of a flush's
// new links looked up and made together.
class Addresses {
 public:
  explicit Addresses(Connection& tx) : tx_(tx), known_(detail::known_rows(tx)) {}

  // The id of the address, absent when it has none yet.
  std::expected<std::optional<std::int64_t>, StoreError> find(AddressRef a);

  // The id of every address of `wanted`, in its order: those the caches do
  // not know are looked up together, and those not stored yet written
  // together, with ids after the highest.
  std::expected<std::vector<std::int64_t>, StoreError> find_or_add(std::span<const AddressRef> wanted);

  // The three-letter pieces of the addresses find_or_add wrote, into their
  // full-text table: of the names and addresses folded as a filter's value
  // is (search_fold), so that its pieces find them.
  std::expected<void, StoreError> write_pieces();

  // The addresses find_or_add wrote, in the order it wrote them.
  const std::vector<std::pair<std::int64_t, AddressKey>>& added() const { return added_; }

  // Removes the address when no entry carries it any more.
  std::expected<void, StoreError> drop_if_unused(std::int64_t id);

 private:
  // The id the writer's caches hold for the address, if they hold it.
  std::optional<std::int64_t> cached(AddressRef a);

  Connection& tx_;
  KnownRows& known_;
  std::vector<std::pair<std::int64_t, AddressKey>> added_;
};

}  // namespace fts_detail

// The steps of a flush, in the order flush takes them. None but the first
// changes the batch's entries (it gives the new ones their row ids).
struct IndexBatch::Flush {
  Connection& tx;
  Entries& entries;
  // The words of three or more characters write_word_index heard in what it
  // added, but for those known to be in fts_words.
  detail::WordSet heard{};

  // An entry whose text stays as it is needs no index change.
  static bool unchanged(const Entry& e) { return e.wanted && e.indexed && *e.wanted == *e.indexed; }

  std::expected<void, StoreError> number_new_entries();
  std::expected<void, StoreError> update_map();
  std::expected<std::set<std::int64_t>, StoreError> relink_addresses(fts_detail::Addresses& addresses,
                                                                     detail::KnownRows& known);
  std::expected<void, StoreError> write_word_index();
  std::expected<void, StoreError> list_prefix_words(detail::KnownRows& known);
  std::expected<void, StoreError> widen_blocks();
};

}  // namespace vantle::store::writer
