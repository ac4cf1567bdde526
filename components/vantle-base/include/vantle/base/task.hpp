// A coroutine running on its own strand, with a handle to abort it and to
// await its result. Abort cancels the task at its next wait: the awaited
// operation completes with operation_aborted and the coroutine unwinds.
// Handles are copies of one task; any thread may abort, one task joins.
// REQUIRES: no handle outlives the execution context the task was spawned on.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <vantle/base/detail/wait_list.hpp>
#include <vantle/base/mutex.hpp>

namespace vantle::base {

struct TaskError {
  enum class Kind { cancelled, failed };
  Kind kind;
  std::string message;  // for failed: what the escaped exception said

  bool cancelled() const { return kind == Kind::cancelled; }
};

namespace detail {
template <class T>
struct TaskState {
  using Outcome = std::expected<T, TaskError>;
  explicit TaskState(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // strand only

  Mutex mutex;
  bool abort_requested VANTLE_GUARDED_BY(mutex) = false;
  bool done VANTLE_GUARDED_BY(mutex) = false;
  std::optional<Outcome> outcome VANTLE_GUARDED_BY(mutex);
  WaitList<std::monostate> waiters VANTLE_GUARDED_BY(mutex);

  void finish(Outcome o) {
    std::vector<Ready<std::monostate>> ready;
    {
      MutexLock lock(mutex);
      outcome = std::move(o);
      done = true;
      for (auto& e : waiters.take_all()) ready.push_back({std::move(e.complete), {}, {}});
    }
    for (auto& r : ready) r();
  }

  bool aborted() {
    MutexLock lock(mutex);
    return abort_requested;
  }
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, boost::asio::awaitable<T> body) {
  using Outcome = typename TaskState<T>::Outcome;
  std::optional<Outcome> outcome;
  try {
    if (st->aborted()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(body));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted && st->aborted()) {
      outcome.emplace(std::unexpected(TaskError{TaskError::Kind::cancelled, "task was aborted"}));
    } else {
      outcome.emplace(std::unexpected(TaskError{TaskError::Kind::failed, e.what()}));
    }
  } catch (const std::exception& e) {
    outcome.emplace(std::unexpected(TaskError{TaskError::Kind::failed, e.what()}));
  } catch (...) {
    outcome.emplace(std::unexpected(TaskError{TaskError::Kind::failed, "unknown exception"}));
  }
  st->finish(std::move(*outcome));
}
}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;

  // Requests cancellation; harmless when the task has finished.
  void abort() const {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      if (state_->done) return;
      state_->abort_requested = true;
    }
    // The signal belongs to the strand the task runs on.
    boost::asio::post(state_->strand, [st = state_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  bool finished() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->done;
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for the end of the task and takes its result. Awaiting join() does
  // not keep the task alive or abort it; cancelling the joiner leaves the task
  // running.
  boost::asio::awaitable<std::expected<T, TaskError>> join() const {
    auto st = state_;
    co_await detail::suspend_until(st, detail::NoExtra{}, [](detail::TaskState<T>& s) VANTLE_NO_THREAD_SAFETY_ANALYSIS -> std::optional<std::monostate> {
      if (s.done) return std::monostate{};
      return std::nullopt;
    });
    MutexLock lock(st->mutex);
    if (!st->outcome) co_return std::unexpected(TaskError{TaskError::Kind::failed, "task result already taken"});
    auto outcome = std::move(*st->outcome);
    st->outcome.reset();
    co_return outcome;
  }

 private:
  template <class U>
  friend Task<U> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<U> body);
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on a new strand of `ex`.
template <class T>
Task<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>(std::move(ex));
  boost::asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(body)),
                        boost::asio::bind_cancellation_slot(st->signal.slot(), boost::asio::detached));
  return Task<T>(std::move(st));
}

// Aborts the task when it goes out of scope: for tasks owned by one object.
template <class T = void>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(Task<T> task) : task_(std::move(task)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
      other.task_ = Task<T>();
    }
    return *this;
  }
  ~ScopedTask() { task_.abort(); }
  const Task<T>& get() const { return task_; }
  Task<T> release() { return std::exchange(task_, Task<T>()); }

 private:
  Task<T> task_;
};

}  // namespace vantle::base
