// The window's colour before the page draws: read as the page last set it.
#include "window_background.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <vantle/test/files.hpp>

namespace vantle::desktop {
namespace {

using vantle::test::TempDir;

TEST(WindowBackground, ReadsOnlyAHexColour) {
  struct Case {
    std::string_view text;
    std::optional<Rgb> want;
  } cases[] = {
      {"#1c1b18", Rgb{0x1c, 0x1b, 0x18}}, {"#FAF9F5", Rgb{0xfa, 0xf9, 0xf5}}, {"#000000", Rgb{0, 0, 0}},
      {"1c1b18", std::nullopt},           {"#1c1b1", std::nullopt},           {"#1c1b18 ", std::nullopt},
      {"#1g1b18", std::nullopt},          {"rgb(1,2,3)", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_rgb(c.text), c.want);
  }
  EXPECT_EQ(hex_rgb(Rgb{0xfa, 0x09, 0x00}), "#fa0900");
}

TEST(WindowBackground, TheStoredColourOrTheDarkThemesUntilOneIsStored) {
  TempDir dir;
  EXPECT_EQ(stored_window_background(dir.path()), kDefaultWindowBackground);
  ASSERT_TRUE(store_window_background(dir.path(), Rgb{0xfa, 0xf9, 0xf5}));
  EXPECT_EQ(stored_window_background(dir.path()), (Rgb{0xfa, 0xf9, 0xf5}));
  ASSERT_TRUE(store_window_background(dir.path(), kDefaultWindowBackground));
  EXPECT_EQ(stored_window_background(dir.path()), kDefaultWindowBackground);
  // A file that says something else is no colour.
  std::ofstream(dir.path() / "window-background") << "light\n";
  EXPECT_EQ(stored_window_background(dir.path()), kDefaultWindowBackground);
  // A profile folder that cannot be written to is an error, not a crash.
  EXPECT_FALSE(store_window_background(dir.path() / "missing", kDefaultWindowBackground));
}

}  // namespace
}  // namespace vantle::desktop
