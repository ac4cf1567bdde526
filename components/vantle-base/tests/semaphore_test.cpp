/*
 * Tests a semaphore whose acquire() is awaited and yields a permit that gives itself back when it
 * goes out of scope. Most tests run on one io_context, where yielding lets spawned coroutines
 * reach their wait before the next step; that makes the order of the queue predictable. One test
 * uses a thread pool instead, to count holders under real concurrency. Together they cover arrival
 * order, the limit, the return of permits, cancelled waiters and closing.
 */
#include <vantle/base/semaphore.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using test::run_coro;
using test::sleep_for;
using test::yield_a_while;

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Takes the one permit first, so that all five waiters have to queue.
    auto held = co_await sem.acquire();
    // Has no captures and takes what it needs as parameters, because parameters are kept in the
    // coroutine's frame while captures stay in the closure.
    auto waiter = [](AsyncSemaphore& sem, std::vector<int>& order, int i) -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      order.push_back(i);
      co_await sleep_for(milliseconds(1));
    };
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, waiter(sem, order, i), asio::detached);
      // Lets waiter i join the queue before the next is spawned; otherwise the expected order
      // would rest on scheduling.
      co_await yield_a_while(2);
    }
    EXPECT_EQ(sem.waiting(), 5u);
    // Starts the chain: each waiter records its number, holds the permit for a millisecond and
    // passes it on by ending.
    held->release();
    while (order.size() < 5) co_await sleep_for(milliseconds(1));
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, AtMostPInFlightOnAThreadPool) {
  constexpr int kPermits = 4;
  asio::thread_pool pool(4);
  AsyncSemaphore sem(kPermits);
  std::atomic<int> in_flight{0}, peak{0}, done{0};
  // Named, so that the closure outlives the coroutines that use its captures.
  auto worker = [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    int now = ++in_flight;
    int seen = peak.load();
    // Raises peak to now unless it is already higher. With now 3 and seen 2, another thread may
    // store 4 first; the exchange then fails, loads 4 into seen, and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(milliseconds(5));
    // Counted down before p is destroyed, so in_flight never includes a worker that has already
    // given its permit back.
    --in_flight;
    ++done;
  };
  // Twelve workers compete for four permits, so most have to wait.
  for (int i = 0; i < 3 * kPermits; ++i) asio::co_spawn(pool, worker(), asio::detached);
  pool.join();
  EXPECT_EQ(done.load(), 3 * kPermits);
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_EQ(sem.available(), static_cast<std::size_t>(kPermits));
}

TEST(AsyncSemaphore, PermitsReturnOnEveryExitPath) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  run_coro(io, [&]() -> asio::awaitable<void> {
    // Normal scope end.
    {
      auto p = co_await sem.acquire(2);
      EXPECT_EQ(sem.available(), 0u);
    }
    EXPECT_EQ(sem.available(), 2u);
    // An exception while holding permits.
    try {
      auto p = co_await sem.acquire();
      // Unwinding destroys p, which is the only thing here that returns the permit.
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sem.available(), 2u);
    // A waiter cancelled by a time-out takes nothing and holds up nobody.
    auto held = co_await sem.acquire(2);
    // The operator cancels the side that loses. Both permits are held, so the timer wins, and
    // index 1 stands for it.
    auto r = co_await (sem.acquire() || sleep_for(milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
    held->release();
    // A cancelled waiter left in the queue would have taken one of the two permits released here.
    EXPECT_EQ(sem.available(), 2u);
  }());
}

TEST(AsyncSemaphore, LargeRequestHoldsBackLaterSmallOnesUntilItIsCancelled) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Leaves one permit free, too few for the request for two but enough for the small one behind
    // it.
    auto one = co_await sem.acquire();
    bool small_got = false;
    auto small = [](AsyncSemaphore& sem, bool& got) -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      got = true;
    };
    // Wants both permits: queued because one is held.
    auto big = co_await (sem.acquire(2) || [&]() -> asio::awaitable<void> {
      // Behind it, a request for one permit waits although one is free.
      asio::co_spawn(ex, small(sem, small_got), asio::detached);
      co_await yield_a_while();
      // Letting the small request pass would allow a stream of such requests to starve the large
      // one.
      EXPECT_FALSE(small_got);
      co_await sleep_for(milliseconds(1));
    }());
    EXPECT_EQ(big.index(), 1u);  // the big request was cancelled...
    co_await yield_a_while();
    // Nothing has been released in between, as one is still held, so removing the cancelled
    // request must itself wake those behind it.
    EXPECT_TRUE(small_got);  // ...and the small one behind it was served
  }());
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquiresButKeepsHeldPermits) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    bool waiter_closed = false;
    auto waiter = [](AsyncSemaphore& sem, bool& closed) -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      // An acquire that fails because of the close yields an empty result instead of throwing.
      closed = !p;
    };
    asio::co_spawn(ex, waiter(sem, waiter_closed), asio::detached);
    co_await yield_a_while();
    sem.close();
    co_await yield_a_while();
    EXPECT_TRUE(waiter_closed);
    EXPECT_FALSE(co_await sem.acquire());
    EXPECT_FALSE(sem.try_acquire());
    // Closing does not revoke a permit already given out, and its release is still counted.
    EXPECT_TRUE(*held);
    held->release();
    EXPECT_EQ(sem.available(), 1u);
  }());
}

}  // namespace
}  // namespace vantle::base
