// The session watch: compare, throttle, signal.
#include <vantle/sync/session_watch.hpp>

namespace vantle::sync {

SessionWatch::SessionWatch(std::string state, base::Broadcast<SyncEvent> events, milliseconds interval,
                           std::shared_ptr<Clock> clock)
    : interval_(interval), clock_(std::move(clock)), events_(std::move(events)), last_state_(std::move(state)) {}

void SessionWatch::observe(const std::optional<std::string>& state) {
  if (!state) return;
  base::MutexLock lock(mutex_);
  if (*state != last_state_) signal_locked();
}

void SessionWatch::signal() {
  base::MutexLock lock(mutex_);
  signal_locked();
}

void SessionWatch::set_state(std::string state) {
  base::MutexLock lock(mutex_);
  last_state_ = std::move(state);
  last_signal_.reset();
}

void SessionWatch::signal_locked() {
  const auto now = clock_->now();
  if (last_signal_) {
    // A clock that went backwards counts as no time elapsed.
    const auto elapsed = now > *last_signal_ ? now - *last_signal_ : Clock::duration::zero();
    if (elapsed < interval_) return;
  }
  last_signal_ = now;
  // The broadcast's send never waits, so holding the lock across it is fine.
  events_.send(SyncEvent{SyncEvent::SessionChanged{}});
}

}  // namespace vantle::sync
