// The engine handle: account tasks, requests, shutdown, local mutations.
#include <vantle/sync/engine.hpp>

#include <vantle/base/log.hpp>

#include "log.hpp"
#include "push_loop.hpp"
#include "registry.hpp"
#include "task.hpp"

namespace vantle::sync {

namespace asio = boost::asio;

// Starts the sync engine and passes work on to its account tasks. start builds the shared pieces,
// launches the push loop and then adds a task for each account; after that the account registry
// carries sync and stop commands to the tasks by account id. The push loop and the tasks are given
// the same client, connection monitor and session watch. A local mail change is written to the
// store first, then announced as an event and followed by a sync request.
std::shared_ptr<SyncEngine> SyncEngine::start(asio::any_io_executor ex, std::shared_ptr<jmap::JmapClient> client,
                                              store::Store store, const std::vector<std::string>& account_ids,
                                              SyncConfig config, SyncRuntime runtime) {
  // Fills in whatever the caller left unset, before runtime is moved into the engine; a test can
  // pass its own clock, random source or steps.
  if (!runtime.clock) runtime.clock = system_clock();
  if (!runtime.random) runtime.random = system_random();
  if (!runtime.steps) runtime.steps = default_sync_steps();

  std::shared_ptr<SyncEngine> engine(new SyncEngine());
  engine->ex_ = ex;
  engine->client_ = std::move(client);
  engine->store_.emplace(std::move(store));
  engine->config_ = std::move(config);
  engine->runtime_ = std::move(runtime);
  // The registry, monitor and session watch must exist before the push loop is spawned, because
  // its environment takes them from these members.
  engine->accounts_ = std::make_shared<detail::AccountRegistry>();
  engine->connection_ = std::make_shared<ConnectionMonitor>(engine->events_);
  engine->session_watch_ = std::make_shared<SessionWatch>(engine->client_->session().state, engine->events_,
                                                          engine->config_.session_signal_interval,
                                                          engine->runtime_.clock);
  engine->push_loop_ = base::spawn(ex, detail::push_loop(detail::PushLoopEnv{
                                           .executor = ex,
                                           .config = engine->config_,
                                           .client = engine->client_,
                                           .store = *engine->store_,
                                           .accounts = engine->accounts_,
                                           .events = engine->events_,
                                           .connection = engine->connection_,
                                           .session_watch = engine->session_watch_,
                                           .clock = engine->runtime_.clock,
                                           .random = engine->runtime_.random,
                                       }));
  // Accounts come last, since add_account hands the members set above to each new task.
  for (const auto& id : account_ids) engine->add_account(id);
  return engine;
}

SyncEngine::~SyncEngine() {
  {
    base::MutexLock lock(task_mutex_);
    // add_account puts every task it starts in this list and remove_account takes none out, so a
    // removed account whose task has not yet read its stop is aborted here too.
    for (const auto& task : task_handles_) task.abort();
  }
  push_loop_.abort();
}

// Returns false and starts nothing when the account is already registered. The task is started
// inside the registry's callback, so that only an absent id gets one.
bool SyncEngine::add_account(std::string_view account_id) {
  base::Task<void> started;
  const bool added = accounts_->add_if_absent(account_id, [&] {
    auto task = detail::start_account_task(ex_, detail::TaskEnv{
                                                    .account_id = std::string(account_id),
                                                    .config = config_,
                                                    .client = client_,
                                                    .store = *store_,
                                                    .events = events_,
                                                    .session_watch = session_watch_,
                                                    .connection = connection_,
                                                    .clock = runtime_.clock,
                                                    .random = runtime_.random,
                                                    .steps = runtime_.steps,
                                                });
    // The first pass covers everything, one debounce after the task starts.
    task.commands.send(TaskCommand::sync(SyncReason::Startup, ObjectTypes::all()));
    // The callback has to return the command sender to the registry, so the task handle leaves
    // through this captured variable.
    started = task.task;
    return task.commands;
  });
  if (!added) return false;
  // Taken only after the registry call has returned, so the two are not nested; the lock guards
  // both handle containers.
  base::MutexLock lock(task_mutex_);
  // The handle is copied here and moved on the next line, so the order matters. Adding an id again
  // replaces its older entry in this map, while task_handles_ keeps both.
  account_tasks_.insert_or_assign(std::string(account_id), started);
  task_handles_.push_back(std::move(started));
  return true;
}

// The sender leaves the registry before the stop is sent, so a later request_sync no longer finds
// the account. This does not wait for the task to end; remove_account_and_wait does.
bool SyncEngine::remove_account(std::string_view account_id) {
  auto sender = accounts_->remove(account_id);
  if (!sender) return false;
  // The task ends when it reads this (or when the engine is dropped first).
  sender->send(TaskCommand::stop());
  return true;
}

// An unknown account is only logged, so callers get no sign that the request went nowhere.
void SyncEngine::request_sync(std::string_view account_id, ObjectTypes types, SyncReason reason,
                              ObjectTypes full_resync) {
  if (!accounts_->send(account_id, TaskCommand::sync(reason, types, full_resync)))
    engine_log.warn("request_sync for unknown account", {{"account", account_id}});
}

// Account tasks are asked to stop and end on their own, while the push loop is aborted at once. It
// returns without waiting; wait_stopped does the waiting.
void SyncEngine::shutdown() {
  accounts_->send_all(TaskCommand::stop());
  push_loop_.abort();
}

void SyncEngine::set_session_state(std::string state) { session_watch_->set_state(std::move(state)); }

asio::awaitable<std::expected<void, SyncError>> SyncEngine::queue_mutation(std::string account_id,
                                                                           std::vector<std::string> email_ids,
                                                                           std::string from_mailbox_id,
                                                                           std::string to_mailbox_id) {
  // The mailbox ids are passed without a move because they are needed again below to name the
  // touched mailboxes.
  auto moved = co_await store_->move_emails(account_id, std::move(email_ids), from_mailbox_id, to_mailbox_id);
  // A failed move ends here, so no event is sent and no sync is requested.
  if (!moved) co_return std::unexpected(SyncError(std::move(moved.error())));
  std::vector<std::string> touched;
  touched.push_back(std::move(from_mailbox_id));
  touched.push_back(std::move(to_mailbox_id));
  co_return co_await mutation_applied(std::move(account_id), std::move(touched));
}

// Without a list, every stored mailbox of the account is reported as changed. A list that is
// present but empty is taken as it is and gives an event with no mailbox ids.
asio::awaitable<std::expected<void, SyncError>> SyncEngine::mutation_applied(
    std::string account_id, std::optional<std::vector<std::string>> mailbox_ids) {
  std::vector<std::string> ids;
  if (mailbox_ids) {
    ids = std::move(*mailbox_ids);
  } else {
    auto stored = co_await store_->list_mailboxes(account_id);
    if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
    for (auto& m : *stored) ids.push_back(std::move(m.id));
  }
  // The event goes out before the sync is requested, so listeners can show the local change
  // without waiting for a pass.
  events_.send(SyncEvent{SyncEvent::MailChanged{account_id, std::move(ids)}});
  request_sync(account_id, ObjectTypes::mail(), SyncReason::PostMutation);
  // Success means that the change was announced; it says nothing about the outcome of the sync.
  co_return std::expected<void, SyncError>{};
}

}  // namespace vantle::sync
