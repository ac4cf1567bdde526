// The semaphore's grant and release paths.
#include <vantle/base/semaphore.hpp>

namespace vantle::base {

// The units held so far go back first. The source's count is set to zero, so the moved units are
// returned only once.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

// Count and state are cleared, so a second release, or the destructor after it, gives nothing
// back.
void SemaphorePermit::release() {
  if (count_ != 0 && state_) state_->give_back(count_);
  count_ = 0;
  state_.reset();
}

void detail::SemaphoreState::give_back(std::size_t n) {
  std::vector<Ready<SemaphorePermit>> ready;
  {
    MutexLock lock(mutex);
    available += n;
    grant_locked(ready);
  }
  // Run after the lock is released, since a resumed waiter may use the semaphore again and need
  // the same mutex.
  for (auto& r : ready) r();
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> AsyncSemaphore::acquire(std::size_t n) {
  SemaphorePermit permit = co_await detail::suspend_until(
      state_, n, [n](detail::SemaphoreState& s) VANTLE_NO_THREAD_SAFETY_ANALYSIS -> std::optional<SemaphorePermit> {
        if (s.closed) return SemaphorePermit();
        // A newcomer may not pass those already waiting: with 2 units free and a waiter for 3, a
        // request for 1 queues too, so large requests are not starved.
        if (s.waiters.empty() && s.available >= n) {
          s.available -= n;
          return s.make_permit(n);
        }
        return std::nullopt;
      });
  // An empty permit stands for closure, except that a request for 0 units never reports it.
  if (!permit && n != 0) co_return std::unexpected(SemaphoreClosed{});
  co_return permit;
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  MutexLock lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return state_->make_permit(n);
}

// Waiters are resumed with empty permits, which acquire turns into SemaphoreClosed. Permits
// already given out stay valid and can still be returned.
void AsyncSemaphore::close() {
  std::vector<detail::Ready<SemaphorePermit>> ready;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    for (auto& e : state_->waiters.take_all()) ready.push_back({std::move(e.complete), {}, SemaphorePermit()});
  }
  for (auto& r : ready) r();
}

std::size_t AsyncSemaphore::available() const {
  MutexLock lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  MutexLock lock(state_->mutex);
  return state_->waiters.size();
}

boost::asio::awaitable<SemaphorePermit> AsyncMutex::lock() {
  auto permit = co_await sem_.acquire();
  co_return std::move(*permit);  // never closed
}

}  // namespace vantle::base
