// Time range bounds: the date-time is the base's RFC 3339 reader, the
// plain date its date part.
#include <vantle/core/dates.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <vantle/base/rfc3339.hpp>

namespace vantle::core {

namespace {

std::optional<std::int64_t> plain_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // The date part of a date-time at midnight, read as the date-time is.
  return base::parse_rfc3339(std::string(s) + "T00:00:00Z");
}

}  // namespace

std::expected<std::int64_t, CoreError> parse_time_bound(std::string_view text) {
  std::optional<std::int64_t> secs = text.size() == 10 ? plain_date(text) : base::parse_rfc3339(text);
  if (!secs)
    return std::unexpected(CoreError::invalid_input(
        fmt::format("cannot parse '{}' \xE2\x80\x94 use RFC3339 (2026-07-11T09:00:00Z) or YYYY-MM-DD (UTC)", text)));
  return *secs;
}

}  // namespace vantle::core
