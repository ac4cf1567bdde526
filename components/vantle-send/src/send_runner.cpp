// The send runner: its run task (recovery, then passes on tick, wake and
// connection change), one pass over the due entries, and the user
// operations that share its publishing.
#include <vantle/send/send_runner.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/race.hpp>
#include <vantle/base/random_id.hpp>
#include <vantle/base/stop.hpp>
#include <vantle/base/task.hpp>
#include <vantle/send/send_request.hpp>

namespace vantle::send {

namespace asio = boost::asio;
using base::ConnectionState;
using store::OutboxEntry;
using store::OutboxPatch;
using store::StoreError;

namespace {

const auto& log = base::logger("vantle_send::runner");

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Which wait ended the runner's sleep.
enum class Woken { wake, tick, connection, connection_closed };

}  // namespace

std::int64_t retry_backoff_secs(std::uint32_t attempt) {
  static constexpr std::int64_t table[] = {30, 30, 120, 600, 1800};
  return attempt < 5 ? table[attempt] : 3600;
}

struct SendRunner::Shared {
  Shared(asio::any_io_executor e, store::Store st, std::shared_ptr<MailSender> snd,
         base::WatchReceiver<ConnectionState> conn, std::shared_ptr<base::Clock> clk, SendRunnerOptions opts)
      : ex(std::move(e)),
        store(std::move(st)),
        sender(std::move(snd)),
        connection(std::move(conn)),
        clock(std::move(clk)),
        start(clock->now()),
        start_unix(clock->unix_now()),
        options(opts) {}

  // Set at construction.
  const asio::any_io_executor ex;
  const store::Store store;
  const std::shared_ptr<MailSender> sender;
  // The run task waits on it; anyone may read its latest value.
  base::WatchReceiver<ConnectionState> connection;
  const std::shared_ptr<base::Clock> clock;
  // The clock's monotonic time and its wall clock at creation, which the
  // due times count from.
  const base::Clock::time_point start;
  const std::int64_t start_unix;
  const SendRunnerOptions options;
  base::Broadcast<OutboxEntry> events{256};
  // Wakes are a counter's changes: any number of them before the run task
  // looks count as one, and a send never waits.
  base::WatchSender<std::uint64_t> wake{0};
  base::WatchReceiver<std::uint64_t> woken = wake.subscribe();
  std::atomic<bool> stopping{false};
  std::function<asio::awaitable<void>(int)> action_hook;  // tests only; set before use
  std::function<void(std::int64_t)> sent_hook;            // tests only; set before start

  base::Mutex mutex;
  base::Task<void> task VANTLE_GUARDED_BY(mutex);

  void poke() { wake.send(0); }

  // Unix seconds: the wall clock at creation plus the whole seconds of
  // monotonic time since.
  std::int64_t now_secs() const {
    const auto elapsed = clock->now() - start;
    const std::int64_t secs = elapsed.count() < 0 ? 0
                                                  : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return saturating_add(start_unix, secs);
  }

  // --- steps ----------------------------------------------------------------

  asio::awaitable<std::expected<bool, StoreError>> transition(std::int64_t id, OutboxState from, OutboxState to,
                                                              OutboxPatch patch) {
    if (!can_transition_to(from, to)) {
      log.error("BUG: illegal outbox transition attempted",
                {{"id", id}, {"from", outbox_state_debug_name(from)}, {"to", outbox_state_debug_name(to)}});
      co_return false;
    }
    co_return co_await store.transition_outbox(id, from, to, std::move(patch));
  }

