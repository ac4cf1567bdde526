// The suspended operations of one asynchronous primitive, in arrival order.
// Internal to the primitives in this folder.
//
// A waiter completes on its own executor (never inline in the thread that
// wakes it) and honours its cancellation slot: a cancelled waiter leaves the
// list and completes with operation_aborted, so an awaiting coroutine throws
// at that co_await. Like Asio's own operations, cancellation must be emitted
// from the waiter's executor (its strand), not from another thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <vantle/base/mutex.hpp>

namespace vantle::base::detail {

struct NoExtra {};

template <class Result, class Extra = NoExtra>
class WaitList {
 public:
  using Complete = std::move_only_function<void(boost::system::error_code, Result)>;
  struct Entry {
    std::uint64_t id;
    Extra extra;
    Complete complete;
  };

  // Adds the handler's operation to the back of the list. `on_cancel(id)` runs
  // when the handler's slot is cancelled; it should take the entry (under the
  // owner's lock) and, if it was still waiting, complete it with `aborted()`.
  // REQUIRES: the owner's lock is held.
  template <class Handler, class OnCancel>
  std::uint64_t park(Handler&& handler, Extra extra, OnCancel on_cancel) {
    const std::uint64_t id = next_id_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel), id](boost::asio::cancellation_type) mutable { on_cancel(id); });
    }
    entries_.push_back(Entry{id, std::move(extra), make_completion(std::forward<Handler>(handler))});
    return id;
  }

  // Completes a handler that need not wait, on its executor.
  template <class Handler>
  static void complete_now(Handler&& handler, boost::system::error_code ec, Result result) {
    make_completion(std::forward<Handler>(handler))(ec, std::move(result));
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Entry& front() { return entries_.front(); }

  Entry pop_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  std::vector<Entry> take_all() {
    std::vector<Entry> all(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    entries_.clear();
    return all;
  }

  static boost::system::error_code aborted() { return boost::asio::error::operation_aborted; }

 private:
  template <class Handler>
  static Complete make_completion(Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    return
        [h = std::forward<Handler>(handler), work = std::move(work)](boost::system::error_code ec, Result r) mutable {
          boost::asio::post(work, [h = std::move(h), ec, r = std::move(r)]() mutable {
            // The slot's cancellation handler must not outlive the operation.
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
          });
        };
  }

  std::deque<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// Runs completions collected under a lock once the lock is released: a
// completion may destroy values whose destructors take the same lock.
template <class Result>
struct Ready {
  std::move_only_function<void(boost::system::error_code, Result)> complete;
  boost::system::error_code ec;
  Result result;
  void operator()() { complete(ec, std::move(result)); }
};

// The one suspension of the primitives: an awaitable operation that first
// runs `ready_now(owner)` under the owner's lock and completes at once with
// the result it gives, or else joins `owner->waiters` until the primitive
// completes it. Checking and parking under one lock is what makes a wake-up
// impossible to miss. A cancelled waiter leaves the list (the owner's
// `waiter_left_locked(ready)` runs, when it has one, so that a semaphore can
// hand its permits on) and the co_await throws operation_aborted.
//
// Owner: { base::Mutex mutex; WaitList<Result, Extra> waiters GUARDED_BY(mutex); }
//
// `ready_now` reads the owner's guarded members, and is marked
// VANTLE_NO_THREAD_SAFETY_ANALYSIS: the analysis does not carry the lock
// taken here into a lambda that this template calls, and a lambda marked
// VANTLE_REQUIRES(s.mutex) is reported at the call as needing a mutex of
// the lambda object itself (clang 16, -Wthread-safety-precise).
template <class Owner, class Extra, class ReadyNow>
auto suspend_until(std::shared_ptr<Owner> owner, Extra extra, ReadyNow ready_now) {
  using List = std::remove_cvref_t<decltype(std::declval<Owner&>().waiters)>;
  using Result = typename std::invoke_result_t<ReadyNow&, Owner&>::value_type;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code, Result)>(
      [owner = std::move(owner), extra = std::move(extra), ready_now = std::move(ready_now)](auto handler) mutable {
        std::optional<Result> now;
        {
          MutexLock lock(owner->mutex);
          now = ready_now(*owner);
          if (!now) {
            std::weak_ptr<Owner> weak = owner;
            owner->waiters.park(std::move(handler), std::move(extra), [weak](std::uint64_t id) {
              auto o = weak.lock();
              if (!o) return;
              std::optional<typename List::Entry> entry;
              std::vector<Ready<Result>> ready;
              {
                MutexLock l(o->mutex);
                entry = o->waiters.take(id);
                if constexpr (requires { o->waiter_left_locked(ready); }) {
                  if (entry) o->waiter_left_locked(ready);
                }
              }
              if (entry) entry->complete(List::aborted(), Result{});
              for (auto& r : ready) r();
            });
            return;
          }
        }
        List::complete_now(std::move(handler), {}, std::move(*now));
      },
      boost::asio::use_awaitable);
}

}  // namespace vantle::base::detail
