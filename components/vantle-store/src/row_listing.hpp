// Reading the rows of a listing where one unreadable row must not stop a
// path that works through every row (the push, the overlay, the due outbox
// entries), while the direct listings still report it.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store {

// What a listing does with a row it cannot read (an unknown type or state,
// a payload that does not parse, a column of the wrong type): fail with that
// row's error, or skip it (the caller warns, naming the row).
enum class BadRows : std::uint8_t { fail, skip };

// Steps `st` to its end and maps each row with `map(st, id)`, `id` being the
// row's integer key in column 0, which even a bad row has. A row that does
// not map fails the listing, or with BadRows::skip goes to
// `skipped(id, error)` and is left out.
template <class Row, class Map, class Skipped>
std::expected<std::vector<Row>, StoreError> collect_rows(Statement& st, BadRows bad_rows, Map&& map,
                                                         Skipped&& skipped) {
  std::vector<Row> rows;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto id = st.get<std::int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    std::expected<Row, StoreError> row = map(st, *id);
    if (row) {
      rows.push_back(std::move(*row));
    } else if (bad_rows == BadRows::fail) {
      return std::unexpected(std::move(row.error()));
    } else {
      skipped(*id, row.error());
    }
  }
}

}  // namespace vantle::store
