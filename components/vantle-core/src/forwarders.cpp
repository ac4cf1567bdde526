// The sync event forwarder and the session refresher.
#include <algorithm>

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>

#include "forwarders.hpp"
#include "log.hpp"

namespace vantle::core {

namespace asio = boost::asio;

namespace {}

namespace detail {

asio::awaitable<void> forward_sync_events(base::BroadcastReceiver<sync::SyncEvent> events,
                                          std::shared_ptr<StatusCell> status, std::uint64_t session,
                                          base::Broadcast<CoreEvent> out) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().closed()) co_return;
      log.warn("sync event forwarder lagged", {{"skipped", event.error().skipped}});
      continue;
    }
    // A stopped session's last events are not the interface's any more.
    if (!status->apply(session, *event)) continue;
    out.send(CoreEvent::sync(std::move(*event)));
  }
}

CoreError kept_revoked_account() {
  return CoreError::busy(
      "removing an account no longer shared with you is not finished: syncing did not stop in time, so this "
      "machine still has the account's mail; it is removed on the next try");
}

}  // namespace detail

asio::awaitable<void> Core::session_refresher(std::weak_ptr<Core> weak,
                                              base::BroadcastReceiver<sync::SyncEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().closed()) co_return;
      log.warn("session refresher lagged", {{"skipped", event.error().skipped}});
      continue;
    }
    if (!event->as<sync::SyncEvent::SessionChanged>()) continue;
    auto core = weak.lock();
    if (!core) co_return;
    if (auto r = co_await core->refresh_live_session(); !r)
      log.warn("live session refresh failed; will retry on the next signal", {{"error", r.error().message()}});
  }
}

asio::awaitable<std::expected<void, CoreError>> Core::refresh_live_session() {
  std::shared_ptr<jmap::JmapClient> client;
  std::shared_ptr<sync::SyncEngine> engine;
  {
    auto live = co_await lock_live();
    client = live->jmap;
    engine = live->engine;
  }
  if (!client || !engine) co_return std::expected<void, CoreError>{};

  auto session = co_await jmap::fetch_session(*client->http(), client->base_url(), *client->auth(), client->settings());
  if (!session) co_return std::unexpected(CoreError(std::move(session.error())));
  // The accounts change under the live lock, and only while the engine is
  // still the live one: a stop (sign-out, another sign-in) waits for the
  // writes, the tasks started and the removals awaited here, so that none
  // comes after it; once stopped, this session's refresh writes nothing.
  auto live = co_await lock_live();
  if (live->engine != engine) co_return std::expected<void, CoreError>{};
  auto stored = co_await store_.list_accounts();
  if (!stored) co_return std::unexpected(CoreError(std::move(stored.error())));

  std::vector<std::string> added, removed;
  bool changed = false;
  for (const auto& [id, account] : session->accounts) {
    const store::Account row{id, account.name, account.is_personal, account.is_read_only};
    const auto known = std::find_if(stored->begin(), stored->end(),
                                    [&](const store::Account& a) { return a.id == id; });
    if (known != stored->end() && *known == row) continue;
    if (auto r = co_await store_.upsert_account(row); !r) co_return std::unexpected(CoreError(std::move(r.error())));
    if (known != stored->end()) {
      changed = true;
      continue;
    }
    engine->add_account(id);
    log.info("shared account granted mid-session; sync started", {{"account", id}});
    added.push_back(id);
  }
  bool kept = false;
  for (const store::Account& a : *stored) {
    if (session->accounts.contains(a.id)) continue;
    // The task's last writes must land before the purge, or rows come back.
    // One that has not ended leaves the rows in place, for the refresh of
    // the next session change (or the next start) to purge once it has.
    if (co_await engine->remove_account_and_wait(a.id, stop_grace()) == sync::SyncEngine::AccountStop::StillRunning) {
      log.warn("account revoked mid-session; its sync task has not ended, so its rows stay", {{"account", a.id}});
      kept = true;
      continue;
    }
    if (auto r = co_await purge_account(a.id); !r) co_return std::unexpected(CoreError(std::move(r.error())));
    log.info("account revoked mid-session; sync stopped and rows purged", {{"account", a.id}});
    removed.push_back(a.id);
  }
  std::sort(removed.begin(), removed.end());
  engine->set_session_state(session->state);
  if (!added.empty() || !removed.empty() || changed)
    events_.send(
        CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::AccountsChanged{std::move(added), std::move(removed)}}));
  if (kept) co_return std::unexpected(detail::kept_revoked_account());
  co_return std::expected<void, CoreError>{};
}

}  // namespace vantle::core
