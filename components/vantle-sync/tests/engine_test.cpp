// The engine end to end with its own steps, the session watch through the
// batches, and the local mutation entry.
#include <gtest/gtest.h>

#include <vantle/test/sync_fixture.hpp>
#include "recording_steps.hpp"

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

// Runs a real engine on a clock that the tests move by hand, so debounces and graces end exactly
// when a test says so. Tests use either the application's steps against the fake server or
// recording steps, which only note each pass and how long it should take. Events are read through
// one subscription and gathered in a list.
class EngineTest : public SyncFixture {
 protected:
  std::shared_ptr<SyncEngine> engine;
  // Optional because a receiver can only be had from a running engine.
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  // Grows with each collect() and is emptied by announced(), so a test should know which of the
  // two it counts with.
  std::vector<SyncEvent> seen;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  void TearDown() override {
    // The engine is let go before the base fixture takes down what it runs on.
    engine.reset();
    SyncFixture::TearDown();
  }
  void start(std::shared_ptr<const SyncSteps> steps) {
    engine = start_engine(std::move(steps));
    // Subscribed before the start-up is waited for, so that events of the first pass are not
    // missed.
    events.emplace(engine->subscribe());
    wait_for_startup();
  }
  // Polling only, the recording steps, the start-up pass done and its
  // events read.
  void start_recording() {
    server_options.no_event_source = true;
    start_server();
    rec->clock = clock;
    start(recording_steps(rec));
    advance(300ms);
    ASSERT_EQ(rec->passes.size(), 1u);
    announced();
  }
  // Returns all events gathered so far, not only the new ones. A test can therefore wait for a
  // total, such as two mail changes, and then look at the second by index.
  std::vector<SyncEvent>& collect() {
    for (auto& e : drain(*events)) seen.push_back(std::move(e));
    return seen;
  }
  // Returns the mail changes since the previous call and forgets everything read, session changes
  // included.
  std::vector<SyncEvent::MailChanged> announced() {
    auto out = mail_changes(collect());
    seen.clear();
    return out;
  }
  std::size_t session_changes() {
    std::size_t n = 0;
    for (const auto& e : collect()) n += e.as<SyncEvent::SessionChanged>() != nullptr;
    return n;
  }
  void store_mailboxes(const Ids& ids) {
    store::SyncBatch batch;
    for (const auto& id : ids) {
      jmap::Mailbox m;
      m.account_id = kAccount;
      m.id = id;
      m.name = "Mailbox " + id;
      batch.mailboxes.push_back(m);
    }
    ASSERT_TRUE(await(store->apply_batch(kAccount, std::move(batch))));
  }
};

TEST_F(EngineTest, AStartedAccountSyncsItsMailboxesAndTheSessionStateIsWatched) {
  server_options.no_event_source = true;
  start_server();
  put_mailbox("m1", "Inbox", "inbox");
  put_mailbox("m2", "Archive", "archive");
  // The answers now carry a state other than the one the client holds, which must be announced
  // once, however many answers the pass gets.
  server->set_session_state("s1");  // moved on since the client read it
  start(nullptr);                   // the application's steps
  advance(300ms);
  ASSERT_TRUE(run_until([&] { return !mail_changes(collect()).empty(); }));
  EXPECT_EQ(mail_changes(collect()).at(0).mailbox_ids, (Ids{"m1", "m2"}));
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2"}));
  EXPECT_EQ(session_changes(), 1u);

  // Once the core has read the new session, answers at that state are quiet.
  engine->set_session_state("s1");
  put_mailbox("m3", "Receipts");
  engine->request_sync(kAccount, ObjectTypes(ObjectTypes::MAILBOX), SyncReason::Push);
  settle();
  advance(300ms);
  // The list still holds the first change, so the new one makes two and is found at index 1.
  ASSERT_TRUE(run_until([&] { return mail_changes(collect()).size() == 2; }));
  EXPECT_EQ(mail_changes(collect()).at(1).mailbox_ids, Ids{"m3"});
  EXPECT_EQ(session_changes(), 1u);
}

