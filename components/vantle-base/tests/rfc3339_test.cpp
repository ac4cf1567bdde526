// The RFC 3339 reader: the forms the servers and agents write, and the
// near misses it refuses.
#include <vantle/base/rfc3339.hpp>

#include <gtest/gtest.h>

namespace vantle::base {
namespace {

TEST(ParseRfc3339, Forms) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Row rows[] = {
      {"2024-05-01T10:00:00.999+02:00", 1714550400},
      {"2024-05-01 10:00:00+02:00", 1714550400},
      {"2024-05-01t10:00:00+02:00", 1714550400},
      {"2024-05-01T08:00:00Z", 1714550400},
      {"2024-05-01T08:00:00z", 1714550400},
      {"2024-05-01T03:30:00-04:30", 1714550400},
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second counts as the second before it
      {"2024-05-01T08:00:00", std::nullopt},
      {"2024-05-01T08:00Z", std::nullopt},
      {"2024-02-30T08:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:00:00+0200", std::nullopt},
      {"2024-05-01T08:00:00.Z", std::nullopt},
      {"2024-05-01T08:00:00Z ", std::nullopt},
      {"Wed, 01 May 2024 08:00:00 +0000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_rfc3339(r.text), r.expected);
  }
}

}  // namespace
}  // namespace vantle::base
