// ASCII case: the letters' neighbours in the code table and the bytes of
// UTF-8 and Latin-1 letters keep their value.
#include <vantle/base/ascii.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace vantle::base {
namespace {

// Checks lowering, comparing without case, and prefixes, above all at the edges of the letter
// ranges where a careless version would go wrong.
TEST(Ascii, OnlyTheAsciiLettersChangeCase) {
  struct Case {
    std::string_view in;
    std::string_view lower;
  };
  // The characters @ and [ stand just outside A to Z, and ` and { just outside a to z. In the
  // third case the R is lowered while the UTF-8 and Latin-1 bytes around it stay as they are.
  for (const Case& c : {Case{"Content-Type", "content-type"}, Case{"@AZ[`az{", "@az[`az{"},
                        Case{"\xC3\x84Rger \xC4", "\xC3\x84rger \xC4"}, Case{"", ""}}) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_TRUE(ascii_iequals(c.in, c.lower)) << c.in;
  }

  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  // The last three pairs differ only by 0x20, as the two cases of a letter do (@ is 0x40, ` is
  // 0x60), so a comparison that merely masks that bit would call them equal.
  for (const Pair& p : {Pair{"HTTPS", "https", true}, Pair{"https", "http", false}, Pair{"@", "`", false},
                        Pair{"[", "{", false}, Pair{"\xC4", "\xE4", false}}) {
    EXPECT_EQ(ascii_iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
  }
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x.example", "https://"));
  // The prefix is longer than the text, which must give false and not a read past the end.
  EXPECT_FALSE(ascii_istarts_with("http", "https://"));
  EXPECT_FALSE(ascii_istarts_with("hxxps://x", "https://"));
}

// The rejected characters include the direct neighbours of the three digit ranges: / and : around
// 0 to 9, @ and G around A to F, ` and g around a to f. The byte 0xC3 is negative where char is
// signed.
TEST(Ascii, HexDigitsAndTrim) {
  for (const auto& [c, v] : std::initializer_list<std::pair<char, int>>{{'0', 0},
                                                                        {'9', 9},
                                                                        {'a', 10},
                                                                        {'f', 15},
                                                                        {'A', 10},
                                                                        {'F', 15},
                                                                        {'g', -1},
                                                                        {'G', -1},
                                                                        {'/', -1},
                                                                        {':', -1},
                                                                        {'@', -1},
                                                                        {'`', -1},
                                                                        {' ', -1},
                                                                        {'\xC3', -1}}) {
    EXPECT_EQ(ascii_hex_value(c), v) << c;
  }

  struct Trim {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  };
  // Blanks go from both ends but not from the middle, and text made up of blanks alone becomes
  // empty.
  for (const Trim& t : {Trim{" \t a b \r\n", kAsciiSpace, "a b"}, Trim{"\v\fx\f", kAsciiSpace, "x"},
                        Trim{" \t\n ", kAsciiSpace, ""}, Trim{"", kAsciiSpace, ""},
                        // Only the named bytes go: HTTP's blanks keep a line break.
                        Trim{"\t 30 \r\n", " \t", "30 \r\n"},
                        // A UTF-8 no-break space is not ASCII white space.
                        Trim{"\xC2\xA0x ", kAsciiSpace, "\xC2\xA0x"}}) {
    EXPECT_EQ(ascii_trim(t.in, t.blanks), t.out) << t.in;
  }
}

}  // namespace
}  // namespace vantle::base
