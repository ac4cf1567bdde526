// The colour the window is painted in before the page draws itself: the
// page's own background in the theme it last showed, kept in the profile,
// so that a dark window does not flash light (or a light one dark) while
// the page loads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::desktop {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The dark theme's background (the default theme), before any page said otherwise.
inline constexpr Rgb kDefaultWindowBackground{0x1c, 0x1b, 0x18};

// "#rrggbb" (either letter case) and nothing else.
std::optional<Rgb> parse_hex_rgb(std::string_view text);
std::string hex_rgb(Rgb colour);

// The colour kept in `<profile>/window-background`, or the default when
// there is none or it does not read as a colour.
Rgb stored_window_background(const std::filesystem::path& profile_dir);
// Keeps `colour` for the next start. Errors: the file's text.
std::expected<void, std::string> store_window_background(const std::filesystem::path& profile_dir, Rgb colour);

}  // namespace vantle::desktop
