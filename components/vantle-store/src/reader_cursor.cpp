// The page cursor: base64 through OpenSSL, with the strict checks that make
// every accepted text one that encode_cursor could have written.
#include "reader_cursor.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include <vantle/json/unicode.hpp>
#include <vantle/store/mail_records.hpp>

#include "reader_text.hpp"

namespace vantle::store {

namespace {

// The value of a base64 symbol, or -1.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical standard base64: whole quads, at most two "=" and only at the
// end, and zero in the bits of the last symbol that carry no data. OpenSSL's
// decoder is laxer (it skips blanks and does not look at those bits).
bool canonical_base64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (s.ends_with("==")) {
    padding = 2;
  } else if (s.ends_with('=')) {
    padding = 1;
  }
  const std::size_t symbols = s.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(s[i]) < 0) return false;
  }
  if (padding == 0) return true;
  const int last = symbol_value(s[symbols - 1]);
  return padding == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

std::optional<std::string> base64_decode(std::string_view s) {
  if (!canonical_base64(s)) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the zero bytes that stand for the padding.
  const std::size_t padding = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::int64_t> parse_at(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string encode_cursor(std::int64_t at, std::string_view id) {
  const std::string plain = fmt::format("{}:{}", at, id);
  std::string out((plain.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<CursorPosition> decode_cursor(std::string_view cursor) {
  auto plain = base64_decode(cursor);
  if (!plain || !json::valid_utf8(*plain)) return std::nullopt;
  const auto colon = plain->find(':');
  if (colon == std::string::npos || colon + 1 == plain->size()) return std::nullopt;
  auto at = parse_at(std::string_view(*plain).substr(0, colon));
  if (!at) return std::nullopt;
  return CursorPosition{*at, plain->substr(colon + 1)};
}

bool is_page_cursor(std::string_view cursor) { return decode_cursor(cursor).has_value(); }

}  // namespace vantle::store
