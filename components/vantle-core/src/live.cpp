// The live session: its local part, going online, stopping, sign-out and
// account removal.
#include <vantle/base/log.hpp>
#include <vantle/base/stop.hpp>
#include <vantle/core/core.hpp>

#include "forwarders.hpp"
#include "lifecycle.hpp"
#include "live_parts.hpp"
#include "log.hpp"
#include "status_cell.hpp"

namespace vantle::core {

namespace asio = boost::asio;

namespace {

using Done = std::expected<void, CoreError>;

sync::SyncEvent accounts_removed(std::vector<std::string> ids) {
  return sync::SyncEvent{sync::SyncEvent::AccountsChanged{{}, std::move(ids)}};
}

// Every send fails at once, without a word to the network: there is no key
// to send with until the user signs in again.
class NoSendCredential final : public send::MailSender {
 public:
  asio::awaitable<std::expected<send::SendReceipt, send::SendApiError>> send(const send::SendRequest&) override {
    co_return std::unexpected(
        send::SendApiError::rejected("no_send_credential", "no send credential — reconnect your account"));
  }
};

asio::awaitable<void> stop_runner(std::shared_ptr<send::SendRunner> runner) { co_await runner->stop(); }

}  // namespace

asio::awaitable<Done> Core::go_online(LiveState& live) {
  if (live.engine) co_return co_await start_new_accounts(live);
  // Whoever is signed in changes mail and sends on this device from here
  // on, whether or not the server answers.
  if (live.jmap || live.send_credential) start_local(live);
  if (!live.jmap) co_return Done{};
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  std::vector<std::string> ids;
  for (const store::Account& a : *accounts) ids.push_back(a.id);
  if (ids.empty()) co_return Done{};

  SendSettings settings;
  {
    base::MutexLock lock(send_settings_mutex_);
    settings = send_settings_;
  }
  std::shared_ptr<send::MailSender> sender;
  if (live.send_credential && !live.send_credential->send_key.expose().empty()) {
    // The client counts a Retry-After date on the runner's clock.
    if (!settings.client.clock) settings.client.clock = settings.clock;
    auto client = ferncast::FernCastSendClient::create(ex_, live.send_credential->server,
                                                       live.send_credential->send_key, settings.client);
    if (client)
      sender = std::move(*client);
    else
      log.warn("send client could not be set up; outgoing mail will fail", {{"error", client.error().message()}});
  } else {
    log.warn("no send-scope API key; outgoing mail will fail until re-login");
  }
  if (!sender) sender = std::make_shared<NoSendCredential>();
  // Set before the engine can publish a connection: the runner sends only
  // once online, and then with this sender.
  live.sender->set(std::move(sender));

  // The engine's own settings are the application's: a 300 ms debounce,
  // a 60 s poll, retries from 1 s to 60 s, a 30 s draft tick, 1 MiB body
  // values and e-mail windows of 500.
  sync::SyncRuntime runtime;
  {
    base::MutexLock lock(send_settings_mutex_);
    runtime = sync_settings_.runtime;
  }
  auto engine = sync::SyncEngine::start(ex_, live.jmap, store_, ids, sync::SyncConfig{}, std::move(runtime));
  // Events the first account tasks publish before these subscribe are not
  // forwarded; the interface reads everything once it is shown anyway. The
  // connection state is not read again though (the send runner waits for
  // it): the state the missed events ended in is taken over after
  // subscribing, and the events that follow go after it.
  const std::uint64_t session = status_->begin_session();
  auto sync_events = engine->subscribe();
  sync::SyncEvent connection{engine->connection()};
  if (status_->apply(session, connection)) events_.send(CoreEvent::sync(std::move(connection)));
  live.sync_forwarder = base::spawn(ex_,
                                    detail::forward_sync_events(std::move(sync_events), status_, session, events_));
  live.session_refresher = base::spawn(ex_, session_refresher(weak_from_this(), engine->subscribe()));

  lifecycle_->set_engine(engine);
  live.engine = std::move(engine);
  co_return Done{};
}

void Core::start_local(LiveState& live) {
  if (live.outbox) return;
  SendSettings settings;
  {
    base::MutexLock lock(send_settings_mutex_);
    settings = send_settings_;
  }
  live.sender = std::make_shared<detail::LiveSender>();
  auto runner = send::SendRunner::create(ex_, store_, live.sender, watch_connection(), settings.clock, settings.runner);
  live.outbox_forwarder = base::spawn(ex_, forward_outbox_events(runner->subscribe(), lifecycle_, events_));
  runner->start();
  live.outbox = std::move(runner);
}

asio::awaitable<Done> Core::start_new_accounts(LiveState& live) {
  if (!live.engine) co_return Done{};
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  for (const store::Account& a : *accounts) live.engine->add_account(a.id);
  co_return Done{};
}

Core::Stopped Core::stop_live(LiveState& live) {
  Stopped stopped;
  lifecycle_->set_engine(nullptr);
  stopped.engine = std::exchange(live.engine, nullptr);
  if (stopped.engine) stopped.engine->shutdown();
  for (base::Task<void>* task : {&live.sync_forwarder, &live.session_refresher, &live.outbox_forwarder}) {
    task->abort();
    if (*task) stopped.tasks.push_back(std::exchange(*task, base::Task<void>()));
  }
  if (auto runner = std::exchange(live.outbox, nullptr))
    stopped.outbox = base::spawn(ex_, stop_runner(std::move(runner)));
  live.sender.reset();
  status_->end_session();
  return stopped;
}

void Core::set_send_settings(SendSettings settings) {
  base::MutexLock lock(send_settings_mutex_);
  send_settings_ = std::move(settings);
}

void Core::set_sync_settings(SyncSettings settings) {
  base::MutexLock lock(send_settings_mutex_);
  sync_settings_ = std::move(settings);
}

std::chrono::milliseconds Core::stop_grace() const {
  base::MutexLock lock(send_settings_mutex_);
  return sync_settings_.stop_grace;
}

asio::awaitable<void> Core::forward_outbox_events(base::BroadcastReceiver<store::OutboxEntry> entries,
                                                  std::shared_ptr<const detail::Lifecycle> lifecycle,
                                                  base::Broadcast<CoreEvent> events) {
  for (;;) {
    auto entry = co_await entries.recv();
    if (!entry) {
      if (entry.error().closed()) co_return;
      log.warn("outbox event forwarder lagged", {{"skipped", entry.error().skipped}});
      continue;
    }
    // A message is sent only online, so an engine is there to fetch its copy.
    if (entry->state == store::OutboxState::sent)
      if (auto e = lifecycle->engine())
        e->request_sync(entry->account_id, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
    events.send(CoreEvent::outbox(std::move(*entry)));
  }
}

asio::awaitable<Done> Core::start_sync() {
  auto live = co_await lock_live();
  co_return co_await go_online(*live);
}

asio::awaitable<Done> Core::sign_out() {
  // No sign-in, and no restore that reaches the server late, may bring an
  // account back while it is signed out.
  auto signing_out_permit = co_await signin_mutex_.lock();
  base::AsyncMutexLock signing_out(signin_mutex_, std::move(signing_out_permit));
  cancel_restore_retry();
  // Written before anything is removed, and deleted only once every account
  // is purged: a sign-out that does not get there (a task that has not
  // ended, a purge that failed, the application closed meanwhile) is
  // finished by the next start, instead of leaving the accounts' mail on the
  // machine with no one signed in. A store that cannot take it does not
  // stop the sign-out: the credentials still go.
  if (auto r = co_await store_.set_meta(kSignOutPendingKey, "1"); !r)
    log.warn("sign-out could not note that it has begun; the next start will not finish it", {{"error", r.error()}});
  auto host = co_await store_.get_meta("account.host");
  if (!host) co_return std::unexpected(CoreError(std::move(host.error())));
  auto email = co_await store_.get_meta("account.email");
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));

