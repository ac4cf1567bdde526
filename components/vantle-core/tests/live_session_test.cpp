// The live session against the fake JMAP server: going online (twice),
// stopping, sign-out and account removal, with the events they send.
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vantle/base/task.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>

#include <vantle/test/case_table.hpp>
#include <vantle/test/core_fixture.hpp>
#include "held_pass.hpp"

namespace vantle::core::test {
namespace {

using sync::SyncEvent;

std::vector<SyncEvent::AccountsChanged> accounts_changes(const std::vector<CoreEvent>& events) {
  std::vector<SyncEvent::AccountsChanged> out;
  for (const auto& e : events)
    if (const auto* s = e.as_sync())
      if (const auto* a = s->as<SyncEvent::AccountsChanged>()) out.push_back(*a);
  return out;
}

class LiveSession : public CoreFixture {
 protected:
  // Until the first pass of the account has stored its e-mail state.
  void wait_for_first_pass() {
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  }

  // Until the first pass has completed: the time the status reports.
  void wait_for_completed_pass() {
    ASSERT_TRUE(run_until([&] {
      auto status = await(core->sync_status());
      return status && status->last_synced_at.has_value();
    }));
  }

  void remember_sign_in(const std::string& host, const std::string& email) {
    ASSERT_TRUE(await(store->set_meta("account.host", host)));
    ASSERT_TRUE(await(store->set_meta("account.email", email)));
    ASSERT_TRUE(keychain->set(host + ":" + email, base::Secret(R"({"receive":"r","send":"s"})")));
  }

  // The live session's forwarders and session refresher, as handles of
  // their own: stopping drops the session's, and these still tell when each
  // has ended.
  std::vector<base::Task<void>> live_tasks() {
    auto tasks = await([](std::shared_ptr<Core> core) -> asio::awaitable<std::vector<base::Task<void>>> {
      auto live = co_await core->lock_live();
      co_return std::vector<base::Task<void>>{live->sync_forwarder, live->session_refresher, live->outbox_forwarder};
    }(core));
    for (const auto& t : tasks) EXPECT_TRUE(t) << "not online";
    return tasks;
  }

  // Until every one of `tasks` has ended, aborted or not.
  void wait_ended(const std::vector<base::Task<void>>& tasks) {
    ASSERT_TRUE(run_until([&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.finished(); }); }));
  }

  // The account's first pass is held (see HeldPass); every later stop has
  // `grace`.
  std::shared_ptr<HeldPass> hold_first_pass(const std::string& account, bool stops_when_aborted,
                                            std::chrono::milliseconds grace) {
    auto held = std::make_shared<HeldPass>(io, account, stops_when_aborted);
    SyncSettings settings;
    settings.runtime.steps = held_pass_steps(held);
    settings.stop_grace = grace;
    core->set_sync_settings(std::move(settings));
    return held;
  }

  // A removal of a shared account whose task does not stop (its pass
  // ignores the abort): `remove` fails with `busy` and every row of the
  // account stays, as often as it is tried; the pass, let go, writes;
  // `remove` again, once the task has ended, purges the account (announced
  // when `announces`).
  void check_removal_waits_for_a_task_that_does_not_stop(const std::function<std::expected<void, CoreError>()>& remove,
                                                         const std::string& busy, bool announces) {
    auto held = hold_first_pass("shared-1", false, 100ms);
    ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, false})));
    sign_in();
    ASSERT_TRUE(run_until([&] { return held->entered; }));
    auto rx = core->subscribe();

    auto out = remove();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Busy);
    EXPECT_EQ(out.error().message(), busy);
    EXPECT_EQ(core_logs.count({"account task did not stop in time; aborting it", "account=shared-1"}), 1u);
    EXPECT_EQ(await(core->list_accounts())->size(), 2u);
    EXPECT_TRUE(accounts_changes(drain(rx)).empty());
    // The engine still has the task, removed as the account is: a second
    // try waits for it again rather than finding the account without one.
    auto second = remove();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy);
    EXPECT_EQ(await(core->list_accounts())->size(), 2u);

    held->release();
    ASSERT_TRUE(run_until([&] { return held->left; }));
    EXPECT_TRUE(held->wrote);
    auto again = remove();
    ASSERT_TRUE(again) << again.error();
    auto accounts = await(core->list_accounts());
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ(accounts->front().id, kAccount);
    EXPECT_EQ(pass_completed_at("shared-1"), std::nullopt);
    const auto changes = accounts_changes(drain(rx));
    if (announces) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0], (SyncEvent::AccountsChanged{{}, {"shared-1"}}));
    } else {
      EXPECT_TRUE(changes.empty());
    }
  }

  std::optional<std::string> pass_completed_at(const std::string& account) {
    return meta(store::account_meta_key(store::AccountMeta::pass_completed_at, account));
  }

  std::optional<std::string> meta(std::string_view key) {
    auto v = await(store->get_meta(key));
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
};

