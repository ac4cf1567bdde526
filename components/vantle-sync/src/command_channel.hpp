// The unbounded command channel of an account task: any number of senders
// (copies), one receiver. Sending never waits. The channel closes when the
// last sender is gone; the receiver then drains what is queued.
// Senders may live on any threads; the receiver belongs to its task.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/mutex.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync::detail {

struct CommandQueue {
  base::Mutex mutex;
  std::deque<TaskCommand> queue VANTLE_GUARDED_BY(mutex);
  bool closed VANTLE_GUARDED_BY(mutex) = false;
  bool receiver_gone VANTLE_GUARDED_BY(mutex) = false;
  // Rung after every change; the receiver waits on it without taking
  // anything, so a wait that loses a race drops no command.
  base::WatchSender<std::uint64_t> bell{0};
  std::uint64_t rings VANTLE_GUARDED_BY(mutex) = 0;

  void ring_locked() VANTLE_REQUIRES(mutex) { bell.send(++rings); }
};

class CommandSender {
 public:
  // False when the task has ended (the command is dropped).
  bool send(TaskCommand command) const {
    auto& q = *anchor_->queue;
    base::MutexLock lock(q.mutex);
    if (q.receiver_gone) return false;
    q.queue.push_back(command);
    q.ring_locked();
    return true;
  }

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel();
  // Closes the channel when the last copy of the sender goes.
  struct Anchor {
    explicit Anchor(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
    Anchor(const Anchor&) = delete;
    Anchor& operator=(const Anchor&) = delete;
    ~Anchor() {
      base::MutexLock lock(queue->mutex);
      queue->closed = true;
      queue->ring_locked();
    }
    std::shared_ptr<CommandQueue> queue;
  };
  explicit CommandSender(std::shared_ptr<Anchor> a) : anchor_(std::move(a)) {}
  std::shared_ptr<Anchor> anchor_;
};

class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() {
    if (!queue_) return;
    base::MutexLock lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->queue.clear();
  }

  // A command is queued, or the channel is closed.
  bool ready() const {
    base::MutexLock lock(queue_->mutex);
    return !queue_->queue.empty() || queue_->closed;
  }
  // The next command; Stop once the channel is closed and drained.
  TaskCommand take() {
    base::MutexLock lock(queue_->mutex);
    if (queue_->queue.empty()) return TaskCommand::stop();
    TaskCommand c = queue_->queue.front();
    queue_->queue.pop_front();
    return c;
  }
  // Waits until ready(); takes nothing. Honours cancellation.
  boost::asio::awaitable<void> wait() {
    while (!ready()) (void)co_await bell_.changed();
  }

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel();
  explicit CommandReceiver(std::shared_ptr<CommandQueue> q) : queue_(std::move(q)), bell_(queue_->bell.subscribe()) {}
  std::shared_ptr<CommandQueue> queue_;
  base::WatchReceiver<std::uint64_t> bell_;
};

inline std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto queue = std::make_shared<CommandQueue>();
  CommandReceiver receiver(queue);
  return {CommandSender(std::make_shared<CommandSender::Anchor>(queue)), std::move(receiver)};
}

}  // namespace vantle::sync::detail
