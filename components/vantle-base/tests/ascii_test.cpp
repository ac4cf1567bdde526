// ASCII case: the letters' neighbours in the code table and the bytes of
// UTF-8 and Latin-1 letters keep their value.
#include <vantle/base/ascii.hpp>

#include <gtest/gtest.h>

namespace vantle::base {
namespace {

TEST(Ascii, OnlyTheAsciiLettersChangeCase) {
  struct Case {
    std::string_view in;
    std::string_view lower;
  };
  for (const Case& c : {Case{"Content-Type", "content-type"}, Case{"@AZ[`az{", "@az[`az{"},
                        Case{"\xC3\x84Rger \xC4", "\xC3\x84rger \xC4"}, Case{"", ""}}) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_TRUE(ascii_iequals(c.in, c.lower)) << c.in;
  }

  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  for (const Pair& p : {Pair{"HTTPS", "https", true}, Pair{"https", "http", false}, Pair{"@", "`", false},
                        Pair{"[", "{", false}, Pair{"\xC4", "\xE4", false}}) {
    EXPECT_EQ(ascii_iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
  }
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x.example", "https://"));
  EXPECT_FALSE(ascii_istarts_with("http", "https://"));
  EXPECT_FALSE(ascii_istarts_with("hxxps://x", "https://"));
}

}  // namespace
}  // namespace vantle::base
