// Small helpers shared by the markup guard and the HTML cleaner: a set of
// gumbo tag values, and the white space of the HTML tokenizer.
#pragma once

#include <gumbo.h>

#include <array>
#include <cstdint>
#include <initializer_list>

namespace vantle::html::detail {

class TagSet {
 public:
  constexpr TagSet(std::initializer_list<GumboTag> tags) { add(tags); }
  constexpr bool has(GumboTag t) const { return ((bits_[t / 64] >> (t % 64)) & 1) != 0; }
  constexpr TagSet with(std::initializer_list<GumboTag> tags) const {
    TagSet out = *this;
    out.add(tags);
    return out;
  }

 private:
  constexpr void add(std::initializer_list<GumboTag> tags) {
    for (GumboTag t : tags) bits_[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  std::array<std::uint64_t, (GUMBO_TAG_LAST + 64) / 64> bits_{};
};

// Tab, line feed, form feed, carriage return (the parser reads it as a line
// feed) and space.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace vantle::html::detail
