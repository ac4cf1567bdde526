// Base64 both ways under its two rules, and the fresh UUIDs.
#include <vantle/base/base64.hpp>
#include <vantle/base/random_id.hpp>

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantle::base {
namespace {

TEST(Base64, EncodesWithPaddingAndReadsBackWhatItWrote) {
  struct Case {
    std::string_view bytes, text;
  };
  // The last row passes a length of 3 because its final byte is zero, and a view built from the
  // bare literal would stop before it. The bits 11111111 11111110 00000000 regroup by six as 63,
  // 63, 56 and 0, which gives //4A.
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64_decode(c.text, Base64Rule::canonical), std::optional<std::string>(c.bytes)) << c.text;
    EXPECT_EQ(base64_decode(c.text, Base64Rule::lenient), std::optional<std::string>(c.bytes)) << c.text;
  }
  // 256 bytes make 85 groups of three with one byte over, so this text also ends in two padding
  // signs.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base64_decode(base64_encode(all), Base64Rule::canonical), all);
}

TEST(Base64, TheRulesRefuseWhatTheySay) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical, lenient;
  };
  // The canonical rule refuses every row here, and the lenient one forgives wrong padding and
  // unused bits. In Zh== the h is 33, or 100001: its first two bits complete the byte f, and the
  // last four, 0001, are dropped.
  const Case cases[] = {
      {"Zm8", std::nullopt, "fo"},  // padding missing
      {"Zg", std::nullopt, "f"},
      {"Zg===", std::nullopt, "f"},    // padding too long
      {"Zm9v=", std::nullopt, "foo"},  // padding after a whole group
      {"Zh==", std::nullopt, "f"},     // unused bits set
      {"Zm9=", std::nullopt, "fo"},
      {"Z", std::nullopt, std::nullopt},  // a lone symbol holds no byte
      {"Zm9vY===", std::nullopt, std::nullopt},
      {"Zg=a", std::nullopt, std::nullopt},   // a symbol after the padding
      {"Zm 9v", std::nullopt, std::nullopt},  // a blank
      {"Zm-_", std::nullopt, std::nullopt},   // the URL alphabet
      {"Zm9v\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Owning strings give the expected value the type the decoder returns, and a refusal stays
    // nullopt instead of turning into an empty string.
    auto as = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(base64_decode(c.text, Base64Rule::canonical), as(c.canonical));
    EXPECT_EQ(base64_decode(c.text, Base64Rule::lenient), as(c.lenient));
  }
}

TEST(NewUuid, VersionFourInLowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid();
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t k = 0; k < id->size(); ++k) {
      const char c = (*id)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(c, '-') << *id;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    EXPECT_EQ((*id)[14], '4') << *id;
    // Position 19 opens the fourth group and carries the variant, whose top two bits are 10; that
    // leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vantle::base
