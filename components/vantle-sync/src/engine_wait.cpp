// The engine's waits for stopped account tasks, so that the core can purge
// an account's rows only once nothing of that account is still writing.
#include <vantle/sync/engine.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vantle/base/log.hpp>

#include "log.hpp"
#include "wait_any.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

// Whether the task ended within `limit`.
asio::awaitable<bool> ended_within(const base::Task<void>& task, milliseconds limit) {
  if (task.finished()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto end = [](base::Task<void> t) -> asio::awaitable<void> { co_await t.join(); };
  auto expire = [](asio::steady_timer& t) -> asio::awaitable<void> {
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  };
  co_await detail::wait_any(end(task), expire(timer));
  co_return task.finished();
}

// Grace first, then an abort and as long again.
asio::awaitable<bool> stop_within(const std::string& account, const base::Task<void>& task, milliseconds grace) {
  const bool ended = co_await ended_within(task, grace);
  if (ended) co_return true;
  engine_log.warn("account task did not stop in time; aborting it", {{"account", account}});
  task.abort();
  co_return co_await ended_within(task, grace);
}

}  // namespace

asio::awaitable<bool> SyncEngine::remove_account_and_wait(std::string account_id, milliseconds grace) {
  base::Task<void> task;
  {
    std::lock_guard lock(task_mutex_);
    if (auto it = account_tasks_.find(account_id); it != account_tasks_.end()) {
      task = it->second;
      account_tasks_.erase(it);
    }
  }
  if (!remove_account(account_id) || !task) co_return false;
  co_return co_await stop_within(account_id, task, grace);
}

asio::awaitable<bool> SyncEngine::wait_stopped(milliseconds grace) {
  std::map<std::string, base::Task<void>, std::less<>> tasks;
  {
    std::lock_guard lock(task_mutex_);
    tasks = account_tasks_;
  }
  bool all = true;
  for (const auto& [account, task] : tasks) {
    const bool ended = co_await stop_within(account, task, grace);
    all = all && ended;
  }
  co_return all;
}

}  // namespace vantle::sync
