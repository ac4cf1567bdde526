// A counting semaphore for coroutines with first-come, first-served waiters
// and RAII permits. Any thread may acquire, release or close; a permit may be
// released on any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/detail/wait_list.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/thread_annotations.hpp>

namespace vantle::base {

struct SemaphoreClosed {};

class SemaphorePermit;

namespace detail {
struct SemaphoreState;
}

// Holds `count` permits until destroyed or released; movable, not copyable.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ != 0; }
  void release();

 private:
  friend struct detail::SemaphoreState;
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

namespace detail {
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : available(n) {}

  Mutex mutex;
  std::size_t available VANTLE_GUARDED_BY(mutex);
  bool closed VANTLE_GUARDED_BY(mutex) = false;
  // A waiter's result: a permit, or an empty one when the semaphore closed.
  WaitList<SemaphorePermit, std::size_t> waiters VANTLE_GUARDED_BY(mutex);

  SemaphorePermit make_permit(std::size_t n) { return SemaphorePermit(shared_from_this(), n); }

  // Hands permits to waiters from the front while the front one can be served;
  // a large request at the front holds back smaller ones behind it.
  void grant_locked(std::vector<Ready<SemaphorePermit>>& ready) VANTLE_REQUIRES(mutex) {
    while (!waiters.empty() && waiters.front().extra <= available) {
      auto e = waiters.pop_front();
      available -= e.extra;
      ready.push_back({std::move(e.complete), {}, make_permit(e.extra)});
    }
  }
  void waiter_left_locked(std::vector<Ready<SemaphorePermit>>& ready) VANTLE_REQUIRES(mutex) { grant_locked(ready); }
  void give_back(std::size_t n);
};
}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

  // Waits in line for `n` permits. SemaphoreClosed once close() has been
  // called, also for those already waiting. A cancelled waiter takes nothing.
  boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t n = 1);

  // Takes `n` permits when they are free and nobody waits before us.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n) { state_->give_back(n); }

  // Fails every waiter and every later acquire; held permits stay valid.
  void close();

  std::size_t available() const;
  std::size_t waiting() const;
  // Whether `permit` holds permits of this semaphore.
  bool issued(const SemaphorePermit& permit) const { return permit && permit.state_ == state_; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion for coroutines: a one-permit semaphore that cannot close.
// Held across awaits, and on whichever thread the holder resumes. What it
// guards is marked VANTLE_GUARDED_BY(mutex_) and checked by the
// thread-safety analysis when the permit is held by an AsyncMutexLock:
//
//   auto permit = co_await mutex_.lock();
//   base::AsyncMutexLock lock(mutex_, std::move(permit));
class VANTLE_CAPABILITY("mutex") AsyncMutex {
 public:
  boost::asio::awaitable<SemaphorePermit> lock();
  std::optional<SemaphorePermit> try_lock() { return sem_.try_acquire(); }
  // Whether `permit` is this mutex's one permit.
  bool holds(const SemaphorePermit& permit) const { return sem_.issued(permit); }

 private:
  AsyncSemaphore sem_{1};
};

// Holds the mutex's permit from construction to destruction, in a scope the
// analysis can see (a lock returned from a function or moved is one it
// cannot follow, so this one is neither). `permit` is what mutex.lock()
// gave; any other ends the program, since the analysis would take the mutex
// as held when it is not.
class VANTLE_SCOPED_CAPABILITY AsyncMutexLock {
 public:
  AsyncMutexLock(AsyncMutex& mutex, SemaphorePermit permit) VANTLE_ACQUIRE(mutex) : permit_(std::move(permit)) {
    if (!mutex.holds(permit_)) std::terminate();
  }
  ~AsyncMutexLock() VANTLE_RELEASE() {}
  AsyncMutexLock(const AsyncMutexLock&) = delete;
  AsyncMutexLock& operator=(const AsyncMutexLock&) = delete;

 private:
  SemaphorePermit permit_;
};

}  // namespace vantle::base
