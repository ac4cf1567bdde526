// What a Retry-After header asks of a client: whole seconds to wait, given
// as a number or as an HTTP date. Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle::http {

// Whole seconds a Retry-After value asks for: delay seconds, or an HTTP
// date (IMF-fixdate, RFC 850 or asctime form) counted from `now_unix` (a
// date in the past is 0). Capped at `cap`; nullopt for a value that is
// neither.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::int64_t now_unix, std::uint64_t cap);

}  // namespace vantle::http
