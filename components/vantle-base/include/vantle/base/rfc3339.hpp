// Internet date-times as the servers and the agents write them, read as
// Unix seconds: the sync reads e-mail dates with it, the core time bounds.
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle::base {

// An RFC 3339 date-time ("T", "t" or a space between date and time, an
// optional fraction, "Z", "z" or a numeric offset) as whole Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace vantle::base
