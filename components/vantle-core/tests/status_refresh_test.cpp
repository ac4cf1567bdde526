// The live status that the sync event forwarder keeps (the phase rules,
// a stopped session's late events), the sync status built from it, and the
// session refresher's account diff against a session that grants, renames
// and revokes accounts.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include <vantle/base/task.hpp>
#include <vantle/core/core.hpp>

#include <vantle/test/core_fixture.hpp>
#include "held_pass.hpp"
#include "status_cell.hpp"

namespace vantle::core::test {
namespace {

using sync::SyncEvent;

TEST(LiveStatusRules, APhaseLastsWhileItsCountIsBelowItsTotal) {
  detail::StatusCell cell;
  auto watch = cell.watch();
  const std::uint64_t session = cell.begin_session();
  struct Step {
    SyncEvent event;
    std::optional<std::string> phase;
    ConnectionState connection;
    bool auth_failed = false;
  };
  const Step steps[] = {
      {SyncEvent{SyncEvent::Progress{"mail", 0, 10}}, "mail", ConnectionState::offline},
      {SyncEvent{SyncEvent::Connection{ConnectionState::push}}, "mail", ConnectionState::push},
      {SyncEvent{SyncEvent::Progress{"mail", 9, 10}}, "mail", ConnectionState::push},
      {SyncEvent{SyncEvent::Progress{"contacts", 3, 3}}, std::nullopt, ConnectionState::push},
      {SyncEvent{SyncEvent::Progress{"calendars", 0, 0}}, std::nullopt, ConnectionState::push},
      {SyncEvent{SyncEvent::Progress{"mail", 12, 10}}, std::nullopt, ConnectionState::push},
      {SyncEvent{SyncEvent::Connection{ConnectionState::polling}}, std::nullopt, ConnectionState::polling},
      {SyncEvent{SyncEvent::Connection{ConnectionState::offline, true}}, std::nullopt, ConnectionState::offline, true},
      {SyncEvent{SyncEvent::Connection{ConnectionState::push}}, std::nullopt, ConnectionState::push},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(cell.apply(session, s.event));
    LiveStatus got = cell.read();
    EXPECT_EQ(got.push_since.has_value(), s.connection == ConnectionState::push);
    got.push_since.reset();
    EXPECT_EQ(got, (LiveStatus{s.phase, s.connection, s.auth_failed, std::nullopt, {}, std::nullopt}));
    EXPECT_EQ(watch.borrow(), s.connection);
  }
  // A stopped session reads offline without a phase, and its late events
  // change nothing.
  cell.end_session();
  EXPECT_EQ(cell.read(), LiveStatus{});
  EXPECT_EQ(watch.borrow(), ConnectionState::offline);
  EXPECT_FALSE(cell.apply(session, SyncEvent{SyncEvent::Progress{"mail", 0, 10}}));
  EXPECT_FALSE(cell.apply(session, SyncEvent{SyncEvent::Connection{ConnectionState::push}}));
  EXPECT_EQ(cell.read(), LiveStatus{});
  // A watch made later starts from the latest value.
  EXPECT_EQ(cell.watch().borrow(), ConnectionState::offline);
}

// Whoever reads the status later (a page opened after push came up) can
// tell whether a pass has seen what push did not announce: the moment push
// went live is the core's, kept while push lasts and gone when it breaks.
TEST(LiveStatusRules, PushIsStampedWhenItGoesLiveAndKeptWhileItLasts) {
  detail::StatusCell cell;
  const std::uint64_t session = cell.begin_session();
  const auto push = SyncEvent{SyncEvent::Connection{ConnectionState::push}};
  EXPECT_EQ(cell.read().push_since, std::nullopt);
  const std::int64_t before = base::unix_now();
  cell.apply(session, push);
  const std::optional<std::int64_t> since = cell.read().push_since;
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before);
  EXPECT_LE(*since, base::unix_now());
  // Another word of push (the loop's announcement) is no new start.
  cell.apply(session, SyncEvent{SyncEvent::Progress{"mail", 0, 1}});
  cell.apply(session, push);
  EXPECT_EQ(cell.read().push_since, since);
  for (const auto state : {ConnectionState::polling, ConnectionState::offline}) {
    cell.apply(session, SyncEvent{SyncEvent::Connection{state}});
    EXPECT_EQ(cell.read().push_since, std::nullopt);
    cell.apply(session, push);
    ASSERT_TRUE(cell.read().push_since);
    EXPECT_GE(*cell.read().push_since, *since);
  }
  cell.end_session();
  EXPECT_EQ(cell.read().push_since, std::nullopt);
}

class StatusAndRefresh : public CoreFixture {
 protected:
  // The fake's session with other accounts and state.
  void serve_session(std::vector<std::pair<std::string, std::string>> accounts, std::string state) {
    std::lock_guard lock(session_mutex_);
    std::string list;
    for (const auto& [id, name] : accounts) {
      if (!list.empty()) list += ',';
      list += "\"" + id + "\":{\"name\":\"" + name + "\",\"isPersonal\":" + (id == kAccount ? "true" : "false") +
              ",\"isReadOnly\":false,\"accountCapabilities\":{\"urn:ietf:params:jmap:core\":{},"
              "\"urn:ietf:params:jmap:mail\":{}}}";
    }
    const std::string base = server->base_url();
    session_ = R"({"capabilities":{"urn:ietf:params:jmap:core":{"maxSizeUpload":50000000,"maxConcurrentUpload":4,)"
               R"("maxSizeRequest":10000000,"maxConcurrentRequests":4,"maxCallsInRequest":16,"maxObjectsInGet":500,)"
               R"("maxObjectsInSet":500,"collationAlgorithms":[]},"urn:ietf:params:jmap:mail":{}},"accounts":{)" +
               list + R"(},"primaryAccounts":{"urn:ietf:params:jmap:mail":")" + kAccount + R"("},"username":")" +
               kAccount + R"(","apiUrl":")" + base + R"(/jmap/","downloadUrl":")" + base +
               R"(/jmap/download/{accountId}/{blobId}/{name}?accept={type}","uploadUrl":")" + base +
               R"(/jmap/upload/{accountId}/","state":")" + state + R"("})";
    if (!routed_) {
      routed_ = true;
      server->http().set_interceptor([this](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
        if (r.target != "/.well-known/jmap") return std::nullopt;
        std::lock_guard lock(session_mutex_);
        testing::Reply reply;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = session_;
        return reply;
      });
    }
    // The API's answers carry the new state, which the engine notices.
    server->set_session_state(std::move(state));
  }

  // Signed in, with a shared account "shared-1" whose first pass is held
  // (see HeldPass) and whose task is given `grace` to stop; null when the
  // pass was never held.
  std::shared_ptr<HeldPass> hold_shared_accounts_pass(bool stops_when_aborted, std::chrono::milliseconds grace) {
    auto held = std::make_shared<HeldPass>(io, "shared-1", stops_when_aborted);
    SyncSettings settings;
    settings.runtime.steps = held_pass_steps(held);
    settings.stop_grace = grace;
    core->set_sync_settings(std::move(settings));
    sign_in();
    if (HasFatalFailure()) return nullptr;
    if (!await(store->upsert_account(store::Account{"shared-1", "Team", false, false}))) return nullptr;
    if (!await(core->start_sync())) return nullptr;
    if (!run_until([&] { return held->entered; })) return nullptr;
    return held;
  }

  std::vector<SyncEvent::AccountsChanged> accounts_changes(base::BroadcastReceiver<CoreEvent>& rx) {
    std::vector<SyncEvent::AccountsChanged> out;
    for (const auto& e : drain(rx))
      if (const auto* s = e.as_sync())
        if (const auto* a = s->as<SyncEvent::AccountsChanged>()) out.push_back(*a);
    return out;
  }

  // Until the engine has sent a request whose answer carries the new state
  // and the refresher has announced what changed.
  std::vector<SyncEvent::AccountsChanged> refreshed(base::BroadcastReceiver<CoreEvent>& rx) {
    auto engine = await(core->engine());
    EXPECT_TRUE(engine);
    std::vector<SyncEvent::AccountsChanged> seen;
    EXPECT_TRUE(run_until([&] {
      if (engine) (*engine)->request_sync(kAccount, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
      for (auto& a : accounts_changes(rx)) seen.push_back(std::move(a));
      return !seen.empty();
    }));
    return seen;
  }

  std::mutex session_mutex_;
  std::string session_;
  bool routed_ = false;
};

