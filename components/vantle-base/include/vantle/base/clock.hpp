// The time the long-running parts wait on: a monotonic clock with sleeps,
// and the wall clock for stored times. Injected (the sync engine, the send
// runner, the restore of a sign-in), so that a test moves time itself and
// what waits on it runs in no time at all.
// Any thread may read a clock; sleeps may run on any executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/mutex.hpp>
#include <vantle/base/watch.hpp>

namespace vantle::base {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
  virtual std::int64_t unix_now() const = 0;
  // Completes once now() has reached `deadline` (at once when it has); never
  // for time_point::max(). Cancellation ends it with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // now() + d, time_point::max() where that does not fit (a duration of
  // "for ever").
  time_point after(duration d) const;
};

// The steady clock and the system clock, waited on with Asio timers.
std::shared_ptr<Clock> system_clock();

// The system's wall clock in whole seconds since 1970-01-01 UTC (0 before
// that): for a time stored or compared where no clock is injected.
std::int64_t unix_now();

// A clock that stands still until advanced; sleepers wake when advance()
// passes their deadline. For tests, and anything else that drives time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_start = 1'700'000'000);

  time_point now() const override { return now_.borrow(); }
  std::int64_t unix_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration d);

  // The sleeps now waiting for a deadline still ahead (time_point::max()
  // left out). A task woken by advance() counts again once it sleeps until
  // its next deadline, so a test that waits for the count to come back
  // knows that what the advance set off has run.
  std::size_t sleeps_ahead() const;

 private:
  // advance() is a read and a write of now_, which is read without it: it
  // orders the advances and guards nothing else.
  Mutex advance_mutex_;
  base::WatchSender<time_point> now_;
  const time_point start_;
  const std::int64_t unix_start_;
  mutable Mutex sleeps_mutex_;
  std::multiset<time_point> sleeps_ VANTLE_GUARDED_BY(sleeps_mutex_);  // the deadlines of the waiting sleeps
};

}  // namespace vantle::base
