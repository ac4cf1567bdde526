// The time and chance the sync engine runs on: a monotonic clock to wait on,
// the wall clock for stored times, and a random source. Injected, so that a
// test moves time itself and the engine's timing runs in no time at all.
// Any thread may read a clock; sleeps may run on any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/watch.hpp>

namespace vantle::sync {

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
};

// The steady clock and the system clock, waited on with Asio timers.
std::shared_ptr<Clock> system_clock();

// A clock that stands still until advanced; sleepers wake when advance()
// passes their deadline. For tests, and anything else that drives time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_start = 1'700'000'000);

  time_point now() const override { return now_.borrow(); }
  std::int64_t unix_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration d);

 private:
  std::mutex advance_mutex_;  // advance() is a read and a write
  base::WatchSender<time_point> now_;
  const time_point start_;
  const std::int64_t unix_start_;
};

// Uniform 64-bit values. The engine only uses it to pick which of several
// ready sources a loop serves first, so that none is starved.
using RandomSource = std::function<std::uint64_t()>;

// A generator seeded from the system, safe to share between tasks.
RandomSource system_random();

}  // namespace vantle::sync
