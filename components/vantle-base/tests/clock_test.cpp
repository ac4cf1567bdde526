// The manual clock's sleeps, and grace-then-abort on it: both run here in
// no real time, the clock moved by the test.
#include <vantle/base/clock.hpp>
#include <vantle/base/race.hpp>
#include <vantle/base/stop.hpp>
#include <vantle/base/task.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_coro;
using test::yield_a_while;

// Only advance moves this clock, so each step can stop exactly before, on or after a deadline.
TEST(ManualClock, SleepersWakeWhenTheClockReachesTheirDeadline) {
  asio::io_context io;
  ManualClock clock(1'700'000'000);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = clock.now();
    std::vector<int> woke;
    // Each sleeper notes its number on waking, so the list shows who woke and in what order. It
    // refers to locals of this coroutine, which is why the tasks are all joined before the end.
    auto sleeper = [&](int n, Clock::time_point at) -> asio::awaitable<void> {
      co_await clock.sleep_until(at);
      woke.push_back(n);
    };
    auto in_ten = spawn(ex, sleeper(10, t0 + 10s));
    auto in_five = spawn(ex, sleeper(5, t0 + 5s));
    auto never = spawn(ex, sleeper(0, Clock::time_point::max()));
    auto past = spawn(ex, sleeper(-1, t0 - 1s));
    co_await yield_a_while();
    EXPECT_EQ(woke, std::vector<int>{-1}) << "a deadline already passed does not wait";
    EXPECT_EQ(clock.sleeps_ahead(), 2u) << "the sleep that never ends is not counted";

    // One nanosecond short of five seconds wakes nobody; the nanosecond after it lands exactly on
    // the deadline, which counts as reached.
    clock.advance(5s - 1ns);
    co_await yield_a_while();
    EXPECT_EQ(woke, std::vector<int>{-1});
    EXPECT_EQ(clock.sleeps_ahead(), 2u);
    clock.advance(1ns);
    // Before the woken sleep has run, its deadline is no longer ahead.
    EXPECT_EQ(clock.sleeps_ahead(), 1u);
    co_await yield_a_while();
    EXPECT_EQ(woke, (std::vector<int>{-1, 5}));
    clock.advance(1h);
    co_await yield_a_while();
    EXPECT_EQ(woke, (std::vector<int>{-1, 5, 10}));
    // The clock has moved 5 seconds and then an hour, 3605 seconds in all.
    EXPECT_EQ(clock.unix_now(), 1'700'000'000 + 3605);
    // The endless sleep is still waiting, even after a jump past the other deadlines.
    EXPECT_FALSE(never.finished());

    // An aborted sleep ends with operation_aborted and is no longer counted.
    auto aborted = spawn(ex, sleeper(1, clock.now() + 1s));
    co_await yield_a_while();
    EXPECT_EQ(clock.sleeps_ahead(), 1u);
    aborted.abort();
    never.abort();
    // Joining an aborted task does not throw here: the cancellation comes back as the error of the
    // outcome.
    auto outcome = co_await aborted.join();
    EXPECT_TRUE(!outcome && outcome.error().cancelled());
    (void)co_await never.join();
    EXPECT_EQ(clock.sleeps_ahead(), 0u);
    (void)co_await in_ten.join();
    (void)co_await in_five.join();
    (void)co_await past.join();
  }());
}

TEST(Clock, AfterSaturatesAtForEver) {
  ManualClock clock;
  EXPECT_EQ(clock.after(2s), clock.now() + 2s);
  // Adding the largest duration to the current time would overflow, so the result is pinned to the
  // largest time point, which means no deadline.
  EXPECT_EQ(clock.after(Clock::duration::max()), Clock::time_point::max());
  const auto now = system_clock()->now();
  // The real clock moves on between the two readings, so only a lower bound can be checked.
  EXPECT_GE(system_clock()->after(1s), now + 1s);
}

