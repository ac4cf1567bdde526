// The system clock, the manual clock and the shared random source.
#include <vantle/sync/clock.hpp>

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::sync {

namespace asio = boost::asio;

namespace {

// Deadlines run on a steady time scale and dates on Unix seconds, held at zero or above. The real
// clock sleeps on an asio timer; the manual one sleeps on a watched time value that advance()
// moves. The random source is separate: a callable over a mutex-guarded generator.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_now() const override {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : secs;
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::int64_t unix_start)
    : now_(time_point{} + std::chrono::hours(1)), start_(now_.borrow()), unix_start_(unix_start) {}

std::int64_t ManualClock::unix_now() const {
  // The cast drops fractions: from a start of 1000, an advance of 1.9 s reads as 1001.
  const auto secs = unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(now() - start_).count();
  return secs < 0 ? 0 : secs;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto time = now_.subscribe();
  // Checked again after each wake, since one advance may stop short of the deadline; a deadline
  // already reached returns without waiting.
  while (time.borrow() < deadline) {
    // The sender lives as long as the clock, which outlives its sleepers.
    co_await time.changed();
  }
}

void ManualClock::advance(duration d) {
  // Makes read, add and send one step: two concurrent advances of 5 s give 10 s, not 5.
  std::lock_guard lock(advance_mutex_);
  now_.send(now_.borrow() + d);
}

RandomSource system_random() {
  struct Source {
    std::mutex mutex;
    std::mt19937_64 generator{std::random_device{}()};
  };
  auto source = std::make_shared<Source>();
  return [source] {
    std::lock_guard lock(source->mutex);
    return source->generator();
  };
}

}  // namespace vantle::sync
