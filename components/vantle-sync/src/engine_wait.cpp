// The engine's waits for stopped account tasks, so that the core can purge
// an account's rows only once nothing of that account is still writing.
#include <vantle/sync/engine.hpp>

#include <map>
#include <vector>

#include <vantle/base/log.hpp>
#include <vantle/base/stop.hpp>

#include "log.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

base::Stopping stopping(const std::string& account, const base::Task<void>& task) {
  return {task, [account] {
            engine_log.warn("account task did not stop in time; aborting it", {{"account", account}});
          }};
}

}  // namespace

asio::awaitable<SyncEngine::AccountStop> SyncEngine::remove_account_and_wait(std::string account_id,
                                                                             milliseconds grace) {
  std::vector<base::Stopping> tasks;
  {
    base::MutexLock lock(task_mutex_);
    if (auto it = account_tasks_.find(account_id); it != account_tasks_.end()) {
      stopping_tasks_.emplace(account_id, std::move(it->second));
      account_tasks_.erase(it);
    }
    auto [first, last] = stopping_tasks_.equal_range(account_id);
    for (auto it = first; it != last; ++it) tasks.push_back(stopping(account_id, it->second));
  }
  remove_account(account_id);
  if (tasks.empty()) co_return AccountStop::NoTask;
  // Grace first, then an abort and as long again, on the engine's clock.
  const bool ended = co_await base::stop_all_within(*runtime_.clock, std::move(tasks), grace, grace);
  {
    base::MutexLock lock(task_mutex_);
    std::erase_if(stopping_tasks_,
                  [&](const auto& entry) { return entry.first == account_id && entry.second.finished(); });
  }
  co_return ended ? AccountStop::Ended : AccountStop::StillRunning;
}

asio::awaitable<bool> SyncEngine::wait_stopped(milliseconds grace) {
  std::vector<base::Stopping> tasks;
  {
    base::MutexLock lock(task_mutex_);
    for (const auto& [account, task] : account_tasks_) tasks.push_back(stopping(account, task));
    for (const auto& [account, task] : stopping_tasks_) tasks.push_back(stopping(account, task));
  }
  // All at once: every account has had its stop since shutdown(), and each
  // gets the grace from now, so N accounts take no longer than one.
  co_return co_await base::stop_all_within(*runtime_.clock, std::move(tasks), grace, grace);
}

}  // namespace vantle::sync
