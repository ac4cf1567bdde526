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

// The tag sets of the parser's tree building that both the guard and the
// cleaner follow. The cleaner writes only its allowed elements, so of each
// set only those ever reach it; the sets stay whole, so that one name is
// one set.

// Elements that end the parser's "has an element in scope" walks.
constexpr TagSet kScope{GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML,   GUMBO_TAG_TABLE,   GUMBO_TAG_TD,
                        GUMBO_TAG_TH,     GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE};
// The walk for a p element to close: the scope and button.
constexpr TagSet kButtonScope = kScope.with({GUMBO_TAG_BUTTON});

// Start tags that first close a p element open in button scope (a table's
// does too, but only outside quirks mode, so it is left to the table rules).
constexpr TagSet kClosesPInButtonScope{
    GUMBO_TAG_ADDRESS,    GUMBO_TAG_ARTICLE,   GUMBO_TAG_ASIDE,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
    GUMBO_TAG_DETAILS,    GUMBO_TAG_DIR,       GUMBO_TAG_DIV,    GUMBO_TAG_DL,         GUMBO_TAG_FIELDSET,
    GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,    GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER,     GUMBO_TAG_HGROUP,
    GUMBO_TAG_MENU,       GUMBO_TAG_NAV,       GUMBO_TAG_OL,     GUMBO_TAG_P,          GUMBO_TAG_SECTION,
    GUMBO_TAG_SUMMARY,    GUMBO_TAG_UL,        GUMBO_TAG_MAIN,   GUMBO_TAG_H1,         GUMBO_TAG_H2,
    GUMBO_TAG_H3,         GUMBO_TAG_H4,        GUMBO_TAG_H5,     GUMBO_TAG_H6,         GUMBO_TAG_PRE,
    GUMBO_TAG_LISTING,    GUMBO_TAG_PLAINTEXT, GUMBO_TAG_XMP,    GUMBO_TAG_HR,         GUMBO_TAG_LI,
    GUMBO_TAG_DD,         GUMBO_TAG_DT,        GUMBO_TAG_FORM};

constexpr TagSet kHeadings{GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};

// Table parts: their start tag closes the open cell (or caption) first, and
// outside a table the parser drops it.
constexpr TagSet kTablePart{GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
                            GUMBO_TAG_TFOOT,   GUMBO_TAG_TH,  GUMBO_TAG_THEAD,    GUMBO_TAG_TR};

}  // namespace vantle::html::detail
