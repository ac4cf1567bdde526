// Grace, then abort.
#include <vantle/base/stop.hpp>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::base {

namespace asio = boost::asio;

asio::awaitable<bool> ended_within(Clock& clock, const Task<void>& task, Clock::duration limit) {
  if (task.finished()) co_return true;
  if (limit == Clock::duration::max()) {
    co_await task.join();
    co_return true;
  }
  auto ex = co_await asio::this_coro::executor;
  auto end = [](Task<void> t) -> asio::awaitable<void> { co_await t.join(); };
  // The loser of the two is cancelled: a join that is cancelled leaves the
  // task and its result alone.
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, end(task), asio::deferred),
                             asio::co_spawn(ex, clock.sleep_until(clock.after(limit)), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Only a cancelled caller makes the first one to end throw.
  if (auto e = order[0] == 0 ? e0 : e1) std::rethrow_exception(e);
  co_return task.finished();
}

asio::awaitable<bool> stop_within(Clock& clock, const Task<void>& task, Clock::duration grace,
                                  Clock::duration after_abort, std::function<void()> overdue) {
  // Named, not awaited in the condition: GCC 12 loses the awaited frame's
  // arguments there.
  const bool ended = co_await ended_within(clock, task, grace);
  if (ended) co_return true;
  if (overdue) overdue();
  task.abort();
  co_return co_await ended_within(clock, task, after_abort);
}

}  // namespace vantle::base