TEST_F(LiveSession, GoingOnlineSyncsEveryStoredAccountAndForwardsTheConnection) {
  auto rx = core->subscribe();
  auto watch = core->watch_connection();
  sign_in();
  EXPECT_TRUE(online());
  wait_for_first_pass();
  ASSERT_TRUE(run_until([&] { return core->live_status().connection != ConnectionState::offline; }));
  const ConnectionState now = core->live_status().connection;
  EXPECT_EQ(watch.borrow(), now);
  // The connection reached the status and the watch before the bridge.
  bool forwarded = false;
  for (const CoreEvent& e : drain(rx))
    if (const auto* s = e.as_sync())
      if (const auto* c = s->as<SyncEvent::Connection>()) forwarded = forwarded || c->state == now;
  EXPECT_TRUE(forwarded);
}

// The status says since when push has been live, on the core's clock: a
// page that opens later reads from it whether a pass has run since (the
// catch-up push asks for), not from when it happened to look.
TEST_F(LiveSession, TheStatusSaysSinceWhenPushIsLiveAndAPassCompletesAfterIt) {
  sign_in();
  ASSERT_TRUE(run_until([&] {
    auto status = await(core->sync_status());
    return status && status->connection == ConnectionState::push && status->push_since && status->last_synced_at &&
           *status->last_synced_at >= *status->push_since;
  }));
  const auto live = await(core->sync_status());
  ASSERT_TRUE(live);
  EXPECT_LE(*live->push_since, base::unix_now());
  // The same moment however often it is read.
  EXPECT_EQ(await(core->sync_status())->push_since, live->push_since);
}

// A server that refuses the credentials: the status says so (offline, with
// the refusal) and the send runner's watch reads offline, while the time of
// the last completed pass stays what it was.
TEST_F(LiveSession, RefusedCredentialsReachTheStatusTheWatchAndTheBridge) {
  sign_in();
  wait_for_completed_pass();
  const auto before = await(core->sync_status());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->accounts.size(), 1u);
  EXPECT_EQ(before->accounts[0].account_id, kAccount);
  EXPECT_EQ(before->accounts[0].last_synced_at, before->last_synced_at);
  auto rx = core->subscribe();
  auto watch = core->watch_connection();

  server->require_bearer("a key this client does not have");
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  (*engine)->request_sync(kAccount, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
  ASSERT_TRUE(run_until([&] { return core->live_status().auth_failed; }));
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection, ConnectionState::offline);
  EXPECT_TRUE(status->auth_failed);
  EXPECT_EQ(status->last_synced_at, before->last_synced_at);
  EXPECT_EQ(watch.borrow(), ConnectionState::offline);
  bool forwarded = false;
  for (const CoreEvent& e : drain(rx))
    if (const auto* s = e.as_sync())
      if (const auto* c = s->as<SyncEvent::Connection>())
        forwarded = forwarded || *c == SyncEvent::Connection{ConnectionState::offline, true};
  EXPECT_TRUE(forwarded);
}

TEST_F(LiveSession, GoingOnlineWithoutStoredAccountsStartsNothingUntilOneAppears) {
  start_server();
  auto online_now = await(
      [](std::shared_ptr<Core> core,
         std::shared_ptr<jmap::JmapClient> client) -> asio::awaitable<std::expected<void, CoreError>> {
        auto live = co_await core->lock_live();
        live->jmap = client;
        co_return co_await core->go_online(*live);
      }(core, client));
  ASSERT_TRUE(online_now);
  EXPECT_FALSE(online());
  ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, "Alice", true, false})));
  ASSERT_TRUE(await(core->start_sync()));
  EXPECT_TRUE(online());
  wait_for_first_pass();
}

