// The engine's waits for stopped account tasks, so that the core can purge
// an account's rows only once nothing of that account is still writing.
#include <vantle/sync/engine.hpp>

#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/base/stop.hpp>

#include "log.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

// Grace first, then an abort and as long again, on the engine's clock.
asio::awaitable<bool> stop_within(Clock& clock, const std::string& account, const base::Task<void>& task,
                                  milliseconds grace) {
  co_return co_await base::stop_within(clock, task, grace, grace, [&account] {
    engine_log.warn("account task did not stop in time; aborting it", {{"account", account}});
  });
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
  co_return co_await stop_within(*runtime_.clock, account_id, task, grace);
}

asio::awaitable<bool> SyncEngine::wait_stopped(milliseconds grace) {
  std::vector<base::Stopping> tasks;
  {
    std::lock_guard lock(task_mutex_);
    for (const auto& [account, task] : account_tasks_)
      tasks.push_back({task, [account] {
                         engine_log.warn("account task did not stop in time; aborting it", {{"account", account}});
                       }});
  }
  // All at once: every account has had its stop since shutdown(), and each
  // gets the grace from now, so N accounts take no longer than one.
  co_return co_await base::stop_all_within(*runtime_.clock, std::move(tasks), grace, grace);
}

}  // namespace vantle::sync
