// Raising the soft limit on open files, on this process's own limits.
#include <vantle/platform/file_limit.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace vantle::platform {
namespace {

TEST(FileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->soft, static_cast<std::uint64_t>(before.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<std::uint64_t>(before.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);

  // At the hard limit already: nothing to do, the same answer.
  auto again = raise_open_file_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *raised);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace vantle::platform
