// The system clock and the manual clock.
#include <vantle/base/clock.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::base {

namespace asio = boost::asio;

namespace {

// Provides real time, slept through on an Asio timer, and a manual time that advance() moves by
// publishing to a watch channel. Manual sleepers subscribe to that channel and recheck their
// deadline after each publish. Their deadlines sit in a shared, locked set, from which
// sleeps_ahead() counts those still to come.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_now() const override { return base::unix_now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock::time_point Clock::after(duration d) const {
  const time_point from = now();
  // Saturates, since a huge `d` such as duration::max() would overflow the addition.
  if (d > time_point::max() - from) return time_point::max();
  return from + d;
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// `start_` is read from `now_`, so `now_` must be declared before it in the class.
ManualClock::ManualClock(std::int64_t unix_start)
    : now_(time_point{} + std::chrono::hours(1)), start_(now_.borrow()), unix_start_(unix_start) {}

std::int64_t ManualClock::unix_now() const {
  const auto secs = unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(now() - start_).count();
  return secs < 0 ? 0 : secs;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // Subscribing before the first read means an advance between a read and changed() still counts
  // as unseen, so no wake-up is lost.
  auto time = now_.subscribe();
  if (time.borrow() >= deadline) co_return;
  // Counted while it waits, however it ends (woken or cancelled).
  struct Counted {
    ManualClock& clock;
    std::multiset<time_point>::iterator at;
    Counted(ManualClock& c, time_point d) : clock(c) {
      MutexLock lock(clock.sleeps_mutex_);
      at = clock.sleeps_.insert(d);
    }
    ~Counted() {
      MutexLock lock(clock.sleeps_mutex_);
      // Erasing by iterator removes this sleep alone; erasing by value would drop every sleep with
      // the same deadline.
      clock.sleeps_.erase(at);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  } counted(*this, deadline);
  while (time.borrow() < deadline) {
    // The sender lives as long as the clock, which outlives its sleepers.
    co_await time.changed();
  }
}

void ManualClock::advance(duration d) {
  // Makes the read and the send one step, so two concurrent advances of 5 s add up to 10 s.
  MutexLock lock(advance_mutex_);
  now_.send(now_.borrow() + d);
}

std::size_t ManualClock::sleeps_ahead() const {
  // Read under the sleeps' lock, so that a sleep counted is one that began
  // before this read.
  MutexLock lock(sleeps_mutex_);
  const time_point current = now();
  std::size_t n = 0;
  // Skips sleeps already due but not yet unwound, and endless ones: at time 10, deadlines 10, 15,
  // 15 and max() count as 2.
  for (auto it = sleeps_.upper_bound(current); it != sleeps_.end() && *it != time_point::max(); ++it) ++n;
  return n;
}

}  // namespace vantle::base
