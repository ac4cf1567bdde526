// What the body of a reply outside 2xx may add to an error text. A server
// can put any amount of anything there, so at most kErrorBodyReadLimit bytes
// of it are read and at most kErrorExcerptBytes are kept, stored or shown.
// Pure functions; read_body_prefix on the stream's task.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <vantle/http/client.hpp>

namespace vantle::http {

inline constexpr std::size_t kErrorBodyReadLimit = 64 * 1024;
inline constexpr std::size_t kErrorExcerptBytes = 1024;

// The body as well-formed UTF-8 (ill-formed bytes become U+FFFD), cut at a
// character boundary to at most kErrorExcerptBytes bytes, with "…" after a
// cut.
std::string error_body_excerpt(std::string_view body);

// The rest of the stream's body, but no more than `limit` bytes of it;
// `truncated` when bytes were left unread.
struct BodyPrefix {
  std::string text;
  bool truncated = false;
};
boost::asio::awaitable<std::expected<BodyPrefix, Error>> read_body_prefix(Stream& stream, std::size_t limit);

}  // namespace vantle::http
