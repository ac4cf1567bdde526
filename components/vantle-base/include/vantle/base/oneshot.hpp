// A one-value reply channel: one side sends once (from any thread), the other
// awaits the value. The receiver learns when the sender was destroyed without
// sending, so a reply can never be waited for in vain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/detail/wait_list.hpp>
#include <vantle/base/mutex.hpp>

namespace vantle::base {

// Hands one value from a sender to a receiver through a state both ends share and change under its
// mutex. send() either passes the value straight to a waiting receive() or stores it for a later
// one. Destroying an end marks it gone: an unsent sender wakes the waiter with an empty result,
// and a dropped receiver makes a later send() return false. Completions collected under the lock
// run after its release.
struct OneshotClosed {};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
  Mutex mutex;
  std::optional<T> value VANTLE_GUARDED_BY(mutex);
  bool sender_gone VANTLE_GUARDED_BY(mutex) = false;
  bool receiver_gone VANTLE_GUARDED_BY(mutex) = false;
  WaitList<std::optional<T>> waiters VANTLE_GUARDED_BY(mutex);  // at most one
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  // The move leaves the source's state_ null, so its destructor does not close the channel.
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      // Closes the channel held so far; if nothing was sent on it, its receiver gets
      // OneshotClosed.
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Returns false when the receiver is gone (the value is then dropped here).
  bool send(T value) {
    if (!state_) return false;
    std::vector<detail::Ready<std::optional<T>>> ready;
    bool delivered = false;
    {
      MutexLock lock(state_->mutex);
      if (!state_->receiver_gone) {
        // True means the receiver still existed, not that it read the value: it may yet be
        // destroyed with the value stored.
        delivered = true;
        if (!state_->waiters.empty()) {
          ready.push_back({state_->waiters.pop_front().complete, {}, std::move(value)});
        } else {
          state_->value = std::move(value);
        }
      }
      // Set after a send too; receive() checks value first, so a stored value wins over this flag.
      state_->sender_gone = true;
    }
    // With state_ null, a second send() returns false and drop() has nothing left to close.
    state_.reset();
    for (auto& r : ready) r();
    return delivered;
  }

  // Needs a non-null state_, so it must not be called after send() or on a moved-from sender.
  bool receiver_gone() const {
    MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::vector<detail::Ready<std::optional<T>>> ready;
    {
      MutexLock lock(state_->mutex);
      state_->sender_gone = true;
      if (!state_->waiters.empty()) ready.push_back({state_->waiters.pop_front().complete, {}, std::nullopt});
    }
    state_.reset();
    for (auto& r : ready) r();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or OneshotClosed when the sender was destroyed without sending.
  // Await it once.
  boost::asio::awaitable<std::expected<T, OneshotClosed>> receive() {
    std::optional<T> v = co_await detail::suspend_until(
        state_, detail::NoExtra{}, [](detail::OneshotState<T>& s) VANTLE_NO_THREAD_SAFETY_ANALYSIS -> std::optional<std::optional<T>> {
          // The outer optional says whether to complete now, the inner whether there is a value: a
          // stored 5 completes with 5, a sender gone without sending completes with an empty inner
          // optional, and the bare nullopt parks the caller.
          if (s.value) return std::exchange(s.value, std::nullopt);
          if (s.sender_gone) return std::optional<T>();
          return std::nullopt;
        });
    if (!v) co_return std::unexpected(OneshotClosed{});
    co_return std::move(*v);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::optional<T> discarded;  // destroyed outside the lock
    {
      MutexLock lock(state_->mutex);
      state_->receiver_gone = true;
      discarded = std::move(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vantle::base
