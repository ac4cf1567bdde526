// The end in order.
#include "shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <future>

#include <vantle/base/log.hpp>
#include <vantle/mcp/manager.hpp>

#include "log.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Ends the application's work in order, under one deadline. Commands pair enter with leave on a
// CommandGate, whose mutex guards both the count and the closed flag. shut_down closes the gate,
// waits for the count to reach zero, then spawns stop_work on the executor and blocks on its
// future. A step that misses the deadline is recorded in the outcome and no longer waited for.
bool CommandGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

// Owed once for each enter that returned true. A refused enter was not counted, so a leave after
// it would spoil the count.
void CommandGate::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void CommandGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool CommandGate::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so an idle gate gives true even when the deadline has
  // already passed.
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

namespace {

asio::awaitable<void> stop_work(std::shared_ptr<AppState> state, Clock::time_point deadline) {
  if (state->mcp) co_await state->mcp->shutdown();
  if (!state->core) co_return;
  core::Core::Stopped stopped;
  {
    // The lock's scope ends with this block, so it is not held during the waits below, which work
    // on what stop_live handed back.
    auto live = co_await state->core->lock_live();
    stopped = state->core->stop_live(*live);
  }
  // The engine's wait may take its grace twice (once before it aborts what
  // is left); either way the caller stops waiting at the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // With 3000 ms left the engine gets 1500, so two graces still fit. Past the deadline left is
  // negative and is raised to zero.
  if (stopped.engine) co_await stopped.engine->wait_stopped(std::max(left / 2, std::chrono::milliseconds(0)));
  if (stopped.outbox) co_await stopped.outbox.join();
  // The store's writer runs its jobs in the order they came, so once this
  // empty one is done every write queued before it is committed.
  auto flushed = co_await state->core->store().write(
      [](store::Connection&) -> std::expected<void, store::StoreError> { return {}; });
  if (!flushed) log().warn("the store's last writes could not be confirmed", {{"error", flushed.error().message()}});
}

}  // namespace

ShutdownOutcome shut_down(asio::any_io_executor ex, std::shared_ptr<AppState> state, CommandGate* commands,
                          Clock::time_point deadline) {
  const auto began = Clock::now();
  ShutdownOutcome out;
  if (commands) {
    commands->close();
    out.commands_finished = commands->wait_idle(deadline);
  } else {
    out.commands_finished = true;
  }
  if (state) {
    // The coroutine owns state, so the work keeps it alive even after this function gives up
    // waiting. Another thread must be running ex, as this one blocks.
    auto stopped = asio::co_spawn(ex, stop_work(std::move(state), deadline), asio::use_future);
    out.work_stopped = stopped.wait_until(deadline) == std::future_status::ready;
    if (out.work_stopped) {
      try {
        // get rethrows what stop_work threw. That is only logged: work_stopped stays true because
        // the coroutine has ended.
        stopped.get();
      } catch (const std::exception& e) {
        log().warn("the end of the application's work failed", {{"error", e.what()}});
      }
    }
  } else {
    out.work_stopped = true;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  if (out.in_time()) {
    log().info("shut down", {{"took_ms", static_cast<std::int64_t>(took)}});
  } else {
    log().warn("shutdown did not finish in time; exiting", {{"took_ms", static_cast<std::int64_t>(took)},
                                                            {"commands_finished", out.commands_finished},
                                                            {"work_stopped", out.work_stopped}});
  }
  return out;
}

}  // namespace vantle::desktop