TEST_F(LiveSession, GoingOnlineAgainKeepsTheEngineAndStartsOnlyNewAccounts) {
  sign_in();
  auto first = await(core->engine());
  ASSERT_TRUE(first);
  ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, true})));
  ASSERT_TRUE(await(core->start_sync()));
  auto second = await(core->engine());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  // The new account has a task now: it is the one asked for a sync.
  (*second)->request_sync("shared-1", sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
  EXPECT_EQ(core_logs.count({"request_sync for unknown account"}), 0u);
  (*second)->request_sync("nobody", sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
  EXPECT_EQ(core_logs.count({"request_sync for unknown account", "account=nobody"}), 1u);
}

TEST_F(LiveSession, StoppingResetsTheStatusAndPublishesOffline) {
  sign_in();
  wait_for_completed_pass();
  ASSERT_TRUE(run_until([&] { return core->live_status().connection != ConnectionState::offline; }));
  auto watch = core->watch_connection();
  const auto tasks = live_tasks();
  auto stopped = await([](std::shared_ptr<Core> core) -> asio::awaitable<bool> {
    auto live = co_await core->lock_live();
    auto stopped = core->stop_live(*live);
    co_return stopped.engine != nullptr&& bool(stopped.outbox) && live->jmap != nullptr &&
        live->send_credential.has_value();
  }(core));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(online());
  EXPECT_EQ(core->live_status(), LiveStatus{});
  EXPECT_EQ(watch.borrow(), ConnectionState::offline);
  // Whatever the aborted forwarder still had in hand does not bring it
  // back: it is the one that writes the status, and it has ended.
  wait_ended(tasks);
  EXPECT_EQ(core->live_status(), LiveStatus{});
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection, ConnectionState::offline);
  EXPECT_EQ(status->syncing_phase, std::nullopt);
  EXPECT_TRUE(status->last_synced_at.has_value());
}

TEST_F(LiveSession, SignOutRemovesTheCredentialsThenPurgesAndAnnouncesOnce) {
  sign_in();
  ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, true})));
  remember_sign_in("https://mail.example", "alice@example.test");
  wait_for_first_pass();
  auto rx = core->subscribe();
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  const auto tasks = live_tasks();
  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_FALSE(online());
  EXPECT_EQ(meta("account.host"), std::nullopt);
  EXPECT_EQ(meta("account.email"), std::nullopt);
  EXPECT_EQ(*keychain->get("https://mail.example:alice@example.test"), std::nullopt);
  auto accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
  EXPECT_EQ(stored_mailbox_ids(), std::vector<std::string>{});
  const auto changes = accounts_changes(drain(rx));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (SyncEvent::AccountsChanged{{}, {kAccount, "shared-1"}}));
  EXPECT_EQ(core->live_status(), LiveStatus{});
  // Nothing of the stopped session writes the account back afterwards:
  // every account task, the forwarders and the session refresher have ended.
  EXPECT_TRUE(await((*engine)->wait_stopped(kTaskStopGrace)));
  engine->reset();
  wait_ended(tasks);
  EXPECT_TRUE(await(core->list_accounts())->empty());
  EXPECT_EQ(stored_state(sync::ObjectType::Email), std::nullopt);
}

// A pass still running when sign-out starts must not write after the
// purge. The pass here is let go only once the purge is announced; sign-out
// waits for it, until its grace runs out and the task is aborted. The
// engine is also held elsewhere (as by a command in the middle of a call),
// so that sign-out's dropping it does not abort the pass.
TEST_F(LiveSession, SignOutPurgesOnlyOnceAPassInFlightHasEnded) {
  auto held = hold_first_pass(kAccount, true, 300ms);
  sign_in();
  remember_sign_in("https://mail.example", "alice@example.test");
  ASSERT_TRUE(run_until([&] { return held->entered; }));
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  auto rx = core->subscribe();
  auto signing_out = base::spawn(io.get_executor(), core->sign_out());
  ASSERT_TRUE(run_until([&] {
    if (announces_removal(rx, kAccount)) held->release();
    return signing_out.finished() && held->left;
  }));
  auto out = await(signing_out.join());
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error();
  EXPECT_TRUE(await((*engine)->wait_stopped(kTaskStopGrace)));
  EXPECT_TRUE(await(core->list_accounts())->empty());
  EXPECT_EQ(pass_completed_at(kAccount), std::nullopt);
  EXPECT_EQ(stored_mailbox_ids(), std::vector<std::string>{});
  EXPECT_EQ(stored_state(sync::ObjectType::Email), std::nullopt);
}

