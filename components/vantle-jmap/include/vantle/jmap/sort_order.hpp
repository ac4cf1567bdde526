// The `sortOrder` of mailboxes, calendars and address books: kept in 32 bits,
// read from any non-negative JSON integer. Plain value; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <vantle/json/record.hpp>

namespace vantle::jmap {

// Servers may send values up to 2^53 - 1; only the order matters to the
// client, so a larger value reads as the greatest one kept instead of
// failing the whole object. Converts to and from std::uint32_t.
struct SortOrder {
  std::uint32_t value = 0;

  constexpr SortOrder() = default;
  constexpr SortOrder(std::uint32_t v) : value(v) {}
  constexpr operator std::uint32_t() const { return value; }

  static constexpr SortOrder saturated(std::uint64_t n) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    return SortOrder(static_cast<std::uint32_t>(n < max ? n : max));
  }
};

}  // namespace vantle::jmap

namespace vantle::json {
// Read as u64 and saturated; a negative, fractional or non-number value is
// still an error, expecting "u32".
template <>
struct Codec<jmap::SortOrder> {
  using Wide = detail::IntegerCodec<std::uint64_t, detail::u32_text>;
  static std::string expected() { return Wide::expected(); }
  static bool read(detail::TextReader& r, jmap::SortOrder& out) {
    std::uint64_t n = 0;
    if (!Wide::read(r, n)) return false;
    out = jmap::SortOrder::saturated(n);
    return true;
  }
  static bool read(detail::ValueReader& r, Value&& v, jmap::SortOrder& out) {
    std::uint64_t n = 0;
    if (!Wide::read(r, std::move(v), n)) return false;
    out = jmap::SortOrder::saturated(n);
    return true;
  }
  static void write(Writer& w, jmap::SortOrder s) { w.u64(s.value); }
  static Value to_value(jmap::SortOrder s) { return Value(s.value); }
};
}  // namespace vantle::json
