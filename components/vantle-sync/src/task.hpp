// The account task: one per JMAP account. It debounces sync requests into
// passes, retries failed passes with a doubling delay, pushes drafts on a
// tick and re-expands recurring events daily; all of that account's sync
// work runs on it, one thing at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/task.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/random.hpp>
#include <vantle/sync/connection_monitor.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/session_watch.hpp>
#include <vantle/sync/types.hpp>

#include "command_channel.hpp"

namespace vantle::sync::detail {

// What an account task is started with.
struct TaskEnv {
  std::string account_id;
  SyncConfig config;
  std::shared_ptr<jmap::JmapClient> client;
  store::Store store;
  base::Broadcast<SyncEvent> events;
  std::shared_ptr<SessionWatch> session_watch;
  std::shared_ptr<ConnectionMonitor> connection;
  std::shared_ptr<Clock> clock;
  RandomSource random;
  std::shared_ptr<const SyncSteps> steps;
};

struct StartedTask {
  base::Task<void> task;
  CommandSender commands;
};

// Spawns the task on a strand of `ex`; it reads commands from the sender it
// returns until Stop, the last sender going, or an abort.
StartedTask start_account_task(boost::asio::any_io_executor ex, TaskEnv env);

// base × 2^min(attempt − 1, 6), at most `max`; an overflow counts as `max`.
milliseconds retry_delay(std::uint32_t attempt, milliseconds base, milliseconds max);

}  // namespace vantle::sync::detail