// A task that has not ended after twice the grace keeps sign-out from
// purging underneath it, and sign-out says so instead of reporting it done.
// The credentials are gone all the same, so nothing signs back in or syncs
// meanwhile; a repeated sign-out, once the task has ended, purges.
TEST_F(LiveSession, ATaskThatDoesNotStopKeepsSignOutFromPurgingUntilItHasEnded) {
  auto held = hold_first_pass(kAccount, false, 100ms);
  sign_in();
  remember_sign_in("https://mail.example", "alice@example.test");
  ASSERT_TRUE(run_until([&] { return held->entered; }));
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  auto rx = core->subscribe();

  auto out = await(core->sign_out());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Busy);
  EXPECT_EQ(out.error().message(),
            "sign-out is not finished: syncing did not stop in time, so this machine still has the account's mail; "
            "sign out again to remove it");
  EXPECT_EQ(core_logs.count({"account task did not stop in time; aborting it", "account=" + kAccount}), 1u);
  EXPECT_FALSE(online());
  EXPECT_EQ(*keychain->get("https://mail.example:alice@example.test"), std::nullopt);
  EXPECT_EQ(meta("account.host"), std::nullopt);
  EXPECT_EQ(meta("account.email"), std::nullopt);
  EXPECT_EQ(await(core->list_accounts())->size(), 1u);
  EXPECT_TRUE(accounts_changes(drain(rx)).empty());
  ASSERT_TRUE(await(core->start_sync()));
  EXPECT_FALSE(online());

  held->release();
  EXPECT_TRUE(await((*engine)->wait_stopped(kTaskStopGrace)));
  EXPECT_TRUE(held->wrote);
  engine->reset();
  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_TRUE(await(core->list_accounts())->empty());
  EXPECT_EQ(pass_completed_at(kAccount), std::nullopt);
  const auto changes = accounts_changes(drain(rx));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (SyncEvent::AccountsChanged{{}, {kAccount}}));
}

// A sign-out whose task does not stop leaves the accounts' copy behind with
// no one signed in. The next start, on the same profile, finishes it before
// anything else: the mail, the draft and the queued change go, and nothing
// signs back in.
TEST_F(LiveSession, ASignOutThatDidNotFinishIsFinishedByTheNextStart) {
  auto held = hold_first_pass(kAccount, false, 100ms);
  sign_in();
  remember_sign_in("https://mail.example", "alice@example.test");
  ASSERT_TRUE(run_until([&] { return held->entered; }));
  ASSERT_TRUE(await(store->save_draft(
      store::DraftRow{"", kAccount, std::nullopt, R"({"accountId":")" + kAccount + R"("})", true, 0})));
  ASSERT_TRUE(await(store->set_keywords(kAccount, {"e-unknown"}, {"$seen"}, {})));
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  auto out = await(core->sign_out());
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), CoreError::Kind::Busy);
  EXPECT_EQ(meta(kSignOutPendingKey), "1");
  EXPECT_EQ(await(core->list_accounts())->size(), 1u);

  // The application closes, and the held pass with it.
  held->release();
  EXPECT_TRUE(await((*engine)->wait_stopped(kTaskStopGrace)));
  engine->reset();
  core.reset();
  auto opened = Core::open(io.get_executor(), dir.path(), keychain);
  ASSERT_TRUE(opened) << opened.error();
  core = std::move(*opened);
  store.emplace(core->store());
  auto rx = core->subscribe();

  auto restored = await(core->restore_session());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->empty());
  EXPECT_EQ(core_logs.count({"finishing the sign-out that had not finished before the application closed"}), 1u);
  EXPECT_EQ(stored_mailbox_ids(), std::vector<std::string>{});
  EXPECT_EQ(stored_state(sync::ObjectType::Email), std::nullopt);
  EXPECT_TRUE(await(store->dirty_drafts(kAccount))->empty());
  EXPECT_TRUE(await(store->list_pending_ops(kAccount))->empty());
  EXPECT_EQ(meta(kSignOutPendingKey), std::nullopt);
  const auto changes = accounts_changes(drain(rx));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (SyncEvent::AccountsChanged{{}, {kAccount}}));
  ASSERT_TRUE(await(core->start_sync()));
  EXPECT_FALSE(online());
  // Finished: a later start has nothing more to do.
  ASSERT_TRUE(await(core->restore_session()));
  EXPECT_EQ(core_logs.count({"finishing the sign-out that had not finished before the application closed"}), 1u);
}

