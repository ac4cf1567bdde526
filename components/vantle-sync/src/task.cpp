// The account task's loop.
#include "task.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <vantle/base/log.hpp>
#include <vantle/base/race.hpp>

#include "log.hpp"

namespace vantle::sync::detail {

namespace asio = boost::asio;

namespace {

using time_point = Clock::time_point;
constexpr time_point kNever = time_point::max();

// The sources the loop waits on, in the order of `ready` below.
enum Source : std::size_t { kCommand, kTick, kDeadline, kReexpand, kSources };

struct LoopState {
  bool pending = false;
  ObjectTypes pending_types;
  ObjectTypes pending_full;  // of those, the kinds to fetch in full
  std::optional<time_point> deadline;
  bool retry_wait = false;  // the deadline is a failed pass's retry
  // While passes fail, the earliest a cut retry wait may end: the back-off's
  // current step (at most retry_cut_floor_max) after the failure, and never
  // before the server's Retry-After.
  time_point retry_floor;
  std::uint32_t attempt = 0;
  bool store_failed = false;  // the last pass failed on the store, and the status says so
  time_point next_tick;
  std::optional<time_point> next_reexpand;
  time_point next_reconcile;
};

// The wait a failed request's Retry-After asked for; zero when it did not.
milliseconds server_wait(const SyncError& e) {
  const jmap::JmapError* j = e.jmap();
  const auto secs = j ? j->retry_after_secs() : std::nullopt;
  if (!secs) return milliseconds(0);
  const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, most)));
}

void on_sync_request(const AccountCtx& ctx, LoopState& s, const TaskCommand& c) {
  task_log.debug("sync requested", {{"account", ctx.account_id},
                                    {"types", debug_text(c.types)},
                                    {"full_resync", debug_text(c.full_resync)},
                                    {"reason", sync_reason_name(c.reason)}});
  s.pending_types = s.pending ? s.pending_types | c.types : c.types;
  s.pending_full = s.pending ? s.pending_full | c.full_resync : c.full_resync;
  s.pending = true;
  // Later requests never move an armed pass back. A retry wait is cut by a
  // local change (the user is waiting to see it reach the server) or by the
  // push channel (the server answers again): queued work goes out then, not
  // when the failed pass's back-off ends. But not sooner than the floor:
  // during an outage every change the user makes would otherwise bring a
  // pass one debounce later. Poll ticks and the start leave the wait alone:
  // they say nothing of the server.
  const time_point soon = ctx.clock->now() + ctx.config.debounce;
  if (!s.deadline) {
    s.deadline = soon;
  } else if (s.retry_wait && (c.reason == SyncReason::PostMutation || c.reason == SyncReason::Push)) {
    s.retry_wait = false;
    s.deadline = std::min(*s.deadline, std::max(soon, s.retry_floor));
  }
}

asio::awaitable<void> run_due_pass(AccountCtx& ctx, LoopState& s, const SyncSteps& steps) {
  s.deadline.reset();
  s.retry_wait = false;
  if (!s.pending) co_return;
  const ObjectTypes types = std::exchange(s.pending_types, ObjectTypes());
  const ObjectTypes full = std::exchange(s.pending_full, ObjectTypes());
  s.pending = false;
  auto outcome = co_await sync_pass(ctx, types, steps, full);
  if (outcome) {
    s.attempt = 0;
    if (std::exchange(s.store_failed, false))
      ctx.events.send(SyncEvent{SyncEvent::StoreOutcome{ctx.account_id, std::nullopt}});
    co_return;
  }
  // A store that cannot take what the server sent (a full disk, a damaged
  // file) stops every pass the same way; the user must hear of it, not only
  // the log. It stays reported until a pass gets through.
  if (const store::StoreError* e = outcome.error().store()) {
    s.store_failed = true;
    ctx.events.send(SyncEvent{SyncEvent::StoreOutcome{ctx.account_id, *e}});
  }
  if (s.attempt < std::numeric_limits<std::uint32_t>::max()) ++s.attempt;
  const milliseconds step = retry_delay(s.attempt, ctx.config.retry_base, ctx.config.retry_max);
  // A server that said when to come back is not asked before then.
  const milliseconds asked = server_wait(outcome.error());
  const milliseconds delay = std::max(step, asked);
  task_log.warn("sync pass failed; scheduling retry", {{"account", ctx.account_id},
                                                       {"error", outcome.error().message()},
                                                       {"attempt", s.attempt},
                                                       {"retry_in_ms", delay.count()}});
  // A full fetch asked for is still owed after a failed pass.
  s.pending_types = s.pending ? s.pending_types | types : types;
  s.pending_full = s.pending ? s.pending_full | full : full;
  s.pending = true;
  const time_point failed_at = ctx.clock->now();
  s.deadline = failed_at + delay;
  s.retry_wait = true;
  s.retry_floor = failed_at + std::max(std::min(step, ctx.config.retry_cut_floor_max), asked);
}

