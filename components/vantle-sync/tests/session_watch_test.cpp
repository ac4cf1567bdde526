// The session watch on the manual clock.
#include <vantle/sync/session_watch.hpp>

#include <gtest/gtest.h>

namespace vantle::sync {
namespace {

using namespace std::chrono_literals;

class SessionWatchTest : public ::testing::Test {
 protected:
  // The order of these members matters: the receiver and the watch are both built from events, and
  // the watch also takes the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  base::Broadcast<SyncEvent> events;
  base::BroadcastReceiver<SyncEvent> rx = events.subscribe();
  SessionWatch watch{"s0", events, 30s, clock};

  // Empties the receiver, so a count covers what arrived since the previous call; a second call
  // with no new event in between gives 0.
  std::size_t signals() {
    std::size_t n = 0;
    while (auto e = rx.try_recv()) n += e->as<SyncEvent::SessionChanged>() != nullptr;
    return n;
  }
};

TEST_F(SessionWatchTest, ANewStateSignalsOncePerIntervalUntilTheCoreCatchesUp) {
  watch.observe("s1");
  clock->advance(5s);
  watch.observe("s1");
  EXPECT_EQ(signals(), 1u);
  // A server that stays ahead asks again once the interval has passed.
  clock->advance(24999ms);
  // 5 s and 24.999 s make 29.999 s since the signal, just short of the 30 s interval; the next
  // step reaches exactly 30 s, which is enough.
  watch.observe("s1");
  EXPECT_EQ(signals(), 0u);
  clock->advance(1ms);
  watch.observe("s1");
  EXPECT_EQ(signals(), 1u);

  watch.set_state("s1");
  watch.observe("s1");
  clock->advance(31s);
  watch.observe("s1");
  EXPECT_EQ(signals(), 0u);
}

TEST_F(SessionWatchTest, SettingAStateLetsTheNextDifferenceSignalAtOnce) {
  watch.observe("s1");
  EXPECT_EQ(signals(), 1u);
  clock->advance(1s);
  // This is the state the watch began with, yet setting it ends the wait: s1 signals again after 1
  // s.
  watch.set_state("s0");  // the core read an older session
  watch.observe("s1");
  EXPECT_EQ(signals(), 1u);
}

TEST_F(SessionWatchTest, NoStateNeverSignalsButADirectSignalIsThrottledToo) {
  watch.observe(std::nullopt);
  watch.observe("s0");
  EXPECT_EQ(signals(), 0u);
  watch.signal();
  watch.signal();
  EXPECT_EQ(signals(), 1u);
  watch.observe("s9");
  EXPECT_EQ(signals(), 0u);
}

}  // namespace
}  // namespace vantle::sync
