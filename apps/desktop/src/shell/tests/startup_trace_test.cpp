// The start-up trace: the page's report of its first painted view, and
// what waits for it.
#include "startup_trace.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <time.h>

#include <string>
#include <vector>

#include <vantle/base/log.hpp>

namespace vantle::desktop::startup {
namespace {

double epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST(StartupTraceTest, TheFirstReportThatReadsIsLoggedWithThePagesMarksInTimeOrderAndReleasesWhatWaitsForIt) {
  std::vector<std::string> lines;
  base::install_logging(*base::LogFilter::parse("vantle_desktop::startup=trace,vantle_desktop_lib=info,off"),
                        [&](base::Level, std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(tracing());
  const double since_start = ms_since_process_start();
  EXPECT_GT(since_start, 0);
  EXPECT_LT(since_start, 3'600'000);

  // Work that waits for the first paint goes on after its bound when the
  // page says nothing.
  bool bounded = false;
  after_first_paint(std::chrono::milliseconds(20), [&] { bounded = true; });
  for (int i = 0; i < 1000 && !bounded; ++i) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(bounded);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no first paint reported; going on"), std::string::npos) << lines[0];
  lines.clear();
  bool after_paint = false;
  after_first_paint(std::chrono::seconds(60), [&] { after_paint = true; });

  EXPECT_EQ(page_painted("{not json"), "null");
  EXPECT_EQ(page_painted(R"({"rows":3})"), "null");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN vantle_desktop_lib: the page's report of its first view does not read"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(tracing());

  const double now = epoch_ms();
  const std::string report = R"({"view":"thread-list","rows":23,"marks":{"a late one":)" + std::to_string(now - 10) +
                             R"(,"an early one":)" + std::to_string(now - 500) + R"(,"not a time":"x"}})";
  EXPECT_FALSE(after_paint);
  EXPECT_EQ(page_painted(report), "null");
  EXPECT_TRUE(after_paint);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find("INFO vantle_desktop_lib: first view painted view=thread-list rows=23 ms="), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("TRACE vantle_desktop::startup: page at_ms="), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("mark=\"an early one\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("mark=\"a late one\""), std::string::npos) << lines[4];
  // The marks are on the process's own clock: the late one is about now.
  const long late = std::atol(lines[4].c_str() + lines[4].find("at_ms=") + 6);
  EXPECT_NEAR(static_cast<double>(late), ms_since_process_start() - 10, 200);
  EXPECT_FALSE(tracing());

  // A second report (a reload) changes nothing.
  EXPECT_EQ(page_painted(R"({"view":"onboarding","rows":0})"), "null");
  EXPECT_EQ(lines.size(), 5u);
  // Once painted, what waits for it runs at once.
  bool at_once = false;
  after_first_paint(std::chrono::seconds(60), [&] { at_once = true; });
  EXPECT_TRUE(at_once);
  base::install_logging_from_env();
}

}  // namespace
}  // namespace vantle::desktop::startup
