// A single-value channel that always holds the latest value: receivers read
// it at any time and wait for the next publish. Every publish wakes every
// waiting receiver. The channel closes when the sender is destroyed.
// The sender and receivers may live on any threads; each receiver is used by
// one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/detail/wait_list.hpp>
#include <vantle/base/mutex.hpp>

namespace vantle::base {

struct WatchClosed {};

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  Mutex mutex;
  T value VANTLE_GUARDED_BY(mutex);
  std::uint64_t version VANTLE_GUARDED_BY(mutex) = 0;
  bool closed VANTLE_GUARDED_BY(mutex) = false;
  WaitList<std::monostate> waiters VANTLE_GUARDED_BY(mutex);

  void wake_all_locked(std::vector<Ready<std::monostate>>& ready) VANTLE_REQUIRES(mutex) {
    for (auto& e : waiters.take_all()) ready.push_back({std::move(e.complete), {}, {}});
  }
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    std::vector<detail::Ready<std::monostate>> ready;
    {
      MutexLock lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      state_->wake_all_locked(ready);
    }
    for (auto& r : ready) r();
  }

  T borrow() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  void close() {
    if (!state_) return;
    std::vector<detail::Ready<std::monostate>> ready;
    {
      MutexLock lock(state_->mutex);
      state_->closed = true;
      state_->wake_all_locked(ready);
    }
    for (auto& r : ready) r();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The latest value, without marking it seen.
  T borrow() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }

  // The latest value, marked seen.
  T borrow_and_update() {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value this receiver has not seen and marks it seen. A value
  // published before the call counts. WatchClosed once the sender is gone and
  // every value has been seen.
  boost::asio::awaitable<std::expected<void, WatchClosed>> changed() {
    for (;;) {
      {
        MutexLock lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return std::expected<void, WatchClosed>{};
        }
        if (state_->closed) co_return std::unexpected(WatchClosed{});
      }
      co_await wait_for_change();
    }
  }

  bool is_closed() const {
    MutexLock lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  auto wait_for_change() {
    return detail::suspend_until(state_, detail::NoExtra{}, [seen = seen_](auto& s) VANTLE_NO_THREAD_SAFETY_ANALYSIS -> std::optional<std::monostate> {
      if (s.version != seen || s.closed) return std::monostate{};
      return std::nullopt;
    });
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  MutexLock lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

}  // namespace vantle::base
