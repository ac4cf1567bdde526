// One running application per profile.
#include "single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <vantle/test/files.hpp>

namespace vantle::desktop {
namespace {

namespace fs = std::filesystem;

using vantle::test::TempDir;

// Runs `second` on a thread while the main context serves the first
// instance, as two processes would.
template <class F>
auto while_serving(F second) {
  // The worker stores `result` before it sets `done`, and this thread reads `result` only after
  // the join, so a plain variable is enough. The return type of `second` must allow `{}`, because
  // `result` exists before the thread starts.
  std::atomic<bool> done{false};
  decltype(second()) result{};
  std::thread t([&] {
    result = second();
    done = true;
    // The loop below may be asleep inside g_main_context_iteration, where a change of `done` goes
    // unnoticed; the wakeup makes that call return so the condition is read again.
    g_main_context_wakeup(nullptr);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  t.join();
  return result;
}

TEST(InstanceLock, ASecondStartBringsTheFirstWindowForward) {
  TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, InstanceLock::Outcome::acquired);
  int activations = 0;
  first->second->listen([&] { ++activations; });

  auto outcome = while_serving([&] {
    auto second = InstanceLock::acquire(dir.path());
    // A failed second start is mapped to `acquired`, which differs from the expected `forwarded`,
    // so an error fails the comparison below.
    return second ? second->first : InstanceLock::Outcome::acquired;
  });
  EXPECT_EQ(outcome, InstanceLock::Outcome::forwarded);
  EXPECT_EQ(activations, 1);

  // Once the first has gone, the profile is free again.
  first->second.reset();
  auto third = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, InstanceLock::Outcome::acquired);
}

TEST(InstanceLock, AFirstThatCannotBeReachedIsStillReportedAsRunning) {
  TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first);
  // No listener: the lock alone says the profile is in use.
  auto second = InstanceLock::acquire(dir.path());
  // A profile in use is a successful result with its own outcome and a null lock, not an error, so
  // the outcome has to be looked at before the pointer is used.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, InstanceLock::Outcome::running_elsewhere);
  EXPECT_EQ(second->second, nullptr);
}

TEST(InstanceLock, AStaleSocketFromACrashDoesNotBlockTheNextStart) {
  TempDir dir;
  { std::ofstream(dir.path() / "vantle.sock") << "left over"; }
  // No process holds the lock, so this start must count as the first. The forwarded second start
  // below then shows that listening works although a plain file stood at the socket's path.
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, InstanceLock::Outcome::acquired);
  int activations = 0;
  first->second->listen([&] { ++activations; });
  auto outcome = while_serving([&] {
    auto second = InstanceLock::acquire(dir.path());
    return second ? second->first : InstanceLock::Outcome::acquired;
  });
  EXPECT_EQ(outcome, InstanceLock::Outcome::forwarded);
  EXPECT_EQ(activations, 1);
}

TEST(InstanceLock, AMissingProfileIsAnError) {
  auto r = InstanceLock::acquire("/nonexistent/vantle-profile");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("vantle.lock"), std::string::npos);
}

}  // namespace
}  // namespace vantle::desktop
