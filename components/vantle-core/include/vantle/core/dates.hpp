// The bounds of a time range as people and agents write them: an RFC 3339
// date-time with its offset, or a plain date.
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <vantle/core/error.hpp>

namespace vantle::core {

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an
// optional fraction, which is dropped, and "Z", "z" or a numeric offset),
// or YYYY-MM-DD at 00:00 UTC, in Unix seconds. Errors: InvalidInput
// "cannot parse '{text}' — use RFC3339 (2026-07-11T09:00:00Z) or YYYY-MM-DD
// (UTC)".
std::expected<std::int64_t, CoreError> parse_time_bound(std::string_view text);

}  // namespace vantle::core
