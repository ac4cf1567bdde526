/*
 * Tests spawned tasks: how they end, what join() reports and how abort() stops them. A task is
 * spawned on an executor, left to run by yielding or by running its context, then aborted or
 * joined. The join yields the returned value or an error that tells a failure from a cancellation.
 * Abort is tried before the start, during a wait in each of several primitives, and after the end,
 * and the last test does it by dropping the owner.
 */
#include <vantle/base/broadcast.hpp>
#include <vantle/base/oneshot.hpp>
#include <vantle/base/semaphore.hpp>
#include <vantle/base/task.hpp>
#include <vantle/base/watch.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::base {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test::run_coro;
using test::sleep_for;
using test::yield_a_while;

TEST(Task, JoinYieldsTheResultOrTheEscapedError) {
  asio::io_context io;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ok = spawn(ex, []() -> asio::awaitable<int> { co_return 42; }());
    auto bad = spawn(ex, []() -> asio::awaitable<void> {
      co_await sleep_for(milliseconds(1));
      throw std::runtime_error("boom");
    }());
    EXPECT_EQ(*co_await ok.join(), 42);
    auto err = co_await bad.join();
    EXPECT_FALSE(err);
    // The assertion above does not stop the test, and error() may be read only when there is no
    // value. The ASSERT macros cannot help, as they use a plain return, which a coroutine does not
    // allow.
    if (err) co_return;
    EXPECT_EQ(err.error().kind, TaskError::Kind::failed);
    EXPECT_EQ(err.error().message, "boom");
    EXPECT_TRUE(bad.finished());
  }());
}

// The task blocks in one primitive; abort must end it at that wait and leave
// nothing behind in the primitive.
struct BlockedCase {
  const char* name;
  // Makes a new coroutine when called; its closure must outlive that coroutine, which reads its
  // captures.
  std::function<asio::awaitable<void>()> block;
  // Looks at the primitive after the abort; null when the case has nothing more to check.
  std::function<void()> check_after;
};

TEST(Task, AbortEndsATaskBlockedInEachPrimitive) {
  Broadcast<int> broadcast(4);
  auto broadcast_rx = std::make_shared<BroadcastReceiver<int>>(broadcast.subscribe());
  WatchSender<int> watch(0);
  auto watch_rx = std::make_shared<WatchReceiver<int>>(watch.subscribe());
  // With no permits at all, acquire() can only wait. In the same way nothing is sent on the other
  // channels, and their senders stay alive, so each receiver keeps waiting.
  AsyncSemaphore sem(0);
  auto oneshot = std::make_shared<std::pair<OneshotSender<int>, OneshotReceiver<int>>>(make_oneshot<int>());
  // A task on a context of its own that does not run: it ends only when the
  // test lets it.
  asio::io_context side;
  Task<void> endless = spawn(side.get_executor(), sleep_for(std::chrono::hours(1)));

  // The closures live in this array for the whole test, so the coroutines made from them can use
  // their captures.
  const BlockedCase cases[] = {
      {"timer", [] { return sleep_for(std::chrono::hours(1)); }, nullptr},
      {"broadcast recv", [&]() -> asio::awaitable<void> { co_await broadcast_rx->recv(); }, nullptr},
      {"watch changed", [&]() -> asio::awaitable<void> { co_await watch_rx->changed(); }, nullptr},
      {"semaphore acquire", [&]() -> asio::awaitable<void> { co_await sem.acquire(); },
       [&] { EXPECT_EQ(sem.waiting(), 0u); }},
      {"oneshot receive", [&]() -> asio::awaitable<void> { co_await oneshot->second.receive(); }, nullptr},
      {"join of another task", [&]() -> asio::awaitable<void> { co_await endless.join(); },
       [&] { EXPECT_FALSE(endless.finished()); }},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      bool reached_end = false;
      auto body = [](const BlockedCase& c, bool& reached_end) -> asio::awaitable<void> {
        co_await c.block();
        reached_end = true;
      };
      auto task = spawn(ex, body(c, reached_end));
      // Gives the task time to reach its wait; without this the abort would test a task that had
      // not started.
      co_await yield_a_while();
      EXPECT_FALSE(task.finished());
      task.abort();
      auto r = co_await task.join();
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_TRUE(r.error().cancelled());
      EXPECT_FALSE(reached_end);
      // For the semaphore no waiter may remain, and for the join the task waited for must still be
      // unfinished: aborting the one who waits does not abort the other.
      if (c.check_after) c.check_after();
    }());
  }
  // The abort takes effect once the context runs. Without it, run() would stay here for the hour
  // of the timer.
  endless.abort();
  side.run();
  EXPECT_TRUE(endless.finished());
}

TEST(Task, AbortBeforeTheStartRightAfterSpawnAndAfterTheEnd) {
  auto body = [](bool& ran) -> asio::awaitable<void> {
    co_await sleep_for(milliseconds(20));
    ran = true;
  };

  // Spawned on a context that has not run yet: the body never starts.
  asio::io_context idle;
  bool ran_idle = false;
  auto never = spawn(idle.get_executor(), body(ran_idle));
  // The context is not running yet, so the task cannot finish here; idle.run() completes it
  // without entering the body.
  never.abort();
  idle.run();
  EXPECT_TRUE(never.finished());
  EXPECT_FALSE(ran_idle);

  asio::io_context io;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool ran = false;
    auto early = spawn(ex, body(ran));
    early.abort();
    auto r = co_await early.join();
    EXPECT_FALSE(r);
    EXPECT_FALSE(ran);

    auto done = spawn(ex, []() -> asio::awaitable<int> { co_return 7; }());
    // Lets the task end first. The abort after it then has no effect, and the join still yields 7,
    // not a cancellation.
    co_await yield_a_while();
    done.abort();
    EXPECT_EQ(*co_await done.join(), 7);
  }());
}

TEST(Task, ScopedTaskAbortsWhenDropped) {
  asio::thread_pool pool(2);
  // Shared with the coroutine, so the flag stays valid however long the task lives on the pool's
  // threads.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Task<void> copy;
  {
    auto body = [](std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
      *finished = true;
    };
    ScopedTask<void> owned(spawn(pool.get_executor(), body(finished)));
    // A second handle to the same task, used to ask about it later. It does not keep the task
    // running: the end of owned aborts it all the same.
    copy = owned.get();
  }
  pool.join();  // returns only because the task ended
  EXPECT_TRUE(copy.finished());
  EXPECT_FALSE(*finished);
}

}  // namespace
}  // namespace vantle::base
