// The page cursor of thread lists, message lists and search: the standard
// base64 of the text "<at>:<id>" (for example "1700000000:T1"), where `at`
// is the sort time of the last row shown and `id` its id. Opaque to callers;
// written up in docs/store-schema.md. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::store {

// A position in a list: rows after it have a smaller `at`, or the same `at`
// and a greater id (bytewise).
struct CursorPosition {
  std::int64_t at = 0;
  std::string id;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

std::string encode_cursor(std::int64_t at, std::string_view id);

// The position a cursor holds; absent for any text that encode_cursor
// cannot have produced (bad base64 or padding, stray bits, not UTF-8, no
// ":", an empty id, an `at` that is not a signed 64-bit decimal). An `at`
// with a leading "+" is accepted. Never an error: callers start at the
// first page instead.
std::optional<CursorPosition> decode_cursor(std::string_view cursor);

}  // namespace vantle::store
