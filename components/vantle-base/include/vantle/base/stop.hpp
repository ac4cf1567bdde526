// Grace, then abort: the one way a task that was asked to end is waited
// for. The owner first asks the task to end by its own means (a flag, a
// shutdown call), then gives it a grace period on a clock to finish what it
// is doing; past that it is aborted and given a bounded time more.
// The awaiting task is the task's joiner (Task::join takes the result).
#pragma once

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/task.hpp>

namespace vantle::base {

// Whether `task` ended before `limit` passed on `clock` (true at once when
// it has ended). A task still running is left running.
boost::asio::awaitable<bool> ended_within(Clock& clock, const Task<void>& task, Clock::duration limit);

// Waits up to `grace` for `task` to end; past that runs `overdue` (where
// the owner says so in its log), aborts the task and waits up to
// `after_abort` more (Clock::duration::max(): until it ends). Whether the
// task ended.
boost::asio::awaitable<bool> stop_within(Clock& clock, const Task<void>& task, Clock::duration grace,
                                         Clock::duration after_abort, std::function<void()> overdue = {});

// A task to stop, and what its owner says when it is overdue.
struct Stopping {
  Task<void> task;
  std::function<void()> overdue;
};

// stop_within for all of `tasks` at once: each gets the same grace and
// after-abort time, counted from the same moment, so the whole wait takes
// at most grace + after_abort however many tasks there are. Whether every
// task ended.
boost::asio::awaitable<bool> stop_all_within(Clock& clock, std::vector<Stopping> tasks, Clock::duration grace,
                                             Clock::duration after_abort);

}  // namespace vantle::base
