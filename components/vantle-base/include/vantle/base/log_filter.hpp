// Which log events are written: a list of directives read from VANTLE_LOG.
// Value type; any thread.
//
// Syntax: comma-separated directives, each `target=level`, a bare `target`
// (every level), or a bare `level` (the default for targets no directive
// names). A directive's target matches every target that begins with it, and
// the longest matching directive wins, so "vantle=debug,info" writes debug
// events of vantle_core and vantle_sync::engine and info events of others.
// Levels: trace, debug, info, warn, error, off (any case).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::base {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// The most verbose level a target writes; `off` writes nothing.
enum class LevelFilter { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

inline bool level_enabled(LevelFilter filter, Level level) {
  return static_cast<int>(level) >= static_cast<int>(filter);
}

class LogFilter {
 public:
  // The filter used when VANTLE_LOG is absent or unusable.
  static constexpr std::string_view kDefault = "vantle=debug,info";

  // Returns nullopt when the text is not a valid filter (unknown level word,
  // empty target, characters a target cannot hold, span or field selectors).
  static std::optional<LogFilter> parse(std::string_view text);

  // Parses `text` (the value of VANTLE_LOG, null when unset); falls back to
  // kDefault, silently, when it is absent, empty, not UTF-8 or invalid.
  static LogFilter from_env_value(const char* text);

  static LogFilter default_filter();

  LevelFilter max_level(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default directive
    LevelFilter level;
  };
  std::vector<Directive> directives_;
};

}  // namespace vantle::base
