// SyncEngine: the handle the core holds while it is online. It runs one
// account task per JMAP account and one push loop that turns the server's
// push notices (or, while push is down, a poll tick) into sync requests,
// publishes SyncEvents, and takes the local mail changes of the interface
// and the agent tools.
// Shared (std::shared_ptr); every operation may be called from any thread
// and returns at once (the work runs in the tasks). Dropping the last share
// aborts every task it started.
// REQUIRES: the engine is dropped before the execution context it runs on.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/task.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/random.hpp>
#include <vantle/sync/connection_monitor.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/session_watch.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync {

namespace detail {
class AccountRegistry;
}

// What the engine runs on besides its settings; each part defaults to the
// real one. Tests pass a manual clock, a seeded random source and steps of
// their own.
struct SyncRuntime {
  std::shared_ptr<Clock> clock;            // none: system_clock()
  RandomSource random;                     // none: system_random()
  std::shared_ptr<const SyncSteps> steps;  // none: default_sync_steps()
};

class SyncEngine {
 public:
  // Creates the event broadcast and the session watch, starts the push loop
  // and one account task per id (each first syncs every kind, one debounce
  // after it starts). Events before the first subscribe() are lost.
  static std::shared_ptr<SyncEngine> start(boost::asio::any_io_executor ex, std::shared_ptr<jmap::JmapClient> client,
                                           store::Store store, const std::vector<std::string>& account_ids,
                                           SyncConfig config, SyncRuntime runtime = {});

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  // Aborts every account task ever started (those of removed accounts that
  // have not yet ended too), then the push loop: a pass under way stops at
  // its next wait and announces nothing.
  ~SyncEngine();

  // Starts a task for a new account; false (and nothing sent) when it has one.
  bool add_account(std::string_view account_id);
  // Stops the account's task after what it is doing; false when it had none.
  bool remove_account(std::string_view account_id);
  // How remove_account_and_wait went.
  enum class AccountStop {
    NoTask,        // the account had no task, nor one still stopping
    Ended,         // every task of the account has ended
    StillRunning,  // one had not ended after its abort; it is waited for again
  };
  // Like remove_account, then waits until the task has ended, along with
  // any task of the account an earlier removal could not wait out: at most
  // `grace` for it to finish what it is doing, then it is aborted and
  // waited for as long again. Once it has ended, every store write it made
  // is queued ahead of any the caller makes next, so a purge that follows
  // is not undone by a pass that was still running. A task that has not
  // ended is kept, and every later removal of the account and
  // wait_stopped() wait for it first; so is one whose removal is still
  // waiting, so that a removal alongside it does not find the account
  // without a task. Only after NoTask or Ended may the account's rows go.
  boost::asio::awaitable<AccountStop> remove_account_and_wait(std::string account_id, milliseconds grace);
  // Asks the account's task for a sync of `types`; an unknown account is
  // logged ("request_sync for unknown account"), a stopped one ignored.
  // The kinds in `full_resync` are fetched in full instead of following
  // their changes from the stored state.
  void request_sync(std::string_view account_id, ObjectTypes types, SyncReason reason, ObjectTypes full_resync = {});
  // Stops every account task and the push loop; the engine value stays.
  void shutdown();
  // After shutdown(): waits for every account task to end, as
  // remove_account_and_wait does for one, all of them at once (those of
  // removed accounts still stopping too): at most twice `grace` in all,
  // however many accounts there are. False when one did not end in time.
  boost::asio::awaitable<bool> wait_stopped(milliseconds grace);
  // The session state the core has just read the session at.
  void set_session_state(std::string state);

  // Every event sent after the call; a receiver more than 256 behind is told
  // how many it lost.
  base::BroadcastReceiver<SyncEvent> subscribe() const { return events_.subscribe(); }
  // The latest connection event sent (polling until the push loop has sent
  // one). A listener that subscribes after the engine started reads it once
  // after subscribing: the events it missed end in this value.
  SyncEvent::Connection connection() const { return connection_->current(); }
  const base::Broadcast<SyncEvent>& events() const { return events_; }

  // The three below run in the caller's task.
  // REQUIRES: the caller keeps its share of the engine until they complete.

  // Moves the e-mails locally and queues the move for the server (one store
  // transaction), then mutation_applied with [from, to]. Errors: Store (the
  // move; nothing is changed, announced or requested then).
  boost::asio::awaitable<std::expected<void, SyncError>> queue_mutation(std::string account_id,
                                                                        std::vector<std::string> email_ids,
                                                                        std::string from_mailbox_id,
                                                                        std::string to_mailbox_id);
  // The follow-up of every local mail change: MailChanged for the mailboxes
  // given (as given) or, when none are, every stored mailbox of the account;
  // then a sync of mailboxes, threads and e-mails (PostMutation). Errors:
  // Store (the mailbox read; the change itself is already committed).
  boost::asio::awaitable<std::expected<void, SyncError>> mutation_applied(
      std::string account_id, std::optional<std::vector<std::string>> mailbox_ids);
  // The e-mail a reader opens, with its text and HTML body values (each cut
  // at max_body_value_bytes): one Email/get, which the connection monitor and
  // the session watch hear of as they hear of a pass's requests. Errors: Jmap
  // (the request), Method (the server refused the call), NotFound (the
  // answer lacks this e-mail: one the server put in its place is not it).
  boost::asio::awaitable<std::expected<jmap::JmapEmail, SyncError>> fetch_email_body(std::string account_id,
                                                                                     std::string email_id);

 private:
  SyncEngine() = default;

  // Set at construction.
  boost::asio::any_io_executor ex_;
  std::shared_ptr<jmap::JmapClient> client_;
  std::optional<store::Store> store_;
  SyncConfig config_;
  SyncRuntime runtime_;
  std::shared_ptr<detail::AccountRegistry> accounts_;
  base::Broadcast<SyncEvent> events_;
  std::shared_ptr<SessionWatch> session_watch_;
  base::Task<void> push_loop_;
  std::shared_ptr<ConnectionMonitor> connection_;

  base::Mutex task_mutex_;
  std::vector<base::Task<void>> task_handles_ VANTLE_GUARDED_BY(task_mutex_);
  // The latest task of each account id, for the waits above.
  std::map<std::string, base::Task<void>, std::less<>> account_tasks_ VANTLE_GUARDED_BY(task_mutex_);
  // The tasks of removed accounts not yet seen to end, by account id.
  std::multimap<std::string, base::Task<void>, std::less<>> stopping_tasks_ VANTLE_GUARDED_BY(task_mutex_);
};

}  // namespace vantle::sync
