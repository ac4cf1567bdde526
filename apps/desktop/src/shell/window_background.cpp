// The window's background before the page has drawn.
#include "window_background.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>

namespace vantle::desktop {

namespace {

// Keeps one colour as a line of text in the profile folder. Storing writes what hex_rgb makes and
// reading passes that line to parse_hex_rgb, so the two must agree on the format. A failed read
// gives the default colour, while a failed write is returned as text.
constexpr std::string_view kFileName = "window-background";

}  // namespace

std::optional<Rgb> parse_hex_rgb(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t parts[3];
  for (int i = 0; i < 3; ++i) {
    // For i = 1 the digits are at 3 and 4: "#1c1b18" gives 1 and 11, so 1 * 16 + 11 = 27.
    const int hi = base::ascii_hex_value(text[1 + 2 * i]);
    const int lo = base::ascii_hex_value(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

std::string hex_rgb(Rgb colour) { return fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b); }

Rgb stored_window_background(const std::filesystem::path& profile_dir) {
  std::ifstream in(profile_dir / kFileName);
  std::string text;
  if (!in || !std::getline(in, text)) return kDefaultWindowBackground;
  return parse_hex_rgb(text).value_or(kDefaultWindowBackground);
}

std::expected<void, std::string> store_window_background(const std::filesystem::path& profile_dir, Rgb colour) {
  // Written aside and renamed, so a start never reads half a colour.
  const auto path = profile_dir / kFileName;
  auto temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << hex_rgb(colour) << '\n';
    // Flushing brings out write errors before the rename, so a failure here leaves the stored
    // colour untouched.
    if (!out.flush()) return std::unexpected(fmt::format("could not write {}", temporary.string()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(fmt::format("could not replace {}: {}", path.string(), error.message()));
  return {};
}

}  // namespace vantle::desktop
