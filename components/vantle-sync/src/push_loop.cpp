// The push loop and the session probe.
#include "push_loop.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include <vantle/base/log.hpp>
#include <vantle/base/race.hpp>
#include <vantle/base/task.hpp>

#include "log.hpp"

namespace vantle::sync::detail {

namespace asio = boost::asio;

namespace {

using time_point = Clock::time_point;

struct PushedKind {
  std::string_view name;
  ObjectType stored;
  std::uint8_t bit;
};
// Every other type name ("AddressBook" among them) is ignored.
constexpr PushedKind kPushedKinds[] = {
    {"Mailbox", ObjectType::Mailbox, ObjectTypes::MAILBOX},
    {"Thread", ObjectType::Thread, ObjectTypes::THREAD},
    {"Email", ObjectType::Email, ObjectTypes::EMAIL},
    {"ContactCard", ObjectType::ContactCard, ObjectTypes::CONTACT_CARD},
    {"Calendar", ObjectType::Calendar, ObjectTypes::CALENDAR_EVENT},
    {"CalendarEvent", ObjectType::CalendarEvent, ObjectTypes::CALENDAR_EVENT},
};

const PushedKind* pushed_kind(std::string_view name) {
  for (const auto& k : kPushedKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// The push task of one subscription; it is stopped when the subscription is
// replaced or the loop ends, so an aborted engine reconnects nothing.
class Subscription {
 public:
  explicit Subscription(jmap::PushHandle handle) : handle_(std::move(handle)) {}
  Subscription(Subscription&&) = delete;
  ~Subscription() { handle_.task.abort(); }
  jmap::StateChangeReceiver& events() { return handle_.events; }
  base::WatchReceiver<jmap::PushStatus>& status() { return handle_.status; }

 private:
  jmap::PushHandle handle_;
};

class PushLoop {
 public:
  explicit PushLoop(PushLoopEnv env) : env_(std::move(env)), recoveries_(env_.connection->watch_recoveries()) {}

  asio::awaitable<void> run() {
    last_ = ConnectionState::polling;
    env_.connection->set_following(last_);
    env_.connection->announce();
    next_poll_ = env_.clock->now() + env_.config.poll_interval;
    if (!co_await subscribe()) co_await poll_only();
    for (;;) {
      const time_point now = env_.clock->now();
      const std::array<bool, 5> ready = {received_.has_value(), status_changed_ || status_closed_,
                                         last_ == ConnectionState::polling && now >= next_poll_,
                                         catch_up_due_ && now >= *catch_up_due_, recovered_};
      if (ready == std::array<bool, 5>{}) {
        time_point wake = last_ == ConnectionState::polling ? next_poll_ : time_point::max();
        if (catch_up_due_) wake = std::min(wake, *catch_up_due_);
        co_await base::race(receive(), watch_status(), watch_recoveries(), env_.clock->sleep_until(wake));
        continue;
      }
      std::size_t source = env_.random() % ready.size();
      while (!ready[source]) source = (source + 1) % ready.size();
      switch (source) {
        case 0: {
          std::optional<jmap::StateChange> change = std::move(*received_);
          received_.reset();
          if (!change) {
            if (!co_await resubscribe()) co_await poll_only();
          } else {
            co_await handle(*change);
          }
          break;
        }
        case 1:
          if (status_closed_) {
            if (!co_await resubscribe()) co_await poll_only();
          } else {
            status_changed_ = false;
            on_status(subscription_->status().borrow());
          }
          break;
        case 2: poll(now); break;
        case 3: catch_up(now); break;
        case 4:
          recovered_ = false;
          if (!co_await reopen_after_recovery()) co_await poll_only();
          break;
      }
    }
  }

 private:
  void send_connection(ConnectionState state) {
    last_ = state;
    env_.connection->set_following(state);
    // An open stream is a request the server answered.
    if (state == ConnectionState::push) env_.connection->request_succeeded();
  }

  void poll(time_point now) {
    env_.accounts->broadcast_sync(SyncReason::PollTick);
    // Delayed, never bunched: the next tick is a full interval after this one.
    next_poll_ = now + env_.config.poll_interval;
  }

  // False when the push channel cannot be set up.
  asio::awaitable<bool> subscribe() {
    auto handle = env_.client->event_source(co_await asio::this_coro::executor);
    if (!handle) {
      engine_log.warn("eventsource unavailable; polling only", {{"error", handle.error().message()}});
      co_return false;
    }
    subscription_.emplace(std::move(*handle));
    received_.reset();
    status_changed_ = status_closed_ = false;
    co_return true;
  }

  asio::awaitable<bool> resubscribe() {
    if (last_ != ConnectionState::polling) send_connection(ConnectionState::polling);
    co_await env_.clock->sleep_until(env_.clock->now() + env_.config.resubscribe_delay);
    subscription_.reset();
    co_return co_await subscribe();
  }

  // Requests get through again after the server was away. The push client
  // meanwhile waits out a back-off that grew with every failed attempt (up
  // to a minute), so while push is down the channel is opened anew at once;
  // an open channel is left alone. False when it cannot be set up.
  asio::awaitable<bool> reopen_after_recovery() {
    if (last_ != ConnectionState::polling || !subscription_ ||
        subscription_->status().borrow() == jmap::PushStatus::Open)
      co_return true;
    engine_log.debug("the server answers again; opening the push channel at once");
    subscription_.reset();
    co_return co_await subscribe();
  }

  // For good: every account is asked for every kind on each tick.
  asio::awaitable<void> poll_only() {
    subscription_.reset();
    for (;;) {
      co_await env_.clock->sleep_until(next_poll_);
      poll(env_.clock->now());
    }
  }

  // The waits keep what they got in the loop, so nothing is lost when
  // another wait wins the race.
  asio::awaitable<void> receive() {
    auto change = co_await subscription_->events().recv();
    // A receive cancelled because another wait won reads like the end of
    // the channel; only a real end may lead to a new subscription.
    auto state = co_await asio::this_coro::cancellation_state;
    if (!change && state.cancelled() != asio::cancellation_type::none) co_return;
    received_.emplace(std::move(change));
  }
  asio::awaitable<void> watch_recoveries() {
    auto changed = co_await recoveries_.changed();
    if (changed) {
      recovered_ = true;
      co_return;
    }
    // A closed watch (the monitor is gone with the engine) never wakes again.
    co_await env_.clock->sleep_until(time_point::max());
  }
  asio::awaitable<void> watch_status() {
    auto changed = co_await subscription_->status().changed();
    if (changed)
      status_changed_ = true;
    else
      status_closed_ = true;
  }

  void on_status(jmap::PushStatus status) {
    const ConnectionState state = status == jmap::PushStatus::Open ? ConnectionState::push : ConnectionState::polling;
    if (state == last_) return;
    send_connection(state);
    if (state != ConnectionState::push) {
      // The polls cover what a catch-up still due would have fetched.
      catch_up_due_.reset();
      return;
    }
    // Changes made while push was down were announced to nobody: catch up,
    // at once unless the last catch-up was less than an interval ago.
    const time_point now = env_.clock->now();
    if (!last_catch_up_ || now >= *last_catch_up_ + env_.config.push_catch_up_interval)
      catch_up(now);
    else
      catch_up_due_ = *last_catch_up_ + env_.config.push_catch_up_interval;
  }

  void catch_up(time_point now) {
    last_catch_up_ = now;
    catch_up_due_.reset();
    base::spawn(env_.executor, session_probe(env_.client, env_.session_watch, env_.connection));
    env_.accounts->broadcast_sync(SyncReason::Push);
  }

  asio::awaitable<void> handle(const jmap::StateChange& change) {
    for (const auto& [account, types] : change.changed) {
      std::optional<CommandSender> sender = env_.accounts->find(account);
      if (!sender) {
        // An account granted since the session was read: the core reads it
        // again and starts its task.
        env_.session_watch->signal();
        continue;
      }
      ObjectTypes wanted;
      for (const auto& [type, state] : types) {
        const PushedKind* kind = pushed_kind(type);
        if (!kind || wanted.has(kind->bit)) continue;
        auto row = co_await env_.store.sync_state(account, kind->stored);
        // A failed read asks for the kind anyway.
        if (!row || !*row || (*row)->state != state) wanted |= ObjectTypes(kind->bit);
      }
      if (!wanted.empty()) sender->send(TaskCommand::sync(SyncReason::Push, wanted));
    }
  }

  PushLoopEnv env_;
  ConnectionState last_ = ConnectionState::polling;
  time_point next_poll_{};
  std::optional<time_point> last_catch_up_;
  std::optional<time_point> catch_up_due_;  // a catch-up held back by the interval
  std::optional<Subscription> subscription_;
  // A change (or the end of the channel: an empty inner value) received but
  // not yet handled.
  std::optional<std::optional<jmap::StateChange>> received_;
  bool status_changed_ = false;
  bool status_closed_ = false;
  base::WatchReceiver<std::uint64_t> recoveries_;
  bool recovered_ = false;  // requests got through again since the last look
};
}  // namespace

asio::awaitable<void> push_loop(PushLoopEnv env) {
  PushLoop loop(std::move(env));
  co_await loop.run();
}

asio::awaitable<void> session_probe(std::shared_ptr<jmap::JmapClient> client, std::weak_ptr<SessionWatch> session_watch,
                                    std::weak_ptr<ConnectionMonitor> connection) {
  auto session = co_await jmap::fetch_session(*client->http(), client->base_url(), *client->auth(), client->settings());
  auto monitor = connection.lock();
  if (!session) {
    engine_log.debug("session probe after SSE reconnect failed", {{"error", session.error().message()}});
    if (monitor) monitor->request_failed(session.error());
    co_return;
  }
  if (monitor) monitor->request_succeeded();
  if (auto watch = session_watch.lock()) watch->observe(session->state);
}

}  // namespace vantle::sync::detail