TEST_F(EngineTest, AMoveIsStoredQueuedAnnouncedForBothMailboxesAndFollowedByASync) {
  start_recording();
  store_mailboxes({"m1", "m2"});

  ASSERT_TRUE(await(engine->queue_mutation(kAccount, {"e1", "e2"}, "m1", "m2")));
  auto changed = announced();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));
  EXPECT_EQ(logs.count({"sync requested", "reason=PostMutation", "\"ObjectTypes(MAILBOX | THREAD | EMAIL)\""}), 1u);

  // Into the mailbox they are in: still queued, and the id comes twice.
  ASSERT_TRUE(await(engine->queue_mutation(kAccount, {"e1"}, "m1", "m1")));
  EXPECT_EQ(announced().at(0).mailbox_ids, (Ids{"m1", "m1"}));
  auto ops = await(store->list_pending_ops(kAccount));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[1].kind.op_type(), "move");

  // Other changes name no mailbox: every stored one is announced. The
  // three changes came within one debounce: one pass follows.
  ASSERT_TRUE(await(engine->mutation_applied(kAccount, std::nullopt)));
  EXPECT_EQ(announced().at(0).mailbox_ids, (Ids{"m1", "m2"}));
  advance(300ms);
  // The start-up pass and one more, though three changes were made: the clock stood still between
  // them, so they share one debounce.
  EXPECT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(rec->passes.back().types, ObjectTypes::mail());

  // For an account without a task the change is still announced.
  ASSERT_TRUE(await(engine->mutation_applied("nobody@example.test", Ids{"x"})));
  EXPECT_EQ(logs.count({"request_sync for unknown account", "nobody@example.test"}), 1u);
}

TEST_F(EngineTest, ASubscriberMoreThan256EventsBehindLosesTheOldestAndIsToldHowMany) {
  start_recording();
  // The receiver was emptied by start_recording() and is not read during the loop, so the sums are
  // exact: 300 events against room for 256 lose the oldest 44, m0 to m43. The first read reports
  // that number, and reading then goes on at m44.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(await(engine->mutation_applied(kAccount, Ids{"m" + std::to_string(i)})));

  auto first = events->try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().lagged());
  EXPECT_EQ(first.error().skipped, 44u);
  auto kept = mail_changes(drain(*events));
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().mailbox_ids, Ids{"m44"});
  EXPECT_EQ(kept.back().mailbox_ids, Ids{"m299"});
}

