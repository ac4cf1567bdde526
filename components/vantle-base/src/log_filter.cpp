// Parsing and matching of the VANTLE_LOG directives.
#include <vantle/base/log_filter.hpp>

#include <vantle/base/ascii.hpp>

#include <algorithm>
#include <cctype>

namespace vantle::base {
namespace {

std::optional<LevelFilter> parse_level(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "trace") return LevelFilter::trace;
  if (lower == "debug") return LevelFilter::debug;
  if (lower == "info") return LevelFilter::info;
  if (lower == "warn" || lower == "warning") return LevelFilter::warn;
  if (lower == "error") return LevelFilter::error;
  if (lower == "off") return LevelFilter::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // ASCII only, whatever the locale says of other bytes.
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = ascii_trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;  // "a=debug,,info" and a trailing comma are harmless

    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        filter.directives_.push_back({std::string(part), LevelFilter::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = ascii_trim(part.substr(0, eq));
    auto level = parse_level(ascii_trim(part.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::default_filter() { return *parse(kDefault); }

LogFilter LogFilter::from_env_value(const char* text) {
  if (text == nullptr) return default_filter();
  // Bytes that are not UTF-8 need no check of their own: a directive holds
  // ASCII only, so parse refuses them.
  if (auto parsed = parse(text)) return *parsed;
  return default_filter();
}

LevelFilter LogFilter::max_level(std::string_view target) const {
  // Later directives of equal specificity override earlier ones.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LevelFilter::off;
}

}  // namespace vantle::base
