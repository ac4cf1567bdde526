// The page cursor: canonical base64, so that every accepted text is one
// that encode_cursor could have written.
#include "reader_cursor.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include <vantle/base/base64.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/store/mail_records.hpp>

#include "reader_text.hpp"

namespace vantle::store {

namespace {

// Reads the sign by hand and the digits as an unsigned magnitude, because from_chars takes no "+"
// and the magnitude of the lowest 64-bit value does not fit the signed type.
std::optional<std::int64_t> parse_at(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The digits must reach the end of the text: "12x" stops early and is refused, as is a second
  // sign.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // A magnitude of 9223372036854775808 cannot be cast and negated without overflow, so the
    // lowest value is returned directly.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// An empty id is not refused here, but decode_cursor will not accept the result.
std::string encode_cursor(std::int64_t at, std::string_view id) {
  return base::base64_encode(fmt::format("{}:{}", at, id));
}

std::optional<CursorPosition> decode_cursor(std::string_view cursor) {
  // Only what encode_cursor could have written.
  auto plain = base::base64_decode(cursor, base::Base64Rule::canonical);
  if (!plain || !json::valid_utf8(*plain)) return std::nullopt;
  // The first colon ends the time, which never holds one itself, so an id may contain more:
  // "5:a:b" gives 5 and "a:b".
  const auto colon = plain->find(':');
  if (colon == std::string::npos || colon + 1 == plain->size()) return std::nullopt;
  auto at = parse_at(std::string_view(*plain).substr(0, colon));
  if (!at) return std::nullopt;
  return CursorPosition{*at, plain->substr(colon + 1)};
}

bool is_page_cursor(std::string_view cursor) { return decode_cursor(cursor).has_value(); }

}  // namespace vantle::store