TEST_F(EngineTest, ALocalChangeTheStoreRefusesIsNeitherAnnouncedNorSynced) {
  start_recording();
  store_mailboxes({"m1", "m2"});

  struct Case {
    const char* name;
    const char* table;  // dropped, so that the store job fails
    // A function rather than a ready awaitable, so the change is only started after its table has
    // been dropped.
    std::function<asio::awaitable<std::expected<void, SyncError>>()> change;
  } cases[] = {
      {"a move whose queueing fails", "pending_ops",
       [&] { return engine->queue_mutation(kAccount, {"e1"}, "m1", "m2"); }},
      {"a change whose mailboxes cannot be read", "mailboxes",
       [&] { return engine->mutation_applied(kAccount, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drop = std::string("DROP TABLE ") + c.table;
    ASSERT_TRUE(await(store->write([drop](store::Connection& conn) -> std::expected<void, store::StoreError> {
      if (auto done = conn.execute(drop); !done) return std::unexpected(store::StoreError(std::move(done.error())));
      return {};
    })));
    auto failed = await(c.change());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), SyncError::Kind::Store);
    EXPECT_TRUE(announced().empty());
    // Moves past the debounce, so a sync wrongly requested would have become a second pass by now.
    advance(300ms);
    EXPECT_EQ(logs.count({"sync requested", "reason=PostMutation"}), 0u);
    EXPECT_EQ(rec->passes.size(), 1u);
  }
}

// Each case puts an account in the middle of a pass and removes it with a grace of 10 seconds. A
// pass of 5 seconds ends by itself before the grace does; one of a minute is cut off when the
// grace ends. Stepping to one nanosecond before the end and then over it pins the exact moment.
TEST_F(EngineTest, RemovingAnAccountGivesItsPassAGraceOnTheEnginesClockThenAbortsIt) {
  start_recording();
  struct Case {
    std::string account;
    Clock::duration pass_takes;
    // Moves of the clock once the removal waits, and whether each ends it.
    std::vector<std::pair<Clock::duration, bool>> steps;
    bool aborted;
  };
  const Case cases[] = {
      {kAccount, 5s, {{5s - 1ns, false}, {1ns, true}}, false},
      {"second@example.test", 1min, {{10s - 1ns, false}, {1ns, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    rec->pass_takes = c.pass_takes;
    const std::size_t requested = logs.count({"sync requested", c.account});
    // A new account starts with a sync of its own. The fixture's account is already there, so
    // adding it returns false and a sync has to be requested.
    if (!engine->add_account(c.account)) engine->request_sync(c.account, ObjectTypes::mail(), SyncReason::Push);
    ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", c.account}) > requested; }));
    const std::size_t passes = rec->passes.size();
    advance(300ms);
    ASSERT_EQ(rec->passes.size(), passes + 1);
    // Log lines add up over the cases, so the count before the removal is the base for the check
    // after it.
    const std::size_t warned = logs.count({"account task did not stop in time; aborting it", c.account});

    std::optional<bool> removed;
    // Started alongside the test instead of awaited, because the removal waits for the clock and
    // only the test moves it.
    asio::co_spawn(io, engine->remove_account_and_wait(c.account, 10s),
                   [&](std::exception_ptr e, SyncEngine::AccountStop stop) {
                     removed = !e && stop == SyncEngine::AccountStop::Ended;
                   });
    settle();
    for (const auto& [by, ends] : c.steps) {
      advance(by);
      EXPECT_EQ(removed.has_value(), ends);
    }
    EXPECT_EQ(removed, std::optional<bool>(true));
    // Both cases report the task as ended; whether the pass was completed or cut off shows only
    // here and in the warning.
    EXPECT_EQ(rec->passes.back().finished, !c.aborted);
    EXPECT_EQ(logs.count({"account task did not stop in time; aborting it", c.account}), warned + (c.aborted ? 1 : 0));
    // Its task has ended and is not waited for again.
    EXPECT_EQ(await(engine->remove_account_and_wait(c.account, 10s)), SyncEngine::AccountStop::NoTask);
  }
}

TEST_F(EngineTest, AllAccountsStopWithinOneGraceHoweverManyThereAre) {
  start_recording();
  const Ids accounts = {kAccount, "second@example.test", "third@example.test"};
  // Set after the start-up pass, which therefore ends at once and is the single finished pass in
  // the last check.
  rec->pass_takes = 1min;
  for (const auto& a : accounts) {
    if (a != kAccount) {
      ASSERT_TRUE(engine->add_account(a));
    }
  }
  engine->request_sync(kAccount, ObjectTypes::mail(), SyncReason::Push);
  wait_for_startup(accounts.size());
  advance(300ms);
  // One start-up pass plus one running pass for each of the three accounts, four in all.
  ASSERT_EQ(rec->passes.size(), 1 + accounts.size()) << "each account is in a pass that outlasts the grace";

  engine->shutdown();
  std::optional<bool> stopped;
  asio::co_spawn(io, engine->wait_stopped(10s), [&](std::exception_ptr e, bool ended) { stopped = !e && ended; });
  settle();
  // Just short of the grace no task may have been aborted, so a limit shorter than the one asked
  // for would show here.
  advance(10s - 1ns);
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(logs.count({"account task did not stop in time; aborting it"}), 0u);
  // One move of the grace ends the wait for all of them: their graces ran
  // side by side, not one after the other.
  advance(1ns);
  ASSERT_TRUE(run_until([&] { return stopped.has_value(); }));
  EXPECT_EQ(stopped, std::optional<bool>(true));
  for (const auto& a : accounts) EXPECT_EQ(logs.count({"account task did not stop in time; aborting it", a}), 1u) << a;
  EXPECT_EQ(rec->finished(), 1u) << "only the start-up pass before the stop ended by itself";
}

}  // namespace
}  // namespace vantle::sync::test