// A task that ends once asked (`asked`), or ignores the ask; when
// `holds_on`, it also sits out one abort, waiting on the clock for a minute.
asio::awaitable<void> worker(ManualClock& clock, WatchReceiver<bool> asked, bool listens, bool holds_on) {
  try {
    if (listens) {
      (void)co_await asked.changed();
      co_return;
    }
    co_await clock.sleep_until(Clock::time_point::max());
  } catch (const boost::system::system_error&) {
    // An abort makes the endless sleep throw. Without holds_on the exception is passed on and the
    // task ends as cancelled.
    if (!holds_on) throw;
  }
  // Deaf to the abort from here on, as a step stuck outside any wait is.
  co_await asio::this_coro::reset_cancellation_state();
  // This wait is possible only because the cancellation state was reset; in a cancelled coroutine
  // the next wait would throw at once.
  co_await clock.sleep_until(clock.now() + 1min);
}

// Runs one worker per case against stop_within with a grace of 10 seconds. The clock is moved in
// steps, and after each one the test checks whether the stop has returned, which pins the moment
// it ends to the nanosecond.
TEST(StopWithin, GraceThenAbortThenTheBound) {
  struct Case {
    const char* name;
    bool listens;   // ends by itself once asked
    bool holds_on;  // sits out the abort for a minute
    Clock::duration after_abort;
    // Moves of the clock after the ask, and whether each ends the stop.
    std::vector<std::pair<Clock::duration, bool>> steps;
    // Whether the overdue callback is expected to run, which happens once the grace has passed and
    // before the abort.
    bool overdue;
    // The expected result of stop_within, and equally whether the worker has finished by then.
    bool ended;
  };
  // A worker that holds on is aborted at 10 s and would end at 70 s. With a bound of 10 s the stop
  // gives up at 20 s and returns false; with 2 minutes the bound would be 130 s, so it returns
  // true at 70 s. Without a bound it waits through 10 + 59 s and returns at 70 s as well.
  const Case cases[] = {
      {"ends within its grace", true, false, 10s, {{0s, true}}, false, true},
      {"aborted once the grace has passed", false, false, 10s, {{10s - 1ns, false}, {1ns, true}}, true, true},
      {"holds on past the bound after the abort",
       false,
       true,
       10s,
       {{10s, false}, {10s - 1ns, false}, {1ns, true}},
       true,
       false},
      {"holds on for less than the bound", false, true, 2min, {{10s, false}, {1min, true}}, true, true},
      {"no bound after the abort",
       false,
       true,
       Clock::duration::max(),
       {{10s, false}, {59s, false}, {1s, true}},
       true,
       true},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      WatchSender<bool> ask(false);
      auto task = spawn(ex, worker(clock, ask.subscribe(), c.listens, c.holds_on));
      co_await yield_a_while();
      int overdue = 0;
      ask.send(true);
      // The callback counts its calls, so being called twice would fail the case too.
      auto stop = spawn(ex, stop_within(clock, task, 10s, c.after_abort, [&] { ++overdue; }));
      for (const auto& [by, ends] : c.steps) {
        clock.advance(by);
        co_await yield_a_while();
        EXPECT_EQ(stop.finished(), ends);
      }
      EXPECT_EQ(overdue, c.overdue ? 1 : 0);
      auto ended = co_await stop.join();
      EXPECT_EQ(ended && *ended, c.ended);
      EXPECT_EQ(task.finished(), c.ended);
      // The worker refers to this round's clock, so it has to end before the clock is destroyed.
      if (!task.finished()) {
        // Left running by the stop: this test's own end for it.
        clock.advance(1h);
        (void)co_await task.join();
      }
    }());
  }
}

// Here the one who waits is aborted, not the task. The waiter ends as cancelled, while the task it
// was joining must go on running.
TEST(StopWithin, ACancelledWaitCancelsTheCallerNotTheTask) {
  asio::io_context io;
  ManualClock clock;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A sleep without end is a task that can finish only by its own abort.
    auto task = spawn(ex, clock.sleep_until(Clock::time_point::max()));
    auto waiter = spawn(ex, ended_within(clock, task, 1h));
    co_await yield_a_while();
    waiter.abort();
    auto r = co_await waiter.join();
    EXPECT_TRUE(!r && r.error().cancelled());
    EXPECT_FALSE(task.finished());
    task.abort();
    (void)co_await task.join();
  }());
}

