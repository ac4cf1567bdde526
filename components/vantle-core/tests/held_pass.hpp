// A pass held open in the live session's engine: the application's steps
// with one more in front, which for one account waits until the test lets
// it go and then writes what a pass writes (the time it completed). With it
// a test has a store write still to come while it stops the session.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vantle/core/core.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/pass.hpp>

namespace vantle::core::test {

// Touched only on the test thread, which runs the context.
struct HeldPass {
  HeldPass(boost::asio::io_context& io, std::string account, bool stops_when_aborted)
      : account(std::move(account)), stops_when_aborted(stops_when_aborted), gate(io) {
    gate.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // Lets the held pass go on.
  void release() {
    released = true;
    gate.cancel();
  }

  const std::string account;
  // False: the wait ignores the task's abort, as a call stuck elsewhere
  // would (the task ends only once released).
  const bool stops_when_aborted;
  boost::asio::steady_timer gate;
  bool entered = false;   // the pass is held
  bool released = false;  // release() was called
  bool wrote = false;     // the held pass went on and wrote its time
  bool left = false;      // the held step has ended, whichever way
};

inline boost::asio::awaitable<std::expected<void, sync::SyncError>> hold_pass(std::shared_ptr<HeldPass> held,
                                                                              sync::AccountCtx& ctx) {
  namespace asio = boost::asio;
  if (ctx.account_id != held->account || held->entered) co_return sync::StepOk{};
  struct Leave {
    HeldPass& held;
    ~Leave() { held.left = true; }
  } leave{*held};
  held->entered = true;
  if (!held->stops_when_aborted) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  while (!held->released) co_await held->gate.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!held->stops_when_aborted) co_await asio::this_coro::reset_cancellation_state();
  auto wrote = co_await sync::record_pass_completed(ctx);
  held->wrote = wrote.has_value();
  co_return wrote;
}

// The application's steps, `held` in front.
inline std::shared_ptr<const sync::SyncSteps> held_pass_steps(std::shared_ptr<HeldPass> held) {
  auto steps = std::make_shared<sync::SyncSteps>(*sync::default_sync_steps());
  steps->pass.insert(steps->pass.begin(),
                     sync::SyncStep{.name = "held", .run = [held](sync::AccountCtx& ctx, sync::PassChanges&, bool) {
                                      return hold_pass(held, ctx);
                                    }});
  return steps;
}

// Reads every event received so far; whether one announced `account`
// removed.
inline bool announces_removal(base::BroadcastReceiver<CoreEvent>& rx, const std::string& account) {
  bool removed = false;
  while (auto e = rx.try_recv())
    if (const auto* s = e->as_sync())
      if (const auto* a = s->as<sync::SyncEvent::AccountsChanged>())
        removed = removed || std::ranges::find(a->removed, account) != a->removed.end();
  return removed;
}

}  // namespace vantle::core::test