  // Kept with what an earlier sign-out could not wait out, until it has
  // ended, whichever way this one goes on.
  {
    auto live = co_await lock_live();
    sign_out_unfinished_.push_back(stop_live(*live));
    live->jmap.reset();
    live->send_credential.reset();
  }

  // The credentials go first: whatever fails after them, the next start
  // finds nothing to sign back in with.
  if (*host && *email) {
    auto remove = [user = **host + ":" + **email](platform::KeychainStore& k) { return k.remove(user); };
    auto removed = co_await keychain_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  if (auto r = co_await store_.delete_meta("account.host"); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));
  if (auto r = co_await store_.delete_meta("account.email"); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));

  // A pass still running would write its account's rows back after the
  // purge, and a send still running would finish an entry the purge
  // cancels: nothing is purged before every task of this session, and of
  // any an earlier sign-out could not wait out, has ended.
  if (!co_await wait_sign_out_unfinished()) {
    log.warn("sign-out kept the accounts' local copy: a task of the session has not ended");
    co_return std::unexpected(
        CoreError::busy("sign-out is not finished: syncing did not stop in time, so this machine still has the "
                        "account's mail; sign out again to remove it"));
  }

  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  std::vector<std::string> purged;
  std::optional<CoreError> failed;
  for (const store::Account& a : *accounts) {
    if (auto r = co_await purge_account(a.id); !r) {
      log.warn("sign-out could not remove an account's local copy", {{"account", a.id}, {"error", r.error()}});
      if (!failed) failed.emplace(std::move(r.error()));
      continue;
    }
    purged.push_back(a.id);
  }
  if (!purged.empty()) events_.send(CoreEvent::sync(accounts_removed(std::move(purged))));
  if (failed) co_return std::unexpected(std::move(*failed));
  if (auto r = co_await store_.delete_meta(kSignOutPendingKey); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));
  co_return Done{};
}

