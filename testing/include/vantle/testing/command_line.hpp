// What the serve programs share to read their command lines.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vantle::testing {

// The whole of `text` as a number of type T, or nothing (no sign tricks,
// no trailing text, no overflow).
template <class T>
std::optional<T> number_argument(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vantle::testing
