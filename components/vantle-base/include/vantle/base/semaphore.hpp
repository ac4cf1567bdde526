// A counting semaphore for coroutines with first-come, first-served waiters
// and RAII permits. Any thread may acquire, release or close; a permit may be
// released on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/detail/wait_list.hpp>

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
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

namespace detail {
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : available(n) {}

  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  // A waiter's result: a permit, or an empty one when the semaphore closed.
  WaitList<SemaphorePermit, std::size_t> waiters;

  SemaphorePermit make_permit(std::size_t n) { return SemaphorePermit(shared_from_this(), n); }

  // Hands permits to waiters from the front while the front one can be served;
  // a large request at the front holds back smaller ones behind it.
  void grant_locked(std::vector<Ready<SemaphorePermit>>& ready) {
    while (!waiters.empty() && waiters.front().extra <= available) {
      auto e = waiters.pop_front();
      available -= e.extra;
      ready.push_back({std::move(e.complete), {}, make_permit(e.extra)});
    }
  }
  void waiter_left_locked(std::vector<Ready<SemaphorePermit>>& ready) { grant_locked(ready); }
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

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion for coroutines: a one-permit semaphore that cannot close.
class AsyncMutex {
 public:
  boost::asio::awaitable<SemaphorePermit> lock();
  std::optional<SemaphorePermit> try_lock() { return sem_.try_acquire(); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace vantle::base
