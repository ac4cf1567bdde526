/*
 * Checks logging from the filter text to the finished line. The filter tests turn directive text
 * into a level for a target, and the event test renders a message with its fields, without any
 * sink. The last test joins the two: it installs a filter with a sink that collects lines, logs
 * through named loggers and then swaps the filter. The installed filter and sink are shared by all
 * loggers, so that test has to put the default back before its locals go.
 */
#include <vantle/base/log.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle::base {
namespace {

struct FilterCase {
  const char* name;
  const char* text;  // VANTLE_LOG; null when unset
  const char* target;
  // The most detailed level the filter lets through for the target; off lets nothing through.
  LevelFilter expected;
};

TEST(LogFilter, DirectivesPickTheLongestMatchingTarget) {
  // A directive's target matches as a prefix, so vantle covers vantle_core, and the order of the
  // text does not matter. For vantle_sync::task both vantle and vantle_sync match, and the longer
  // one gives trace; the bare error would serve targets that match neither. Without a bare level,
  // unmatched targets are off.
  const FilterCase cases[] = {
      {"default, own module", nullptr, "vantle_core", LevelFilter::debug},
      {"default, nested module", nullptr, "vantle_sync::engine", LevelFilter::debug},
      {"default, other crate", nullptr, "spdlog", LevelFilter::info},
      {"default, shorter than the prefix", nullptr, "vantl", LevelFilter::info},
      {"bare level", "warn", "vantle_core", LevelFilter::warn},
      {"upper-case level", "vantle=DEBUG,Error", "other", LevelFilter::error},
      {"longest wins", "vantle=info,vantle_sync=trace,error", "vantle_sync::task", LevelFilter::trace},
      {"longest wins, reversed", "vantle_sync=trace,vantle=info", "vantle_core", LevelFilter::info},
      {"target without level enables all", "vantle_mcp", "vantle_mcp::http", LevelFilter::trace},
      {"no default means off", "vantle_mcp=info", "vantle_core", LevelFilter::off},
      {"off", "vantle=off,info", "vantle_core", LevelFilter::off},
      {"spaces and empty directives", " vantle = debug ,, warn ,", "x", LevelFilter::warn},
      {"later equal directive wins", "vantle=info,vantle=trace", "vantle_core", LevelFilter::trace},
      {"invalid level falls back", "vantle=loud", "vantle_core", LevelFilter::debug},
      {"empty target falls back", "=debug", "other", LevelFilter::info},
      {"span selector falls back", "vantle[sync]=debug", "other", LevelFilter::info},
      {"space inside target falls back", "van tle=debug", "other", LevelFilter::info},
      {"empty text falls back", "", "vantle_core", LevelFilter::debug},
      {"not UTF-8 falls back", "vantle=trace\xff", "vantle_core", LevelFilter::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text that does not parse is replaced as a whole by the default filter, which is why
    // vantle=loud yields debug for vantle_core, just as an unset variable does.
    EXPECT_EQ(LogFilter::from_env_value(c.text).max_level(c.target), c.expected);
  }
}

TEST(LogFilter, ParseRejectsWhatFromEnvReplacesSilently) {
  EXPECT_FALSE(LogFilter::parse("vantle=loud"));
  EXPECT_FALSE(LogFilter::parse(""));
  EXPECT_TRUE(LogFilter::parse("vantle=debug,info"));
}

// Stands for an error type: it offers message() and no conversion to a string, so the field has to
// take its text from that method.
struct Described {
  std::string message() const { return "store is closed"; }
};

TEST(LogEvent, FieldsRenderAsKeyValueAndCannotForgeLines) {
  std::optional<int> none;
  std::optional<std::string> some = "a1";
  std::string multi = "two\nlines \"quoted\"";
  // Values with blanks, quotes or line breaks, and empty ones, come out in quotes, while plain
  // ones stay bare. The line break in multi becomes a backslash and an n, so one event remains one
  // line.
  auto line = render_event("vantle_core", "sync pass failed",
                           {{"account", "u1"},
                            {"attempt", 3},
                            {"ok", false},
                            {"error", Described{}},
                            {"text", multi},
                            {"empty", ""},
                            {"missing", none},
                            {"present", some},
                            {"code", std::make_error_code(std::errc::timed_out)}});
  EXPECT_EQ(line,
            "vantle_core: sync pass failed account=u1 attempt=3 ok=false error=\"store is closed\" "
            "text=\"two\\nlines \\\"quoted\\\"\" empty=\"\" missing=none present=a1 "
            "code=\"Connection timed out\"");
}

TEST(LogEvent, SecretsAreNotFieldValues) {
  // Checked at compile time, so a Field that began to accept a Secret would break the build. The
  // std::string line is the control: it shows that the trait can be true with these arguments.
  static_assert(!std::is_constructible_v<Field, std::string_view, Secret>);
  static_assert(!std::is_constructible_v<Field, std::string_view, const Secret&>);
  static_assert(std::is_constructible_v<Field, std::string_view, std::string>);
}

TEST(Logger, WritesOnlyWhatTheFilterEnablesWithTimeAndLevel) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to mu and lines, so it must be replaced before this test returns.
  install_logging(*LogFilter::parse("vantle=debug,warn"), [&](Level, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const auto& own = logger("vantle_test::capture");
  const auto& other = logger("elsewhere");
  // Asking for the same target again gives the same object, so a caller may keep the reference.
  EXPECT_EQ(&own, &logger("vantle_test::capture"));
  own.debug("own debug", {{"n", 1}});
  own.trace("own trace");
  other.info("other info");
  other.warn("other warn");

  // A new filter reaches loggers made before it.
  install_logging(*LogFilter::parse("error"), [&](Level, std::string_view line) {
    // This sink appends to the same vector, so a warning that slipped past the new filter would
    // show up as a third line.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  own.warn("silenced");
  install_logging(LogFilter::default_filter());

  // Two lines are left: the debug one allowed by vantle=debug and the warning allowed by the bare
  // warn. The check stops the test here, since the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  // 2026-12-15T03:54:15.123456Z DEBUG target: message
  EXPECT_EQ(lines[0].size(),
            std::string("2026-12-15T03:54:15.123456Z DEBUG vantle_test::capture: own debug n=1").size());
  // The time itself varies, so its shape is checked by length and by two fixed places: ten
  // characters of date put the T at 10, and six digits of fraction put the Z at 26.
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[0][26], 'Z');
  EXPECT_TRUE(lines[0].ends_with(" DEBUG vantle_test::capture: own debug n=1")) << lines[0];
  // Level names are padded on the left to five characters, hence two blanks before WARN and one
  // before DEBUG.
  EXPECT_TRUE(lines[1].ends_with("  WARN elsewhere: other warn")) << lines[1];
}

}  // namespace
}  // namespace vantle::base
