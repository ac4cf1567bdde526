// Text rules of the store's reads, over ICU.
#include "reader_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include <vantle/json/unicode.hpp>

namespace vantle::store::text {

namespace {

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::vector<UChar32> scalars(std::string_view s) {
  std::vector<UChar32> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT moves i past an ill-formed sequence and sets c negative, so the loop still advances.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::string fold_case(std::string_view s) { return to_utf8(from_utf8(s).foldCase(U_FOLD_CASE_DEFAULT)); }

std::string normalize_address(std::string_view s) {
  // The root locale keeps the result independent of the process's default; Turkish rules would
  // lower "I" to a dotless "ı".
  return to_utf8(from_utf8(json::trim_white_space(s)).toLower(icu::Locale::getRoot()));
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  auto chars = scalars(prefix);
  while (!chars.empty() && chars.back() == 0x10FFFF) chars.pop_back();
  // An empty prefix ends here too: every text begins with it, so no bound exists.
  if (chars.empty()) return std::nullopt;
  // Surrogates have no UTF-8 form, hence the jump. "az" gives "a{"; "a" plus U+10FFFF, already cut
  // to "a", gives "b".
  chars.back() = chars.back() == 0xD7FF ? 0xE000 : chars.back() + 1;
  icu::UnicodeString bound;
  for (UChar32 c : chars) bound.append(c);
  return to_utf8(bound);
}

}  // namespace vantle::store::text