// The loop of the task. `restarted`: the loop before this one ended by an
// exception, and whatever it was asked for may be lost: a pass of every
// kind follows one debounce on.
asio::awaitable<void> account_loop(AccountCtx& ctx, const TaskEnv& env, CommandReceiver& commands, bool restarted) {
  const SyncSteps& steps = *env.steps;
  Clock& clock = *env.clock;

  if (auto requeued = co_await ctx.store.requeue_inflight(ctx.account_id); !requeued)
    task_log.warn("requeue_inflight at startup failed",
                  {{"account", ctx.account_id}, {"error", requeued.error().message()}});

  LoopState s;
  s.next_tick = clock.now() + ctx.config.tick_interval;
  if (steps.reexpand) s.next_reexpand = clock.now();
  // The pass at the start reconciles the mail when the last time is a day
  // ago; the first tick a day on asks for it again while the task runs.
  s.next_reconcile = clock.now() + ctx.config.reconcile_interval;
  if (restarted) on_sync_request(ctx, s, TaskCommand::sync(SyncReason::Startup, ObjectTypes::all()));

  for (;;) {
    const time_point now = clock.now();
    const std::array<bool, kSources> ready = {commands.ready(), now >= s.next_tick, s.deadline && now >= *s.deadline,
                                              s.next_reexpand && now >= *s.next_reexpand};
    if (ready == std::array<bool, kSources>{}) {
      co_await base::race(commands.wait(), clock.sleep_until(s.next_tick),
                          clock.sleep_until(s.deadline.value_or(kNever)),
                          clock.sleep_until(s.next_reexpand.value_or(kNever)));
      continue;
    }
    // Serve one ready source, starting the search at a random one, so that
    // none can starve the others.
    std::size_t source = env.random() % kSources;
    while (!ready[source]) source = (source + 1) % kSources;

    switch (source) {
      case kCommand: {
        const TaskCommand c = commands.take();
        if (c.kind == TaskCommand::Kind::Stop) co_return;
        on_sync_request(ctx, s, c);
        break;
      }
      case kTick:
        // A tick missed while busy fires once; the next is a full period on.
        s.next_tick = now + ctx.config.tick_interval;
        if (now >= s.next_reconcile) {
          s.next_reconcile = now + ctx.config.reconcile_interval;
          ctx.reconcile_asked = true;
          on_sync_request(ctx, s, TaskCommand::sync(SyncReason::PollTick, ObjectTypes(ObjectTypes::EMAIL)));
        }
        if (steps.draft_push) {
          if (auto pushed = co_await steps.draft_push(ctx); !pushed)
            task_log.warn("draft push failed; retrying on next tick",
                          {{"account", ctx.account_id}, {"error", pushed.error().message()}});
        }
        break;
      case kDeadline: co_await run_due_pass(ctx, s, steps); break;
      case kReexpand:
        s.next_reexpand = now + ctx.config.reexpand_interval;
        if (auto expanded = co_await steps.reexpand(ctx); !expanded)
          task_log.warn("re-expansion of recurring events failed; trying again later",
                        {{"account", ctx.account_id}, {"error", expanded.error().message()}});
        break;
    }
  }
}

bool is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The account task: its loop, started again (after the retry delay of its
// failed starts so far) when an exception ends it, so that one fault never
// leaves the account without sync while requests to it still succeed. An
// abort ends it.
asio::awaitable<void> account_task(TaskEnv env, CommandReceiver commands) {
  AccountCtx ctx{.account_id = env.account_id,
                 .config = env.config,
                 .client = env.client,
                 .store = env.store,
                 .events = env.events,
                 .session_watch = env.session_watch,
                 .clock = env.clock,
                 .watched_drafts = {},
                 .unsettled_updated_drafts = {},
                 .unsettled_destroyed_drafts = {},
                 .failed_steps = {},
                 .invalid_arguments_fallbacks = {},
                 .reconcile_asked = false,
                 .reconcile_not_before = 0,
                 .connection = env.connection};
  std::uint32_t failures = 0;
  for (;;) {
    std::string what;
    try {
      co_await account_loop(ctx, env, commands, failures > 0);
      co_return;
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const milliseconds delay = retry_delay(failures, ctx.config.retry_base, ctx.config.retry_max);
    task_log.error(
        "account task ended by an exception; restarting it",
        {{"account", ctx.account_id}, {"error", what}, {"attempt", failures}, {"restart_in_ms", delay.count()}});
    co_await env.clock->sleep_until(env.clock->now() + delay);
  }
}
}  // namespace

milliseconds retry_delay(std::uint32_t attempt, milliseconds base, milliseconds max) {
  const std::uint32_t exponent = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 6);
  const auto factor = std::int64_t{1} << exponent;
  if (base.count() > std::numeric_limits<milliseconds::rep>::max() / factor) return max;
  return std::min(base * factor, max);
}

StartedTask start_account_task(asio::any_io_executor ex, TaskEnv env) {
  auto [sender, receiver] = make_command_channel();
  auto task = base::spawn(ex, account_task(std::move(env), std::move(receiver)));
  return StartedTask{std::move(task), std::move(sender)};
}

}  // namespace vantle::sync::detail