asio::awaitable<bool> Core::wait_sign_out_unfinished() {
  bool ended = true;
  for (const Stopped& s : sign_out_unfinished_) ended = co_await wait_ended(s) && ended;
  if (ended) sign_out_unfinished_.clear();
  co_return ended;
}

asio::awaitable<bool> Core::wait_ended(const Stopped& stopped) {
  const auto grace = stop_grace();
  std::vector<base::Stopping> tasks;
  for (const base::Task<void>& t : stopped.tasks)
    tasks.push_back({t, [] { log.warn("live session task did not end in time after its abort"); }});
  auto clock = base::system_clock();
  bool ended = co_await base::stop_all_within(*clock, std::move(tasks), grace, grace);
  if (stopped.engine) ended = co_await stopped.engine->wait_stopped(grace) && ended;
  if (stopped.outbox) co_await stopped.outbox.join();
  co_return ended;
}

asio::awaitable<Done> Core::remove_account(std::string_view account_id) {
  const std::string id(account_id);
  auto accounts = co_await store_.list_accounts();
  if (!accounts) co_return std::unexpected(CoreError(std::move(accounts.error())));
  const auto it = std::find_if(accounts->begin(), accounts->end(), [&](const store::Account& a) { return a.id == id; });
  if (it == accounts->end()) co_return std::unexpected(CoreError::not_found());
  if (it->is_personal)
    co_return std::unexpected(
        CoreError::invalid_input("cannot remove the personal account this way; sign out instead"));

  std::shared_ptr<sync::SyncEngine> engine;
  {
    auto live = co_await lock_live();
    engine = live->engine;
  }
  // The task's last writes must land before the purge, or rows come back.
  // One that has not ended leaves the rows in place: the engine keeps it,
  // and the next removal waits for it again before it purges.
  const auto stop = engine ? co_await engine->remove_account_and_wait(id, stop_grace())
                           : sync::SyncEngine::AccountStop::NoTask;
  engine.reset();
  if (stop == sync::SyncEngine::AccountStop::StillRunning) {
    log.warn("account removal kept the account's local copy: its sync task has not ended", {{"account", id}});
    co_return std::unexpected(
        CoreError::busy("removing the account is not finished: syncing did not stop in time, so this machine still "
                        "has the account's mail; remove it again to finish"));
  }
  if (auto r = co_await purge_account(id); !r) co_return std::unexpected(CoreError(std::move(r.error())));
  events_.send(CoreEvent::sync(accounts_removed({id})));
  co_return Done{};
}

}  // namespace vantle::core