TEST_F(StatusAndRefresh, TheRefresherAddsRenamesAndRemovesAccounts) {
  sign_in();
  ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  auto rx = core->subscribe();

  serve_session({{kAccount, "Alice"}, {"shared-1", "Team <team@example.test>"}}, "s2");
  auto added = refreshed(rx);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].added, std::vector<std::string>{"shared-1"});
  EXPECT_TRUE(added[0].removed.empty());
  auto accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[1], (store::Account{"shared-1", "Team <team@example.test>", false, false}));

  serve_session({{kAccount, "Alice"}, {"shared-1", "Renamed team"}}, "s3");
  auto renamed = refreshed(rx);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_TRUE(renamed[0].added.empty());
  EXPECT_TRUE(renamed[0].removed.empty());
  EXPECT_EQ(await(core->list_accounts())->at(1).name, "Renamed team");

  serve_session({{kAccount, "Alice"}}, "s4");
  auto removed = refreshed(rx);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].removed, std::vector<std::string>{"shared-1"});
  accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].id, kAccount);
}

// Sign-out while the refresher is stopping a revoked account's task, whose
// pass is still running: the purge comes only after the refresh, and so
// after that task, has ended, and the pass, let go once the purge is
// announced, writes nothing back. (The task ends when its grace runs out.)
TEST_F(StatusAndRefresh, SignOutWaitsForARefreshThatIsStoppingARevokedAccountsTask) {
  auto held = hold_shared_accounts_pass(true, 300ms);
  ASSERT_TRUE(held);
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  auto rx = core->subscribe();

  serve_session({{kAccount, "Alice"}}, "s2");
  // Until the refresher has taken the revoked account's task out of the
  // engine, and waits for it.
  ASSERT_TRUE(run_until([&] {
    (*engine)->request_sync(kAccount, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
    (*engine)->request_sync("shared-1", sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
    return core_logs.count({"request_sync for unknown account", "account=shared-1"}) > 0;
  }));
  auto signing_out = base::spawn(io.get_executor(), core->sign_out());
  ASSERT_TRUE(run_until([&] {
    if (announces_removal(rx, kAccount)) held->release();
    return signing_out.finished() && held->left;
  }));
  auto out = await(signing_out.join());
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error();
  EXPECT_TRUE(await(core->list_accounts())->empty());
  auto completed = await(store->get_meta(store::account_meta_key(store::AccountMeta::pass_completed_at, "shared-1")));
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, std::nullopt);
}

// A revoked account whose task does not stop (its pass ignores the abort)
// keeps its rows, which the pass would write back after a purge, and the
// refresh reports it; the refresh of the next session change, once the
// task has ended, purges them.
TEST_F(StatusAndRefresh, ARevokedAccountWhoseTaskDoesNotStopIsPurgedByALaterRefresh) {
  auto held = hold_shared_accounts_pass(false, 100ms);
  ASSERT_TRUE(held);
  auto engine = await(core->engine());
  ASSERT_TRUE(engine);
  auto rx = core->subscribe();

  serve_session({{kAccount, "Alice"}}, "s2");
  ASSERT_TRUE(run_until([&] {
    (*engine)->request_sync(kAccount, sync::ObjectTypes::mail(), sync::SyncReason::PostMutation);
    return core_logs.count({"live session refresh failed; will retry on the next signal",
                            "removing an account no longer shared with you is not finished"}) > 0;
  }));
  EXPECT_EQ(core_logs.count({"its sync task has not ended, so its rows stay", "account=shared-1"}), 1u);
  EXPECT_EQ(await(core->list_accounts())->size(), 2u);
  for (const auto& change : accounts_changes(rx)) EXPECT_TRUE(change.removed.empty());

  held->release();
  ASSERT_TRUE(run_until([&] { return held->left; }));
  EXPECT_TRUE(held->wrote);
  serve_session({{kAccount, "Alice"}}, "s3");
  auto removed = refreshed(rx);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].removed, std::vector<std::string>{"shared-1"});
  auto accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].id, kAccount);
  auto completed = await(store->get_meta(store::account_meta_key(store::AccountMeta::pass_completed_at, "shared-1")));
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, std::nullopt);
}

