// Time range bounds as people and agents write them.
#include <gtest/gtest.h>

#include <vantle/core/dates.hpp>

namespace vantle::core::test {
namespace {

// Runs parse_time_bound over a table of accepted texts and a list of refused ones. Accepted texts
// give Unix seconds in UTC: the offset is subtracted, so 11:00 at +02:00 and 08:30 at -00:30 are
// both 09:00Z, a fraction is cut and not rounded, and a bare date means midnight.
TEST(Dates, TimeRangeBounds) {
  const std::string bad = " \xE2\x80\x94 use RFC3339 (2026-07-11T09:00:00Z) or YYYY-MM-DD (UTC)";
  const std::pair<std::string, std::int64_t> good[] = {
      {"2026-07-11T09:00:00Z", 1783760400},
      {"2026-07-11t09:00:00z", 1783760400},
      {"2026-07-11 09:00:00Z", 1783760400},
      {"2026-07-11T09:00:00.999Z", 1783760400},
      {"2026-07-11T11:00:00+02:00", 1783760400},
      {"2026-07-11T08:30:00-00:30", 1783760400},
      {"2026-07-11", 1783728000},
      {"1970-01-01", 0},
      {"2024-02-29", 1709164800},
  };
  for (const auto& [text, secs] : good) {
    auto r = parse_time_bound(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, secs) << text;
  }
  for (std::string text :
       {"2026-07-11T09:00:00", "2026-07-11T09:00Z", "2026-13-01", "2025-02-29", "tomorrow", "", "2026-07-11T09:00:00Zx",
        "2026-07-11T25:00:00Z", "2026-07-11T09:00:00+0200", "2026-07-1x", "2026-07-11T"}) {
    // Near misses are refused whole: 2025 has no 29 February, and a time needs its seconds and a
    // zone.
    auto r = parse_time_bound(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "cannot parse '" + text + "'" + bad);
  }
}

}  // namespace
}  // namespace vantle::core::test