// A store reader job that waits until it is let go.
struct HeldRead {
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();
  std::future<void> taken = started.get_future();
};

std::shared_ptr<HeldRead> hold_a_reader(const store::Store& store) {
  auto held = std::make_shared<HeldRead>();
  // Submitted at the call; its answer is not waited for.
  auto answer = store.read([held](store::Connection&) -> std::expected<int, store::StoreError> {
    held->started.set_value();
    held->let_go.wait();
    return 0;
  });
  return held;
}

// Commands that write rows of kAccount; true when they succeeded.
asio::awaitable<bool> save_a_draft(std::shared_ptr<Core> core) {
  auto draft = json::parse(R"({"accountId":")" + kAccount + R"(","subject":"late"})");
  auto saved = co_await core->save_draft(std::move(*draft));
  co_return saved.has_value();
}

asio::awaitable<bool> mark_read(std::shared_ptr<Core> core) {
  // Named: GCC 12 cannot take a braced list into a coroutine's call here.
  std::vector<std::string> ids{"e-unknown"}, add{"$seen"};
  auto marked = co_await core->set_keywords(kAccount, std::move(ids), std::move(add), {});
  co_return marked.has_value();
}

// A command in flight while sign-out purges: past its check that the account
// is stored, with its write still to come. It runs on a context of its own,
// which the test runs by hand, and the store's two readers are held so that
// it stops right after its first read, the check. The purge waits for it,
// so that what it writes goes with the account instead of staying behind.
TEST_F(LiveSession, SignOutPurgesOnlyOnceTheCommandsInFlightHaveWritten) {
  const struct {
    const char* name;
    asio::awaitable<bool> (*run)(std::shared_ptr<Core>);
  } commands[] = {{"saving a draft", save_a_draft}, {"marking read", mark_read}};
  std::size_t waited = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    sign_in();
    wait_for_completed_pass();
    asio::io_context own;
    auto first = hold_a_reader(*store);
    auto second = hold_a_reader(*store);
    first->taken.wait();
    second->taken.wait();
    auto running = base::spawn(own.get_executor(), command.run(core));
    own.poll();  // up to its first read, queued behind the held ones
    // The first held reader is let go: it answers the command's read, then
    // takes the next hold, and the command's next read waits.
    first->go.set_value();
    auto third = hold_a_reader(*store);
    third->taken.wait();
    own.poll();
    second->go.set_value();
    third->go.set_value();

    auto signing_out = base::spawn(io.get_executor(), core->sign_out());
    ASSERT_TRUE(run_until([&] {
      return signing_out.finished() || core_logs.count({"purge waits for the commands in flight"}) > waited;
    }));
    EXPECT_FALSE(signing_out.finished()) << "purged underneath the command";
    while (!running.finished()) own.run_one();
    ASSERT_TRUE(run_until([&] { return signing_out.finished(); }));
    auto out = await(signing_out.join());
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out) << out->error();
    waited = core_logs.count({"purge waits for the commands in flight"});
    EXPECT_TRUE(await(core->list_accounts())->empty());
    EXPECT_TRUE(await(store->dirty_drafts(kAccount))->empty());
    EXPECT_TRUE(await(store->list_pending_ops(kAccount))->empty());
  }
  EXPECT_EQ(waited, std::size(commands));
}

// The table of what the unsent work counts, which the page's fixture back
// end runs too.
struct UnsentCase {
  std::string name;
  std::size_t queued = 0;
  std::size_t in_flight = 0;
  std::size_t drafts = 0;
  std::vector<std::string> outbox;
  std::uint64_t pending_changes = 0;
  std::uint64_t unsent_messages = 0;
  std::uint64_t failed_messages = 0;
};
constexpr auto json_record(std::type_identity<UnsentCase>) {
  using C = UnsentCase;
  using json::field;
  return json::record("UnsentCase", field("name", &C::name), field("queued", &C::queued),
                      field("inFlight", &C::in_flight), field("drafts", &C::drafts), field("outbox", &C::outbox),
                      field("pendingChanges", &C::pending_changes), field("unsentMessages", &C::unsent_messages),
                      field("failedMessages", &C::failed_messages));
}
struct UnsentTable {
  std::vector<UnsentCase> cases;
};
constexpr auto json_record(std::type_identity<UnsentTable>) {
  return json::record("UnsentTable", json::field("cases", &UnsentTable::cases));
}

