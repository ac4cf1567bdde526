// An unbounded first-in-first-out queue of jobs with a blocking receive,
// shared by the store's handle (sending) and its worker threads (receiving).
// Any number of threads may send and receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vantle::store::detail {

template <class Job>
class JobQueue {
 public:
  // False when the queue is closed; the job is then dropped here, unrun.
  bool push(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  // The next job, waiting for one; an empty job once the queue is closed
  // and every job queued before the close has been taken. The lock is
  // released before the job is handed out, so it is never held while a job
  // runs. REQUIRES: no empty job is pushed.
  Job pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return Job();
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // As pop, but absent when no job came within `wait`.
  std::optional<Job> pop_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return closed_ || !jobs_.empty(); })) return std::nullopt;
    if (jobs_.empty()) return Job();
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Refuses later jobs and wakes every waiting receiver; queued jobs stay.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace vantle::store::detail
