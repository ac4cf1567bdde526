// SendRunner: takes outbox entries from the undo window to their outcome.
// One run task per runner: at start it returns entries an earlier run left
// in sending to queued, then at every tick, wake and connection change it
// sends what is due, one entry at a time, recording sent (the draft is
// deleted in the same write), failed_retryable (with a back-off) or failed; every change it or
// a user action makes is published as the entry's new view.
// Shared handle (create gives a shared_ptr): enqueue, cancel, retry, wake
// and subscribe may be called from any task at any time; start and stop
// once each. Dropping the last handle aborts the run task.
// REQUIRES: the runner dies before the io_context it was created on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/clock.hpp>
#include <vantle/base/connection_state.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/send/mail_sender.hpp>
#include <vantle/send/outbox_state.hpp>
#include <vantle/store/outbox_records.hpp>
#include <vantle/store/store.hpp>

namespace vantle::send {

struct SendRunnerOptions {
  // Between two passes when nothing wakes the runner.
  std::chrono::milliseconds tick{5'000};
  // A new entry waits this long (in seconds of the runner's clock) before
  // it is sent.
  std::int64_t undo_window_secs = 10;
  // Automatic retries end, and the entry fails with its last error, after
  // this many attempts or once the entry is this old (from its creation).
  std::uint32_t max_attempts = 30;
  std::int64_t max_age_secs = 24 * 60 * 60;
  // How long stop() lets a pass in progress finish before it aborts it.
  std::chrono::milliseconds stop_grace{10'000};
};

// Seconds before the next automatic attempt after attempt `attempt` failed
// (counting the failed one): 30, 120, 600, 1800, then 3600; 30 for 0.
std::int64_t retry_backoff_secs(std::uint32_t attempt);

class SendRunner : public std::enable_shared_from_this<SendRunner> {
 public:
  // Nothing runs until start(). `connection` is the live session's
  // connection state; the runner reads its latest value before each send
  // and makes a pass whenever it changes. The tick, the stop's grace and
  // every due time of the outbox come from `clock` (null: the system's):
  // due times are Unix seconds, its wall clock read once at creation plus
  // the whole seconds of its monotonic time since, so that a change of the
  // system time cannot make a due entry wait or an undo window end early.
  static std::shared_ptr<SendRunner> create(boost::asio::any_io_executor ex, store::Store store,
                                            std::shared_ptr<MailSender> sender,
                                            base::WatchReceiver<base::ConnectionState> connection,
                                            std::shared_ptr<base::Clock> clock = nullptr,
                                            SendRunnerOptions options = {});
  ~SendRunner();
  SendRunner(const SendRunner&) = delete;
  SendRunner& operator=(const SendRunner&) = delete;

  // Every entry the runner or a user action changed, as read after the
  // change, from the call on (capacity 256; a receiver further behind is
  // told how many it missed).
  base::BroadcastReceiver<store::OutboxEntry> subscribe() const;

  // Spawns the run task: start-up recovery, then a first pass at once and
  // one per tick, wake or connection change.
  void start();
  // Ends the run task at its next wait: a pass in progress (a send in
  // flight) may finish within stop_grace, then it is aborted. An entry
  // left in sending is sent again, with the same key, by the next runner.
  boost::asio::awaitable<void> stop();

  // --- user operations ---------------------------------------------------

  // Places the saved draft in the outbox: a new entry in scheduled, due
  // after the undo window, with a new idempotency key; published, and the
  // runner woken. A draft that already has an entry on its way (scheduled,
  // queued, sending or failed_retryable) gets that entry back instead, so a
  // double click sends once. Errors: Store (among them JobFailed "no
  // random source for the message's idempotency key: …", nothing written);
  // NotFound when the row is gone.
  boost::asio::awaitable<std::expected<store::OutboxEntry, OutboxError>> enqueue(std::string account_id,
                                                                                 std::string draft_local_id);
  // From scheduled, queued or failed_retryable to cancelled; the draft
  // stays. Errors: Store, NotFound, IllegalTransition, Conflict (the entry
  // changed under us three times running).
  boost::asio::awaitable<std::expected<store::OutboxEntry, OutboxError>> cancel(std::int64_t id);
  // From failed or failed_retryable to queued, due now; wakes the runner.
  // Errors as for cancel.
  boost::asio::awaitable<std::expected<store::OutboxEntry, OutboxError>> retry(std::int64_t id);
  // Asks for a pass soon (never blocks; extra wakes are merged).
  void wake();

  // --- the run task's steps (for the task itself and for tests that drive
  // a runner that was not started) ----------------------------------------

  // Every entry left in sending back to queued, each published; logs how
  // many.
  boost::asio::awaitable<void> recover();
  // One pass over the entries due now. Errors: the first store error; the
  // entries after it wait for the next pass.
  boost::asio::awaitable<std::expected<void, store::StoreError>> run_pass();
  // The runner's checked compare-and-set: an illegal pair is logged as a
  // defect and reported not applied, without touching the store.
  boost::asio::awaitable<std::expected<bool, store::StoreError>> transition(std::int64_t id, OutboxState from,
                                                                            OutboxState to, store::OutboxPatch patch);

  // The seconds a new entry waits before it is sent (its options').
  std::int64_t undo_window_secs() const;

  // Runs once an entry's sent state is written, before it is published: the
  // crash-safety test stops the process there.
  // REQUIRES: set before start().
  void TEST_set_sent_hook(std::function<void(std::int64_t id)> hook);

  // Runs between a user action's read and its compare-and-set, with the
  // round (0, 1, 2), so a test can move the entry in between.
  // REQUIRES: set before any action runs.
  void TEST_set_action_hook(std::function<boost::asio::awaitable<void>(int round)> hook);

 private:
  struct Shared;
  explicit SendRunner(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantle::send
