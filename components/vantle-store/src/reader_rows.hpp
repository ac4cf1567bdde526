// Pieces shared by the store's readers: the page rules (limit, probe row,
// next cursor), the clamping of stored counters, and the reading of thread
// rows and envelopes. Reader threads only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"

namespace vantle::store::reader {

// A limit of 0 is taken as 1.
inline std::int64_t page_size(std::uint32_t limit) { return limit == 0 ? 1 : static_cast<std::int64_t>(limit); }

// Drops the probe row (and anything after it) and gives the cursor of the
// last row kept; absent when no row was dropped, so no page is ever empty
// with a cursor and a list that ends exactly at a page has none.
template <class Row, class Position>
std::optional<std::string> cut_page(std::vector<Row>& rows, std::int64_t size, Position position) {
  if (static_cast<std::int64_t>(rows.size()) <= size) return std::nullopt;
  rows.resize(static_cast<std::size_t>(size));
  const auto [at, id] = position(rows.back());
  return encode_cursor(at, id);
}

// Stored counters outside the record's range read as 0.
inline std::uint32_t to_u32(std::int64_t v) {
  return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}
inline std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

inline std::vector<jmap::EmailAddress> addresses_or_empty(std::string_view json_text) {
  auto list = decode_address_list(json_text);
  return list ? std::move(*list) : std::vector<jmap::EmailAddress>{};
}

// Columns 0 … 6 of the current row: id, email_ids, newest_at, email_count,
// unread_count, any_flagged, any_attachment.
std::expected<ThreadRow, SqliteError> read_thread_row(const Statement& st);

// Every thread row the statement gives (columns 0 … 6 as above).
std::expected<std::vector<ThreadRow>, SqliteError> collect_thread_rows(Statement& st);

// Summaries of the rows, in order, each of the given account.
Result<std::vector<ThreadSummary>> summaries(Connection& c, std::string_view account, std::span<const ThreadRow> rows);

}  // namespace vantle::store::reader