// Each account's time is that of its last completed pass; a time stored
// for its e-mails (which a pass that failed later, or the first walk half
// done, also writes) counts for nothing, nor does one that does not read.
TEST_F(StatusAndRefresh, TheSyncStatusGivesEachAccountsLastCompletedPassAndTheLatestOfThem) {
  auto none = await(core->sync_status());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SyncStatus{});
  for (const std::string& a : {std::string("a1"), std::string("a2"), std::string("a3"), std::string("a4")})
    ASSERT_TRUE(await(store->upsert_account(store::Account{a, a, a == "a1", false})));
  const auto completed = [&](const std::string& account, const std::string& at) {
    ASSERT_TRUE(await(store->set_meta(store::account_meta_key(store::AccountMeta::pass_completed_at, account), at)));
  };
  ASSERT_TRUE(await(store->put_sync_state("a3", sync::ObjectType::Email, std::string("s"), std::nullopt)));
  auto unsynced = await(core->sync_status());
  ASSERT_TRUE(unsynced);
  EXPECT_FALSE(unsynced->last_synced_at) << "a stored e-mail state is no completed pass";

  completed("a1", "100");
  completed("a2", "200");
  completed("a4", "2OO");
  auto latest = await(core->sync_status());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->last_synced_at, 200);
  EXPECT_EQ(latest->accounts,
            (std::vector<AccountSyncStatus>{{"a1", 100}, {"a2", 200}, {"a3", std::nullopt}, {"a4", std::nullopt}}));
  EXPECT_EQ(latest->connection, ConnectionState::offline);
  EXPECT_FALSE(latest->auth_failed);
  EXPECT_FALSE(latest->syncing_phase);
}

}  // namespace
}  // namespace vantle::core::test