// Stops four workers at once and checks that their grace periods run side by side: one after the
// other, three deaf tasks would need 30 seconds and not 10.
TEST(StopAllWithin, EveryTaskHasTheSameGraceFromTheSameMoment) {
  asio::io_context io;
  ManualClock clock;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    WatchSender<bool> ask(false);
    // One that listens, two deaf ones and one that also sits out the abort.
    const bool listens[] = {true, false, false, false};
    // Only the last worker sits out its abort, so it alone is left running when the bound has
    // passed.
    const bool holds_on[] = {false, false, false, true};
    std::vector<Task<void>> tasks;
    int overdue = 0;
    std::vector<Stopping> stopping;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn(ex, worker(clock, ask.subscribe(), listens[i], holds_on[i])));
      stopping.push_back({tasks.back(), [&] { ++overdue; }});
    }
    co_await yield_a_while();
    ask.send(true);
    auto stop = spawn(ex, stop_all_within(clock, std::move(stopping), 10s, 10s));
    co_await yield_a_while();
    // The listening worker ended on the request alone; the clock has not moved yet.
    EXPECT_TRUE(tasks[0].finished());
    clock.advance(10s - 1ns);
    co_await yield_a_while();
    EXPECT_EQ(overdue, 0);
    // One grace for all: the three overdue ones are aborted together.
    clock.advance(1ns);
    co_await yield_a_while();
    // The callback ran for the three deaf workers and not for the one that listened.
    EXPECT_EQ(overdue, 3);
    EXPECT_TRUE(tasks[1].finished() && tasks[2].finished());
    EXPECT_FALSE(stop.finished()) << "the one holding on has its bound still ahead";
    // This reaches the bound of 10 s after the abort, while the last worker still has 50 of its 60
    // seconds to go.
    clock.advance(10s);
    auto all = co_await stop.join();
    EXPECT_TRUE(all && !*all) << "one task did not end";
    EXPECT_FALSE(tasks[3].finished());
    // An hour is well past the worker's minute, so it can end and be joined before the clock goes
    // away.
    clock.advance(1h);
    (void)co_await tasks[3].join();

    // Nothing to stop is done at once.
    auto none = co_await stop_all_within(clock, {}, 10s, 10s);
    EXPECT_TRUE(none);
  }());
}

TEST(Race, TheFirstToEndWinsAndTheOthersAreCancelled) {
  asio::io_context io;
  ManualClock clock;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> ended;
    auto after = [&](Clock::duration d, std::string name) -> asio::awaitable<std::string> {
      // A loser sees its cancellation as an exception from the sleep. It is noted and thrown on,
      // so the coroutine still ends as cancelled.
      try {
        co_await clock.sleep_until(clock.now() + d);
      } catch (const boost::system::system_error&) {
        ended.push_back(name + " cancelled");
        throw;
      }
      co_return name;
    };
    // The shortest sleep stands in the middle, so winning by position and winning by time cannot
    // be confused.
    auto with_value = spawn(ex, race(after(2s, "two"), after(1s, "one"), after(3s, "three")));
    co_await yield_a_while();
    EXPECT_EQ(clock.sleeps_ahead(), 3u);
    clock.advance(1s);
    auto won = co_await with_value.join();
    EXPECT_EQ(won.value_or("none"), "one");
    // The order in which the losers are cancelled is not part of the check, so the names are
    // sorted first.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"three cancelled", "two cancelled"}));
    EXPECT_EQ(clock.sleeps_ahead(), 0u) << "no loser is left waiting";

    auto nap = [&](Clock::duration d) { return clock.sleep_until(clock.now() + d); };
    // Coroutines without a value make the race give the winner's index. Half the largest duration
    // is used because the whole of it, added to the current time, would overflow.
    auto index = spawn(ex, race(nap(5s), nap(Clock::duration::max() / 2)));
    co_await yield_a_while();
    clock.advance(5s);
    auto first = co_await index.join();
    // The fallback 9 is no valid index of a race of two, so a failed race cannot pass for a win.
    EXPECT_EQ(first.value_or(9), 0u);

    // What the first one throws is the race's.
    auto fails = []() -> asio::awaitable<void> {
      throw std::runtime_error("broken");
      // Never reached, but it makes the lambda a coroutine: without it the exception would leave
      // the call itself and not the awaited result.
      co_return;
    };
    // The clock is not moved here, so only the failing coroutine can end the race, and the sleep
    // beside it has to be cancelled for the join to return.
    auto thrown = spawn(ex, race(nap(1s), fails()));
    auto outcome = co_await thrown.join();
    EXPECT_TRUE(!outcome && outcome.error().message == "broken");
  }());
}

}  // namespace
}  // namespace vantle::base
