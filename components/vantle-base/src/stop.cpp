// Grace, then abort.
#include <vantle/base/stop.hpp>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vantle/base/race.hpp>

namespace vantle::base {

namespace asio = boost::asio;

asio::awaitable<bool> ended_within(Clock& clock, const Task<void>& task, Clock::duration limit) {
  if (task.finished()) co_return true;
  if (limit == Clock::duration::max()) {
    co_await task.join();
    co_return true;
  }
  auto end = [](Task<void> t) -> asio::awaitable<void> { co_await t.join(); };
  // The loser of the two is cancelled: a join that is cancelled leaves the
  // task and its result alone.
  co_await race(end(task), clock.sleep_until(clock.after(limit)));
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

asio::awaitable<bool> stop_all_within(Clock& clock, std::vector<Stopping> tasks, Clock::duration grace,
                                      Clock::duration after_abort) {
  if (tasks.empty()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<bool>>(), asio::deferred));
  std::vector<Op> stops;
  stops.reserve(tasks.size());
  for (auto& t : tasks)
    stops.push_back(
        asio::co_spawn(ex, stop_within(clock, t.task, grace, after_abort, std::move(t.overdue)), asio::deferred));
  auto [order, errors, ended] = co_await asio::experimental::make_parallel_group(std::move(stops))
                                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // Only a cancelled caller makes a stop throw; each stop has ended by now.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  bool all = true;
  for (const bool e : ended) all = all && e;
  co_return all;
}

}  // namespace vantle::base
