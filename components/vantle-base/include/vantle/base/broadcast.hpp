// A bounded multi-receiver channel: every receiver sees every value sent after
// it subscribed, unless it falls more than `capacity` values behind; then it is
// told how many it missed and carries on from the oldest value still held.
// Any thread may send; each receiver is used by one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/detail/wait_list.hpp>
#include <vantle/base/mutex.hpp>

namespace vantle::base {

struct RecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t skipped = 0;  // for lagged: values this receiver missed

  bool lagged() const { return kind == Kind::lagged; }
  bool closed() const { return kind == Kind::closed; }
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1), ring(capacity) {}

  Mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring VANTLE_GUARDED_BY(mutex);  // value of sequence s at s % capacity
  std::uint64_t head VANTLE_GUARDED_BY(mutex) = 0;              // sequence of the next value sent
  std::size_t senders VANTLE_GUARDED_BY(mutex) = 0;
  std::size_t receivers VANTLE_GUARDED_BY(mutex) = 0;
  bool closed VANTLE_GUARDED_BY(mutex) = false;
  WaitList<std::monostate> waiters VANTLE_GUARDED_BY(mutex);

  std::uint64_t oldest() const VANTLE_REQUIRES(mutex) { return head > capacity ? head - capacity : 0; }

  void close_locked(std::vector<Ready<std::monostate>>& ready) VANTLE_REQUIRES(mutex) {
    closed = true;
    for (auto& e : waiters.take_all()) ready.push_back({std::move(e.complete), {}, {}});
  }
};

}  // namespace detail

// The sending side. Copies share the channel; the channel closes when the last
// sender is destroyed or close() is called, and receivers then drain what is
// held before they see `closed`.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 256) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    MutexLock lock(state_->mutex);
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) { add_sender(); }
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { release(); }

  // Returns the number of receivers at the time of sending (0: nobody hears it,
  // which is not an error).
  std::size_t send(T value) {
    std::vector<detail::Ready<std::monostate>> ready;
    std::size_t receivers;
    {
      MutexLock lock(state_->mutex);
      if (state_->closed) return 0;
      state_->ring[state_->head % state_->capacity] = std::move(value);
      ++state_->head;
      receivers = state_->receivers;
      for (auto& e : state_->waiters.take_all()) ready.push_back({std::move(e.complete), {}, {}});
    }
    for (auto& r : ready) r();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const;

  void close() {
    std::vector<detail::Ready<std::monostate>> ready;
    {
      MutexLock lock(state_->mutex);
      state_->close_locked(ready);
    }
    for (auto& r : ready) r();
  }

  std::size_t receiver_count() const {
    MutexLock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void add_sender() {
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<detail::Ready<std::monostate>> ready;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0) state_->close_locked(ready);
    }
    for (auto& r : ready) r();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value; RecvError lagged (then carry on receiving) or closed.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      if (auto r = try_recv(); r || !r.error().closed() || is_closed()) co_return r;
      co_await wait_for_value();
    }
  }

  // Like recv() without waiting; `closed` also stands for "nothing yet" when
  // the channel is open — check is_closed() to tell them apart.
  std::expected<T, RecvError> try_recv() {
    MutexLock lock(state_->mutex);
    return take_locked();
  }

  bool is_closed() const {
    MutexLock lock(state_->mutex);
    return state_->closed && next_ >= state_->head;
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::expected<T, RecvError> take_locked() VANTLE_REQUIRES(state_->mutex) {
    const std::uint64_t oldest = state_->oldest();
    if (next_ < oldest) {
      auto skipped = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
    }
    if (next_ < state_->head) return *state_->ring[next_++ % state_->capacity];
    return std::unexpected(RecvError{RecvError::Kind::closed});
  }

  // Suspends until a value after next_ exists or the channel closes.
  auto wait_for_value() {
    return detail::suspend_until(state_, detail::NoExtra{}, [next = next_](auto& s) VANTLE_NO_THREAD_SAFETY_ANALYSIS -> std::optional<std::monostate> {
      if (next < s.head || s.closed) return std::monostate{};
      return std::nullopt;
    });
  }

  void release() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe() const {
  MutexLock lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->head);
}

}  // namespace vantle::base