TEST_F(LiveSession, UnsentWorkCountsWhatTheSharedTableSays) {
  const auto table = vantle::test::read_case_table<UnsentTable>(std::string(VANTLE_CORE_TEST_DATA) +
                                                                "/unsent_cases.json");
  ASSERT_TRUE(table);
  ASSERT_GE(table->cases.size(), 4u);
  using S = store::OutboxState;
  // How an entry reaches each state from the undo window.
  const std::map<std::string, std::vector<S>> paths = {
      {"scheduled", {}},
      {"queued", {S::queued}},
      {"sending", {S::queued, S::sending}},
      {"sent", {S::queued, S::sending, S::sent}},
      {"failed_retryable", {S::queued, S::sending, S::failed_retryable}},
      {"failed", {S::queued, S::sending, S::failed}},
      {"cancelled", {S::cancelled}}};
  int n = 0;
  for (const UnsentCase& c : table->cases) {
    SCOPED_TRACE(c.name);
    // Spread over two stored accounts: the counts are of every stored account.
    const auto account = [&] { return ++n % 2 ? "a1" : "a2"; };
    ASSERT_TRUE(await(store->upsert_account(store::Account{"a1", "Alice", true, false})));
    ASSERT_TRUE(await(store->upsert_account(store::Account{"a2", "Team", false, false})));
    for (std::size_t i = 0; i < c.queued + c.in_flight; ++i) {
      auto op = await(store->set_keywords(account(), {fmt::format("e{}", n)}, {"$flagged"}, {}));
      ASSERT_TRUE(op);
      // A change a push has on its way to a server that does not answer
      // has not reached it.
      if (i >= c.queued) {
        ASSERT_TRUE(await(store->mark_ops_inflight({*op})));
      }
    }
    for (std::size_t i = 0; i < c.drafts; ++i) {
      store::DraftRow draft;
      draft.local_id = fmt::format("draft-{}", ++n);
      draft.account_id = "a1";
      draft.payload = R"({"subject":"Lunch"})";
      ASSERT_TRUE(await(store->save_draft(std::move(draft))));
    }
    for (const std::string& state : c.outbox) {
      ASSERT_TRUE(paths.contains(state)) << state;
      auto id = await(store->enqueue_outbox(account(), fmt::format("d{}", n),
                                            fmt::format("00000000-0000-4000-8000-{:012}", n), 10));
      ASSERT_TRUE(id);
      S at = S::scheduled;
      for (S to : paths.at(state)) {
        ASSERT_TRUE(await(store->transition_outbox(*id, at, to, {})));
        at = to;
      }
    }
    // An entry of an account that is no longer stored is history.
    ASSERT_TRUE(await(store->enqueue_outbox("gone", "d0", fmt::format("00000000-0000-4000-9000-{:012}", n), 10)));
    EXPECT_EQ(await(core->unsent_work()), (UnsentWork{c.pending_changes, c.unsent_messages, c.failed_messages}));
    // Signing out loses it all: nothing is left to count.
    ASSERT_TRUE(await(core->sign_out()));
    EXPECT_EQ(await(core->unsent_work()), (UnsentWork{0, 0, 0}));
  }
}