  asio::awaitable<std::expected<std::optional<OutboxEntry>, StoreError>> publish(std::int64_t id) {
    auto row = co_await store.get_outbox_entry(id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::optional<OutboxEntry>();
    OutboxEntry entry = store::outbox::to_entry(**row);
    events.send(entry);
    co_return std::optional<OutboxEntry>(std::move(entry));
  }

  asio::awaitable<std::expected<bool, StoreError>> transition_and_publish(std::int64_t id, OutboxState from,
                                                                          OutboxState to, OutboxPatch patch) {
    auto applied = co_await transition(id, from, to, std::move(patch));
    if (!applied || !*applied) co_return applied;
    auto published = co_await publish(id);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return true;
  }

  asio::awaitable<std::expected<void, StoreError>> fail(std::int64_t id, std::uint32_t attempt, std::string text) {
    OutboxPatch patch;
    patch.attempts = attempt;
    patch.last_error = std::move(text);
    auto r = co_await transition_and_publish(id, OutboxState::sending, OutboxState::failed, std::move(patch));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, StoreError>{};
  }

  asio::awaitable<std::expected<void, StoreError>> process(const store::OutboxRow& row) {
    using Done = std::expected<void, StoreError>;
    switch (row.state) {
      case OutboxState::scheduled:
      case OutboxState::failed_retryable: {
        auto applied = co_await transition_and_publish(row.id, row.state, OutboxState::queued, OutboxPatch{});
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        // Not applied: the user changed it first (cancelled, retried).
        if (!*applied) co_return Done{};
        break;
      }
      case OutboxState::queued: break;
      default: co_return Done{};
    }
    // The latest value, whenever it was published: a change that came
    // before this runner subscribed counts as much as one that came after.
    if (connection.borrow() == ConnectionState::offline) co_return Done{};

    auto claimed = co_await transition_and_publish(row.id, OutboxState::queued, OutboxState::sending, OutboxPatch{});
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (!*claimed) co_return Done{};

    const std::uint32_t attempt = row.attempts == std::numeric_limits<std::uint32_t>::max() ? row.attempts
                                                                                            : row.attempts + 1;
    auto request = build_send_request(row);
    if (!request) co_return co_await fail(row.id, attempt, std::move(request.error()));

    auto sent = co_await sender->send(*request);
    if (sent) {
      OutboxPatch patch;
      patch.attempts = attempt;
      patch.last_error = OutboxPatch::ClearError{};
      // One write: a crash between "sent" and the draft's deletion would
      // leave the draft of a delivered message, and its Send a second
      // delivery. When the write fails the entry stays in sending and goes
      // again, with its key, after the next start.
      patch.delete_draft = true;
      auto applied = co_await transition(row.id, OutboxState::sending, OutboxState::sent, std::move(patch));
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      if (!*applied) co_return Done{};
      if (sent_hook) sent_hook(row.id);
      // Read after the deletion, so the view is what the outbox shows from now on.
      auto published = co_await publish(row.id);
      if (!published) co_return std::unexpected(std::move(published.error()));
      co_return Done{};
    }

    const SendApiError& error = sent.error();
    if (!error.is_retryable()) co_return co_await fail(row.id, attempt, error.message());

    const std::int64_t now = now_secs();
    const bool too_many = attempt >= options.max_attempts;
    const bool too_old = saturating_add(now, -row.created_at) >= options.max_age_secs;
    if (too_many || too_old) {
      log.warn("automatic retries exhausted; outbox entry failed",
               {{"id", row.id}, {"attempts", attempt}, {"err", error.debug()}});
      co_return co_await fail(row.id, attempt, error.message());
    }
    std::int64_t delay = retry_backoff_secs(attempt);
    if (auto after = error.retry_after()) {
      const auto capped = std::min<std::uint64_t>(*after, std::numeric_limits<std::int64_t>::max());
      delay = std::max(delay, static_cast<std::int64_t>(capped));
    }
    OutboxPatch patch;
    patch.attempts = attempt;
    patch.not_before = saturating_add(now, delay);
    patch.last_error = error.message();
    auto r = co_await transition_and_publish(row.id, OutboxState::sending, OutboxState::failed_retryable,
                                             std::move(patch));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Done{};
  }

  asio::awaitable<std::expected<void, StoreError>> pass() {
    const std::int64_t now = now_secs();
    auto due = co_await store.due_outbox(now);
    if (!due) co_return std::unexpected(std::move(due.error()));
    for (const auto& row : *due) {
      // One at a time, the send included: a failure stops the pass and the
      // rest wait for the next one.
      auto r = co_await process(row);
      if (!r) co_return r;
    }
    // The time the pass went by, so that a reader of the log (a test that
    // moved the clock) knows which due times it has seen.
    log.trace("outbox pass done", {{"now", now}, {"due", due->size()}});
    co_return std::expected<void, StoreError>{};
  }

  asio::awaitable<void> recover() {
    auto ids = co_await store.requeue_sending_outbox();
    if (!ids) {
      log.warn("outbox startup recovery failed", {{"err", ids.error().debug()}});
      co_return;
    }
    if (ids->empty()) co_return;
    log.info("requeued in-flight sends from previous run", {{"rows", ids->size()}});
    // Told like every other move, so that an outbox on screen shows them
    // queued again now rather than at its next read.
    for (const std::int64_t id : *ids) {
      if (auto published = co_await publish(id); !published)
        log.warn("a requeued send could not be read back to announce", {{"id", id}, {"err", published.error().debug()}});
    }
  }

  asio::awaitable<std::expected<OutboxEntry, OutboxError>> apply_action(std::int64_t id, const OutboxAction& action,
                                                                        OutboxPatch patch) {
    for (int round = 0; round < 3; ++round) {
      auto row = co_await store.get_outbox_entry(id);
      if (!row) co_return std::unexpected(OutboxError(std::move(row.error())));
      if (!*row) co_return std::unexpected(OutboxError::not_found(id));
      const OutboxState state = (*row)->state;
      if (!action.allowed_from(state)) co_return std::unexpected(OutboxError::illegal_transition(action.name, state));
      if (action_hook) co_await action_hook(round);
      auto applied = co_await store.transition_outbox(id, state, action.to, patch);
      if (!applied) co_return std::unexpected(OutboxError(std::move(applied.error())));
      if (!*applied) continue;  // it moved between the read and the write
      auto published = co_await publish(id);
      if (!published) co_return std::unexpected(OutboxError(std::move(published.error())));
      if (!*published) co_return std::unexpected(OutboxError::not_found(id));
      co_return std::move(**published);
    }
    co_return std::unexpected(OutboxError::conflict(id));
  }

  // --- the run task ---------------------------------------------------------

  asio::awaitable<Woken> wait_for_reason(base::Clock::time_point next_tick, bool watch_open) {
    auto on_wake = [this]() -> asio::awaitable<Woken> {
      (void)co_await woken.changed();  // never closed: the sender lives beside it
      co_return Woken::wake;
    };
    auto on_tick = [this, next_tick]() -> asio::awaitable<Woken> {
      co_await clock->sleep_until(next_tick);
      co_return Woken::tick;
    };
    auto on_change = [this, watch_open]() -> asio::awaitable<Woken> {
      if (!watch_open) {
        // Nothing will ever come: wait until the others win.
        co_await clock->sleep_until(base::Clock::time_point::max());
      }
      auto changed = co_await connection.changed();
      co_return changed ? Woken::connection : Woken::connection_closed;
    };
    co_return co_await base::race(on_wake(), on_tick(), on_change());
  }

  asio::awaitable<void> run() {
    co_await recover();
    auto next_tick = clock->now();  // the first pass runs at once
    bool watch_open = true;
    while (!stopping.load()) {
      const Woken why = co_await wait_for_reason(next_tick, watch_open);
      // A late tick delays the next one rather than bunching them.
      if (why == Woken::tick) next_tick = clock->after(options.tick);
      if (why == Woken::connection_closed) watch_open = false;
      if (stopping.load()) break;
      if (auto r = co_await pass(); !r)
        log.warn("outbox pass failed; retrying on next tick", {{"err", r.error().debug()}});
    }
  }
};

std::shared_ptr<SendRunner> SendRunner::create(asio::any_io_executor ex, store::Store store,
                                               std::shared_ptr<MailSender> sender,
                                               base::WatchReceiver<base::ConnectionState> connection,
                                               std::shared_ptr<base::Clock> clock, SendRunnerOptions options) {
  if (!clock) clock = base::system_clock();
  auto shared = std::make_shared<Shared>(std::move(ex), std::move(store), std::move(sender), std::move(connection),
                                         std::move(clock), options);
  return std::shared_ptr<SendRunner>(new SendRunner(std::move(shared)));
}

SendRunner::SendRunner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SendRunner::~SendRunner() {
  base::MutexLock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->task.abort();
}

base::BroadcastReceiver<OutboxEntry> SendRunner::subscribe() const { return shared_->events.subscribe(); }

std::int64_t SendRunner::undo_window_secs() const { return shared_->options.undo_window_secs; }

void SendRunner::start() {
  base::MutexLock lock(shared_->mutex);
  if (shared_->task) return;
  // The task keeps the shared state alive, not the handle: dropping the
  // last handle still ends it.
  shared_->task = base::spawn(shared_->ex,
                              [](std::shared_ptr<Shared> s) -> asio::awaitable<void> { co_await s->run(); }(shared_));
}

asio::awaitable<void> SendRunner::stop() {
  base::Task<void> task;
  {
    base::MutexLock lock(shared_->mutex);
    task = shared_->task;
  }
  shared_->stopping = true;
  shared_->poke();
  if (!task) co_return;
  // Aborted, the task ends at its next wait; that one is waited for.
  co_await base::stop_within(*shared_->clock, task, shared_->options.stop_grace, base::Clock::duration::max(),
                             [] { log.warn("send runner did not stop in time; aborting it"); });
}

void SendRunner::wake() { shared_->poke(); }

asio::awaitable<std::expected<OutboxEntry, OutboxError>> SendRunner::enqueue(std::string account_id,
                                                                             std::string draft_local_id) {
  auto s = shared_;
  // The key stands for the message at the service for as long as it is
  // retried: with no random source, none is made that could match another's.
  auto key = base::new_uuid();
  if (!key)
    co_return std::unexpected(OutboxError(
        StoreError::job_failed(fmt::format("no random source for the message's idempotency key: {}", key.error()))));
  const std::int64_t not_before = saturating_add(s->now_secs(), s->options.undo_window_secs);
  auto made = co_await s->store.enqueue_outbox_once(account_id, draft_local_id, *key, not_before);
  if (!made) co_return std::unexpected(OutboxError(std::move(made.error())));
  const auto [id, created] = *made;
  if (!created) {
    // Already on its way: the same entry, nothing changed, nothing to publish.
    auto row = co_await s->store.get_outbox_entry(id);
    if (!row) co_return std::unexpected(OutboxError(std::move(row.error())));
    if (!*row) co_return std::unexpected(OutboxError::not_found(id));
    co_return store::outbox::to_entry(**row);
  }
  auto published = co_await s->publish(id);
  if (!published) co_return std::unexpected(OutboxError(std::move(published.error())));
  if (!*published) co_return std::unexpected(OutboxError::not_found(id));
  s->poke();
  co_return std::move(**published);
}

asio::awaitable<std::expected<OutboxEntry, OutboxError>> SendRunner::cancel(std::int64_t id) {
  auto s = shared_;
  co_return co_await s->apply_action(id, kCancel, OutboxPatch{});
}

asio::awaitable<std::expected<OutboxEntry, OutboxError>> SendRunner::retry(std::int64_t id) {
  auto s = shared_;
  OutboxPatch patch;
  // Taken once: every round of the action writes the same due time.
  patch.not_before = s->now_secs();
  auto r = co_await s->apply_action(id, kRetry, std::move(patch));
  if (r) s->poke();
  co_return r;
}

asio::awaitable<void> SendRunner::recover() {
  auto s = shared_;
  co_await s->recover();
}

asio::awaitable<std::expected<void, StoreError>> SendRunner::run_pass() {
  auto s = shared_;
  co_return co_await s->pass();
}

asio::awaitable<std::expected<bool, StoreError>> SendRunner::transition(std::int64_t id, OutboxState from,
                                                                        OutboxState to, OutboxPatch patch) {
  auto s = shared_;
  co_return co_await s->transition(id, from, to, std::move(patch));
}

void SendRunner::TEST_set_sent_hook(std::function<void(std::int64_t id)> hook) { shared_->sent_hook = std::move(hook); }

void SendRunner::TEST_set_action_hook(std::function<asio::awaitable<void>(int round)> hook) {
  shared_->action_hook = std::move(hook);
}

}  // namespace vantle::send
