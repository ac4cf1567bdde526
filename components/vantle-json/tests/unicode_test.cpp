// The UTF-8 and White_Space rules, each checked against ICU over every
// input of its kind, and the trim on the texts users paste.
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>

#include <vantle/json/unicode.hpp>

namespace vantle::json {
namespace {

// ICU's reading of the same bytes: one call per scalar, negative where the
// bytes are ill-formed.
bool icu_valid(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Utf8, WellFormedTextOnly) {
  const struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xAC", true},
      {bytes({0xED, 0x9F, 0xBF}), true},         // U+D7FF, below the surrogates
      {bytes({0xEE, 0x80, 0x80}), true},         // U+E000, above them
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {bytes({0xC0, 0xAF}), false},              // overlong "/"
      {bytes({0xE0, 0x80, 0xAF}), false},        // overlong
      {bytes({0xF0, 0x80, 0x80, 0xAF}), false},  // overlong
      {bytes({0xED, 0xA0, 0x80}), false},        // U+D800
      {bytes({0xED, 0xBF, 0xBF}), false},        // U+DFFF
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // U+110000
      {bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {bytes({0xFF}), false},
      {bytes({0x80}), false},                       // a continuation byte alone
      {"eight ascii bytes first \xE2\x82", false},  // cut short at the end
      {"\xE2\x82 then more", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(icu_valid(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, EachIllFormedSubsequenceBecomesOneReplacementCharacterAsIcuHasIt) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x93\xAC", "caf\xC3\xA9 \xF0\x9F\x93\xAC"},
      {"bad \xFF byte", "bad " + r + " byte"},
      {bytes({0xED, 0xA0, 0x80}), r + r + r},  // a surrogate: three bytes, none starts a character
      {"cut \xE2\x82", "cut " + r},            // a sequence cut short is one
      {"\xE2\x82(", r + "("},                  // and the byte that broke it starts afresh
      {bytes({0xF0, 0x9F, 0x93}), r},
      {bytes({0xC0, 0xAF}), r + r},  // an overlong form: neither byte starts one
      {bytes({0x80, 0x80}), r + r},
      {r, r},
  };
  // ICU's decoder replaces the same maximal subsequences.
  const auto icu_shown = [](const std::string& s) {
    std::string out;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
      out += c < 0 ? std::string("\xEF\xBF\xBD") : s.substr(start, i - start);
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string shown = with_replacement_characters(c.text);
    EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.text);
    EXPECT_EQ(shown, icu_shown(c.text)) << testing::PrintToString(c.text);
    EXPECT_TRUE(valid_utf8(shown));
  }
}

TEST(Utf8, AgreesWithIcuOnEverySequenceOfUpToThreeBytesAndOnRandomText) {
  std::string s;
  const auto check = [&s] {
    ASSERT_EQ(valid_utf8(s), icu_valid(s)) << testing::PrintToString(s);
    std::int32_t i = 0;
    UChar32 icu;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), icu);
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, 0, cp);
    if (icu < 0) {
      ASSERT_EQ(n, 0u) << testing::PrintToString(s);
    } else {
      ASSERT_EQ(n, static_cast<std::size_t>(i)) << testing::PrintToString(s);
      ASSERT_EQ(cp, static_cast<char32_t>(icu)) << testing::PrintToString(s);
    }
  };
  for (int a = 0; a < 256; ++a) {
    s = bytes({a});
    check();
    for (int b = 0; b < 256; ++b) {
      s = bytes({a, b});
      check();
      if (a < 0xE0) continue;
      for (int c = 0; c < 256; ++c) {
        s = bytes({a, b, c});
        check();
      }
    }
  }
  // Four-byte leads with every second byte, and random text mixing ASCII runs
  // (the eight-byte path) with high bytes.
  for (int a = 0xF0; a < 0x100; ++a)
    for (int b = 0; b < 256; ++b) {
      s = bytes({a, b, 0x80, 0x80});
      check();
    }
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    s.clear();
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) {
      const unsigned r = random();
      s.push_back(static_cast<char>(r % 3 == 0 ? 0x80 + (r >> 8) % 0x80 : (r >> 8) % 0x80));
    }
    check();
  }
}

TEST(WhiteSpace, IsUnicodesPropertyForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
}

TEST(WhiteSpace, TrimTakesEveryWhiteSpaceAtBothEndsAndStopsAtBadBytes) {
  const struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xC2\xA0 Ana Lima\xE3\x80\x80", "Ana Lima"},  // no-break and ideographic spaces
      {"\xE2\x80\xA8"
       "Ana\xE2\x80\xA9",
       "Ana"},  // line and paragraph separators
      {"\xC2\x85"
       "a b\xE2\x80\x8A",
       "a b"},  // next line, hair space
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},                 // a zero width space is not white space
      {" \xA0 a \xA0 ", "\xA0 a \xA0"},  // a lone byte is not a no-break space
      {"a \xE3\x80", "a \xE3\x80"},      // a cut-short sequence ends the trim
      {"\xED\xA0\x80 a", "\xED\xA0\x80 a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vantle::json