// "Sign in again" starts from the stored server and address; signing out forgets them.
TEST_F(LiveSession, TheSignInIdentityIsTheStoredServerAndAddressUntilSignOut) {
  const auto identity = [&]() -> std::optional<SignInIdentity> {
    auto r = await(core->sign_in_identity());
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(identity(), std::nullopt);
  ASSERT_TRUE(await(store->set_meta("account.host", "https://mail.example.test")));
  EXPECT_EQ(identity(), std::nullopt);  // half a sign-in is none
  ASSERT_TRUE(await(store->set_meta("account.email", "ada@example.test")));
  EXPECT_EQ(identity(), (SignInIdentity{"https://mail.example.test", "ada@example.test"}));
  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_EQ(identity(), std::nullopt);
}

TEST_F(LiveSession, SignOutWithoutAnythingStoredSendsNothingAndARepeatCarriesOn) {
  auto rx = core->subscribe();
  ASSERT_TRUE(await(core->sign_out()));
  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(LiveSession, SignOutWithOnlyTheHostSkipsTheKeychainAndDeletesBothKeys) {
  ASSERT_TRUE(await(store->set_meta("account.host", "https://mail.example")));
  ASSERT_TRUE(keychain->set("https://mail.example:", base::Secret("x")));
  ASSERT_TRUE(await(core->sign_out()));
  EXPECT_EQ(meta("account.host"), std::nullopt);
  EXPECT_TRUE(keychain->get("https://mail.example:")->has_value());
}

// The keychain refuses: nothing is purged and the settings stay, so that a
// repeated sign-out (or the next start) still finds what to remove.
class FailingKeychain final : public platform::KeychainStore {
 public:
  std::expected<void, platform::KeychainError> set(std::string_view, const base::Secret&) override { return {}; }
  std::expected<std::optional<base::Secret>, platform::KeychainError> get(std::string_view) override {
    return std::optional<base::Secret>{};
  }
  std::expected<void, platform::KeychainError> remove(std::string_view) override {
    return std::unexpected(platform::KeychainError{"the keyring is locked"});
  }
};

TEST_F(LiveSession, AKeychainFailureStopsSignOutBeforeAnythingIsPurged) {
  core.reset();
  auto opened = Core::open(io.get_executor(), dir.path(), std::make_shared<FailingKeychain>());
  ASSERT_TRUE(opened);
  core = *opened;
  store.emplace(core->store());
  sign_in();
  ASSERT_TRUE(await(store->set_meta("account.host", "https://mail.example")));
  ASSERT_TRUE(await(store->set_meta("account.email", "alice@example.test")));
  auto out = await(core->sign_out());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "keychain: the keyring is locked");
  EXPECT_FALSE(online());
  EXPECT_EQ(meta("account.host"), "https://mail.example");
  EXPECT_EQ(await(core->list_accounts())->size(), 1u);
}

TEST_F(LiveSession, RemovingAnAccountStopsItsTaskPurgesItAndAnnouncesIt) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, true})));
  sign_in();
  auto rx = core->subscribe();
  ASSERT_TRUE(await(core->remove_account("shared-1")));
  const auto changes = accounts_changes(drain(rx));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (SyncEvent::AccountsChanged{{}, {"shared-1"}}));
  auto accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().id, kAccount);
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  (*engine)->request_sync("shared-1", sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
  EXPECT_EQ(core_logs.count({"request_sync for unknown account", "account=shared-1"}), 1u);
}

// The user's removal, and the reconcile of a sign-in whose session no
// longer has the account, leave a task that does not stop the account's
// rows (it would write them back after a purge) and say so.
TEST_F(LiveSession, RemovingAnAccountWhoseTaskDoesNotStopPurgesOnlyOnceItHasEnded) {
  check_removal_waits_for_a_task_that_does_not_stop(
      [&] { return await(core->remove_account("shared-1")); },
      "removing the account is not finished: syncing did not stop in time, so this machine still has the account's "
      "mail; remove it again to finish",
      true);
}

TEST_F(LiveSession, ReconcilingAnAccountWhoseTaskDoesNotStopPurgesOnlyOnceItHasEnded) {
  check_removal_waits_for_a_task_that_does_not_stop(
      [&] { return await(core->reconcile_accounts(*client)); },
      "removing an account no longer shared with you is not finished: syncing did not stop in time, so this machine "
      "still has the account's mail; it is removed on the next try",
      false);
}

TEST_F(LiveSession, RemovalRefusesThePersonalAccountAndUnknownIds) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, "Alice", true, false})));
  auto rx = core->subscribe();
  auto personal = await(core->remove_account(kAccount));
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().message(), "cannot remove the personal account this way; sign out instead");
  auto unknown = await(core->remove_account("nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found");
  EXPECT_EQ(await(core->list_accounts())->size(), 1u);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(LiveSession, RemovalWhileOfflinePurgesWithoutAnEngine) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, true})));
  ASSERT_TRUE(await(core->remove_account("shared-1")));
  EXPECT_TRUE(await(core->list_accounts())->empty());
}

}  // namespace
}  // namespace vantle::core::test
