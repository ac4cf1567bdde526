/*
 * Exercises three channels between coroutines and threads: a broadcast that queues values for each
 * receiver, a watch that keeps the latest value, and a oneshot that carries a single reply. The
 * tests cover order, lag, closing, cancelling and sending before anyone waits. Most drive a
 * coroutine to its end on a local io_context, and the threaded ones send from a second thread that
 * is joined before the results are compared.
 */
#include <vantle/base/broadcast.hpp>
#include <vantle/base/oneshot.hpp>
#include <vantle/base/watch.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using test::run_coro;
using test::sleep_for;

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  asio::io_context io;
  Broadcast<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // The result of send is the number of receivers, here a and b.
  EXPECT_EQ(tx.send(1), 2u);
  tx.send(2);
  tx.send(3);
  // The closure is a temporary that lives to the end of the full expression, so its captures stay
  // valid while run_coro drives the coroutine.
  run_coro(io, [&]() -> asio::awaitable<void> {
    for (int want : {1, 2, 3}) {
      EXPECT_EQ(*co_await a.recv(), want);
      EXPECT_EQ(*co_await b.recv(), want);
    }
  }());
}

TEST(Broadcast, ValuesSentBeforeSubscribingAreNotSeen) {
  Broadcast<int> tx(8);
  tx.send(1);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv());
  tx.send(2);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Broadcast, LaggedReceiverLearnsHowManyItSkippedAndCarriesOn) {
  asio::io_context io;
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // Ten values go into four slots: 0 to 5 are overwritten and 6 to 9 remain, hence a skip of 6.
  for (int i = 0; i < 10; ++i) tx.send(i);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto first = co_await rx.recv();
    EXPECT_FALSE(first);
    EXPECT_TRUE(first.error().lagged());
    EXPECT_EQ(first.error().skipped, 6u);
    for (int want = 6; want < 10; ++want) EXPECT_EQ(*co_await rx.recv(), want);
    // Falling behind again is reported again, with the new count.
    for (int i = 10; i < 15; ++i) tx.send(i);
    // Five more values, 10 to 14, went into the four slots, so only 10 was lost and reading goes
    // on at 11.
    auto again = co_await rx.recv();
    EXPECT_EQ(again.error().skipped, 1u);
    EXPECT_EQ(*co_await rx.recv(), 11);
  }());
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
  asio::io_context io;
  std::optional<Broadcast<std::string>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto copy = std::optional<Broadcast<std::string>>(*tx);
  tx->send("kept");
  tx.reset();
  EXPECT_FALSE(rx.is_closed());  // a copy still sends
  copy.reset();
  // Both senders are gone by now, yet the queued value comes out before the closure is reported.
  run_coro(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(*co_await rx.recv(), "kept");
    auto end = co_await rx.recv();
    EXPECT_TRUE(end.error().closed());
  }());
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThread) {
  // Sends race with the receiver parking: none may be missed.
  constexpr int kCount = 20000;
  asio::io_context io;
  Broadcast<int> tx(16);
  auto rx = tx.subscribe();
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  std::uint64_t seen = 0, skipped = 0;
  int last = -1;
  bool ordered = true;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // The loop can end on the last value because nothing is sent after it, so it is never
    // overwritten, however far the receiver lags.
    while (last != kCount - 1) {
      auto v = co_await rx.recv();
      if (!v) {
        skipped += v.error().skipped;
        continue;
      }
      ordered = ordered && *v > last;
      last = *v;
      ++seen;
    }
  }());
  sender.join();
  EXPECT_TRUE(ordered);
  // Each value is either received or counted as skipped. A sum below 20000 would mean that one
  // vanished without a report.
  EXPECT_EQ(seen + skipped, static_cast<std::uint64_t>(kCount));
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  asio::io_context io;
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  run_coro(io, [&]() -> asio::awaitable<void> {
    // The operator waits for the first of the two and cancels the other; index 1 is the sleep.
    auto r = co_await (rx.recv() || sleep_for(milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);  // the timer won; recv was cancelled
    tx.send(7);
    // The cancelled receive must leave no stale waiter and must not move the receiver past a
    // value.
    EXPECT_EQ(*co_await rx.recv(), 7);
  }());
}

TEST(Watch, EveryPublishWakesEveryReceiver) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<int> seen_a, seen_b;
  auto follow = [&](WatchReceiver<int>& rx, std::vector<int>& out) -> asio::awaitable<void> {
    while (co_await rx.changed()) out.push_back(rx.borrow());
  };
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, follow(a, seen_a), asio::detached);
    asio::co_spawn(ex, follow(b, seen_b), asio::detached);
    for (int i = 1; i <= 3; ++i) {
      // Gives both followers a turn before each send. A watch keeps only the latest value, so
      // sends without a pause could merge and the lists would be shorter.
      co_await test::yield_a_while();
      tx.send(i);
    }
    co_await test::yield_a_while();
    // Moving the sender into an optional lets the test destroy it at a chosen moment, while the
    // coroutine still runs.
    std::optional<WatchSender<int>> gone(std::move(tx));
    gone.reset();  // closes: both loops end
    // Lets the detached loops see the closure and finish before the lists are compared.
    co_await test::yield_a_while();
  }());
  EXPECT_EQ(seen_a, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen_b, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(a.is_closed());
}

// The unseen value is reported once even though the sender is already gone; only the next wait
// reports the closure.
TEST(Watch, PublishBeforeWaitingCountsAndUnseenValueSurvivesClosure) {
  asio::io_context io;
  std::optional<WatchSender<std::string>> tx(std::in_place, "start");
  auto rx = tx->subscribe();
  tx->send("latest");
  tx.reset();
  run_coro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "latest");
    EXPECT_FALSE(co_await rx.changed());
  }());
}

// A state published before anyone watches (the connection before the send
// runner subscribes) is what a later receiver starts from.
TEST(Watch, PublishWithNoReceiverIsKeptForLaterReceivers) {
  WatchSender<int> tx(0);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(tx.borrow(), 2);
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 2);
  { auto gone = tx.subscribe(); }
  // A receiver that came and went must not disturb the one still subscribed.
  tx.send(3);
  EXPECT_EQ(late.borrow(), 3);
  EXPECT_EQ(tx.subscribe().borrow(), 3);
}

TEST(Oneshot, DeliversAcrossThreadsAndReportsAMissingReply) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(tx.send("reply"));
  });
  // The receiver normally starts to wait before the thread's 10 ms are over, so the reply has to
  // wake it from another thread.
  auto got = run_coro(io, rx.receive());
  t.join();
  EXPECT_EQ(*got, "reply");

  auto [tx2, rx2] = make_oneshot<int>();
  { auto dropped = std::move(tx2); }
  // The sender was dropped without sending, so the wait ends empty instead of hanging.
  EXPECT_FALSE(run_coro(io, rx2.receive()));

  auto [tx3, rx3] = make_oneshot<int>();
  { auto dropped = std::move(rx3); }
  // With the receiver gone, send reports that nobody can take the value.
  EXPECT_FALSE(tx3.send(1));
}

TEST(Oneshot, ValueSentBeforeTheReceiverWaitsIsKept) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(*run_coro(io, rx.receive()), 5);
}

}  // namespace
}  // namespace vantle::base
