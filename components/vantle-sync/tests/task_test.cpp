// The account task on the manual clock: debounce, retries with back-off,
// the draft-push tick, stopping, and the engine's task management.
#include <gtest/gtest.h>

#include <vantle/test/sync_fixture.hpp>
#include "recording_steps.hpp"
#include "task.hpp"

namespace vantle::sync::test {
namespace {

class AccountTaskTest : public SyncFixture {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<SyncEngine> engine;
  Clock::time_point t0;

  void SetUp() override {
    SyncFixture::SetUp();
    server_options.no_event_source = true;  // no push: the loop only polls, and rarely (below)
    start_server();
    rec->clock = clock;
  }
  void TearDown() override {
    engine.reset();
    SyncFixture::TearDown();
  }

  void start(bool reexpand = false) {
    SyncConfig config;
    config.poll_interval = std::chrono::hours(1000);
    engine = start_engine(recording_steps(rec, reexpand), config);
    t0 = clock->now();
    wait_for_startup();
  }

  // A request, read by the task before the clock moves on.
  void request(ObjectTypes types, SyncReason reason = SyncReason::Push) {
    engine->request_sync(kAccount, types, reason);
    settle();
  }

  milliseconds began(std::size_t pass) const {
    return std::chrono::duration_cast<milliseconds>(rec->passes.at(pass).began - t0);
  }
  std::size_t retry_lines(std::uint32_t attempt, std::int64_t delay_ms) const {
    const std::string a = "attempt=" + std::to_string(attempt) + " ";
    const std::string d = "retry_in_ms=" + std::to_string(delay_ms);
    return logs.count({"sync pass failed; scheduling retry", a, d});
  }
};

TEST_F(AccountTaskTest, RequestsCloseTogetherGiveOnePassOneDebounceAfterTheFirst) {
  start();
  advance(299ms);
  EXPECT_TRUE(rec->passes.empty());
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  EXPECT_EQ(began(0), 300ms);
  EXPECT_EQ(rec->passes[0].types, ObjectTypes::all());

  // Ten requests within 100 ms, then one 250 ms after the first.
  const std::uint8_t kinds[] = {ObjectTypes::MAILBOX, ObjectTypes::THREAD, ObjectTypes::EMAIL};
  for (int i = 0; i < 10; ++i) {
    request(ObjectTypes(kinds[i % 3]));
    advance(10ms);
  }
  advance(150ms);
  request(ObjectTypes(ObjectTypes::CONTACT_CARD));
  advance(49ms);
  EXPECT_EQ(rec->passes.size(), 1u);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(began(1), 600ms);
  EXPECT_EQ(rec->passes[1].types,
            ObjectTypes(ObjectTypes::MAILBOX | ObjectTypes::THREAD | ObjectTypes::EMAIL | ObjectTypes::CONTACT_CARD));
  EXPECT_EQ(logs.count({"sync requested", "reason=Push"}), 11u);
}

TEST_F(AccountTaskTest, RequestDuringAPassGivesASecondPassOneDebounceAfterItIsRead) {
  rec->pass_takes = 1s;
  start();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  request(ObjectTypes(ObjectTypes::EMAIL));
  advance(1s);  // the pass ends; the request is read now
  EXPECT_TRUE(rec->passes[0].finished);
  rec->pass_takes = {};
  advance(299ms);
  EXPECT_EQ(rec->passes.size(), 1u);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(began(1), 1600ms);
  EXPECT_EQ(rec->passes[1].types, ObjectTypes(ObjectTypes::EMAIL));
}

TEST_F(AccountTaskTest, FailedPassesRetryAfterDoublingDelaysCappedAtTheMaximum) {
  rec->fail_next(8);
  start();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  const std::int64_t delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::int64_t delay = delays[attempt - 1];
    EXPECT_EQ(retry_lines(attempt, delay), 1u);
    advance(milliseconds(delay - 1));
    EXPECT_EQ(rec->passes.size(), attempt);
    advance(1ms);
    ASSERT_EQ(rec->passes.size(), attempt + 1);
    // The retry covers what failed.
    EXPECT_EQ(rec->passes.back().types, ObjectTypes::all());
  }
  // The ninth pass succeeded; the next failure starts again at attempt 1.
  rec->fail_next(1);
  request(ObjectTypes(ObjectTypes::MAILBOX));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 10u);
  EXPECT_EQ(retry_lines(1, 1000), 2u);
}

TEST_F(AccountTaskTest, AnExceptionThatEndsTheTaskIsLoggedAndTheTaskRestartsWithBackOff) {
  rec->throw_next = 2;
  start();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  EXPECT_EQ(logs.count({"account task ended by an exception; restarting it", "error=\"injected fault\"", "attempt=1",
                        "restart_in_ms=1000"}),
            1u);
  // Restarted after the delay (and its store's answer), it passes over
  // every kind one debounce on; the second fault doubles the delay.
  advance(999ms);
  EXPECT_EQ(logs.count({"sync requested", "reason=Startup"}), 1u);
  advance(1ms);
  ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", "reason=Startup"}) == 2; }));
  advance(299ms);
  EXPECT_EQ(rec->passes.size(), 1u);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(rec->passes[1].types, ObjectTypes::all());
  EXPECT_EQ(logs.count({"account task ended by an exception; restarting it", "attempt=2", "restart_in_ms=2000"}), 1u);
  advance(2000ms);
  ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", "reason=Startup"}) == 3; }));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 3u);

  // The restarted task serves requests as before.
  request(ObjectTypes(ObjectTypes::MAILBOX));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 4u);
  EXPECT_EQ(rec->passes[3].types, ObjectTypes(ObjectTypes::MAILBOX));
}

TEST_F(AccountTaskTest, APollTickDoesNotShortenARetryWaitAndJoinsTheRetry) {
  start();
  advance(300ms);  // the start-up pass succeeds
  rec->fail_next(7);
  request(ObjectTypes(ObjectTypes::MAILBOX));
  advance(300ms);
  for (std::int64_t delay : {1000, 2000, 4000, 8000, 16000, 32000}) advance(milliseconds(delay));
  ASSERT_EQ(rec->passes.size(), 8u);  // start-up, then seven failures
  ASSERT_EQ(retry_lines(7, 60000), 1u);

  advance(1s);
  request(ObjectTypes(ObjectTypes::CONTACT_CARD), SyncReason::PollTick);
  advance(58999ms);
  EXPECT_EQ(rec->passes.size(), 8u);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 9u);
  EXPECT_EQ(rec->passes.back().types, ObjectTypes(ObjectTypes::MAILBOX | ObjectTypes::CONTACT_CARD));
}

// Queued work goes out as soon as there is a reason to think it can: the
// user changed something, or the push channel (back after the server was
// down) announces. Each cut is to one debounce, but never to less than the
// back-off's current step after the failure; the back-off goes on growing
// while the passes still fail.
TEST_F(AccountTaskTest, ALocalChangeOrPushCutsARetryWaitToOneDebounce) {
  struct Case {
    const char* name;
    SyncReason reason;
  } cases[] = {{"local change", SyncReason::PostMutation}, {"push", SyncReason::Push}};
  start();
  advance(300ms);  // the start-up pass succeeds
  std::size_t passes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec->fail_next(6);
    request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PollTick);
    advance(300ms);
    for (std::int64_t delay : {1000, 2000, 4000, 8000, 16000}) advance(milliseconds(delay));
    passes += 6;
    ASSERT_EQ(rec->passes.size(), passes);  // six failures: a retry in 32 s

    advance(5s);
    request(ObjectTypes(ObjectTypes::CONTACT_CARD), c.reason);
    advance(299ms);
    EXPECT_EQ(rec->passes.size(), passes);
    advance(1ms);
    ASSERT_EQ(rec->passes.size(), ++passes);  // 5.3 s into the wait, not 32 s
    EXPECT_EQ(rec->passes.back().types, ObjectTypes(ObjectTypes::MAILBOX | ObjectTypes::CONTACT_CARD));
    // It succeeded: nothing runs when the old retry would have.
    advance(30s);
    EXPECT_EQ(rec->passes.size(), passes);
  }

  // While passes still fail, each cut pass that fails waits out a longer
  // back-off, and a change right after a failure waits for its step.
  const std::size_t second_attempts = retry_lines(2, 2000);
  rec->fail_next(2);
  request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PostMutation);
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), ++passes);
  request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PostMutation);
  advance(999ms);
  EXPECT_EQ(rec->passes.size(), passes);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), ++passes);
  EXPECT_EQ(retry_lines(2, 2000), second_attempts + 1);
}

// During an outage every change the user makes (marking one message read)
// asks for a pass: the cut goes no lower than the back-off's step, and
// never below a few seconds once the step is longer.
TEST_F(AccountTaskTest, ChangesDuringAnOutageBringAPassOnlyEveryFloor) {
  start();
  advance(300ms);  // the start-up pass succeeds
  rec->fail_next(1000);
  request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PollTick);
  advance(300ms);  // the first failure: a retry in 1 s
  std::size_t passes = 2;
  ASSERT_EQ(rec->passes.size(), passes);
  // Each row: the floor after the failure that just happened, where the
  // step doubles from 1 s and the floor stops at 5 s.
  for (std::int64_t floor : {1000, 2000, 4000, 5000, 5000, 5000}) {
    SCOPED_TRACE(floor);
    // Five changes, one every 100 ms, from the failure on.
    for (int i = 0; i < 5; ++i) {
      request(ObjectTypes(ObjectTypes::EMAIL), SyncReason::PostMutation);
      advance(100ms);
    }
    advance(milliseconds(floor) - 501ms);
    EXPECT_EQ(rec->passes.size(), passes) << "a pass before the floor";
    advance(1ms);
    ASSERT_EQ(rec->passes.size(), ++passes);
  }
}

// A server that answers with Retry-After is not asked again before then,
// by the back-off or by a change the user makes meanwhile.
TEST_F(AccountTaskTest, ARetryAfterHoldsTheRetryAndTheCut) {
  start();
  advance(300ms);
  auto refused = [](std::uint64_t secs) {
    return SyncError(jmap::JmapError::refused_status("api request: http 503 Service Unavailable", secs));
  };
  rec->outcomes.push_back(refused(20));
  request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PollTick);
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(retry_lines(1, 20000), 1u);
  request(ObjectTypes(ObjectTypes::EMAIL), SyncReason::PostMutation);
  advance(19999ms);
  EXPECT_EQ(rec->passes.size(), 2u);
  advance(1ms);
  ASSERT_EQ(rec->passes.size(), 3u);
  EXPECT_EQ(rec->passes.back().types, ObjectTypes(ObjectTypes::MAILBOX | ObjectTypes::EMAIL));

  // A shorter wait than the step leaves the step; the cut still waits for it.
  rec->outcomes.push_back(refused(0));
  request(ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PollTick);
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 4u);
  EXPECT_EQ(retry_lines(1, 1000), 1u);
  request(ObjectTypes(ObjectTypes::EMAIL), SyncReason::Push);
  advance(999ms);
  EXPECT_EQ(rec->passes.size(), 4u);
  advance(1ms);
  EXPECT_EQ(rec->passes.size(), 5u);
}

TEST_F(AccountTaskTest, AFullResyncJoinsThePassItFallsIntoAndOutlivesAFailure) {
  start();
  advance(300ms);  // the start-up pass fetches nothing in full
  ASSERT_EQ(rec->passes.size(), 1u);
  EXPECT_TRUE(rec->passes[0].full_resync.empty());

  rec->fail_next(1);
  // A kind asked for in full is synced even when the request's kinds leave
  // it out, and a plain request for it does not take the full fetch back.
  engine->request_sync(kAccount, ObjectTypes(ObjectTypes::MAILBOX), SyncReason::PostMutation,
                       ObjectTypes(ObjectTypes::EMAIL | ObjectTypes::CALENDAR_EVENT));
  request(ObjectTypes(ObjectTypes::EMAIL | ObjectTypes::THREAD));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  const ObjectTypes full(ObjectTypes::EMAIL | ObjectTypes::CALENDAR_EVENT);
  EXPECT_EQ(rec->passes[1].types, full | ObjectTypes(ObjectTypes::MAILBOX | ObjectTypes::THREAD));
  EXPECT_EQ(rec->passes[1].full_resync, full);

  advance(1s);  // the retry still owes the full fetch
  ASSERT_EQ(rec->passes.size(), 3u);
  EXPECT_EQ(rec->passes[2].full_resync, full);

  request(ObjectTypes(ObjectTypes::EMAIL));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 4u);
  EXPECT_TRUE(rec->passes[3].full_resync.empty());
}

TEST_F(AccountTaskTest, DraftPushTicksEveryPeriodAndOnceAfterALongPass) {
  start();
  advance(29999ms);
  EXPECT_TRUE(rec->draft_pushes.empty());
  advance(1ms);
  ASSERT_EQ(rec->draft_pushes.size(), 1u);

  // A pass of 70 s: two ticks fall due meanwhile, one push follows it.
  rec->pass_takes = 70s;
  request(ObjectTypes(ObjectTypes::EMAIL));
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  advance(70s);
  EXPECT_TRUE(rec->passes[1].finished);
  ASSERT_EQ(rec->draft_pushes.size(), 2u);
  EXPECT_EQ(rec->draft_pushes[1] - t0, 100300ms);
  advance(29999ms);
  EXPECT_EQ(rec->draft_pushes.size(), 2u);
  advance(1ms);
  EXPECT_EQ(rec->draft_pushes.size(), 3u);
}

TEST_F(AccountTaskTest, RecurringEventsAreExpandedAgainAtTheStartAndOnceADay) {
  start(/*reexpand=*/true);
  ASSERT_EQ(rec->reexpansions.size(), 1u);
  EXPECT_EQ(rec->reexpansions[0], t0);
  EXPECT_EQ(logs.count({"re-expansion of recurring events failed; trying again later", "injected"}), 1u);
  advance(300ms);
  EXPECT_EQ(rec->passes.size(), 1u);  // the first pass is not held up
  advance(std::chrono::hours(24) - 300ms - 1ms);
  EXPECT_EQ(rec->reexpansions.size(), 1u);
  advance(1ms);
  ASSERT_EQ(rec->reexpansions.size(), 2u);
  EXPECT_EQ(rec->reexpansions[1] - t0, std::chrono::hours(24));
  advance(std::chrono::hours(24));
  EXPECT_EQ(rec->reexpansions.size(), 3u);
}

TEST_F(AccountTaskTest, AStopReadDuringAPassEndsTheTaskRightAfterIt) {
  rec->pass_takes = 10s;
  start();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  request(ObjectTypes(ObjectTypes::EMAIL));
  engine->shutdown();
  advance(10s);
  EXPECT_TRUE(rec->passes[0].finished);
  request(ObjectTypes(ObjectTypes::EMAIL));
  advance(1s);
  advance(31s);
  EXPECT_EQ(rec->passes.size(), 1u);
  EXPECT_TRUE(rec->draft_pushes.empty());
  EXPECT_EQ(logs.count({"request_sync for unknown account"}), 0u);
}

TEST_F(AccountTaskTest, AccountsGetOneTaskEachAndUnknownOnesAreLogged) {
  start();
  EXPECT_FALSE(engine->add_account(kAccount));
  advance(300ms);
  EXPECT_EQ(rec->passes.size(), 1u);
  EXPECT_EQ(logs.count({"sync requested", "reason=Startup"}), 1u);

  engine->request_sync("nobody@example.test", ObjectTypes::mail(), SyncReason::PostMutation);
  EXPECT_EQ(logs.count({"request_sync for unknown account", "account=nobody@example.test"}), 1u);

  // Removed and added again: a fresh task, which syncs everything.
  EXPECT_TRUE(engine->remove_account(kAccount));
  EXPECT_FALSE(engine->remove_account(kAccount));
  EXPECT_TRUE(engine->add_account(kAccount));
  wait_for_startup(2);
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 2u);
  EXPECT_EQ(rec->passes[1].types, ObjectTypes::all());
}

TEST_F(AccountTaskTest, DroppingTheEngineCutsAPassShortAndAnnouncesNothing) {
  rec->pass_takes = 10s;
  start();
  auto events = engine->subscribe();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  drain(events);
  engine.reset();
  // The pass's sleep ended with the task: nothing waits on the clock.
  ASSERT_TRUE(run_until([&] { return clock->sleeps_ahead() == 0; }));
  advance(10s);
  EXPECT_FALSE(rec->passes[0].finished);
  EXPECT_EQ(rec->passes.size(), 1u);
  EXPECT_TRUE(drain(events).empty());
  EXPECT_TRUE(events.is_closed());
}

TEST(RetryDelay, DoublesFromTheBaseUpToTheMaximum) {
  struct Case {
    std::uint32_t attempt;
    std::int64_t base, max, want;
  } cases[] = {{1, 1000, 60000, 1000},  {2, 1000, 60000, 2000},         {6, 1000, 60000, 32000},
               {7, 1000, 60000, 60000}, {100, 1000, 60000, 60000},      {0, 1000, 60000, 1000},
               {7, 100, 60000, 6400},   {UINT32_MAX, 100, 60000, 6400}, {7, INT64_MAX / 2, INT64_MAX, INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempt << " " << c.base);
    EXPECT_EQ(detail::retry_delay(c.attempt, milliseconds(c.base), milliseconds(c.max)).count(), c.want);
  }
}

}  // namespace
}  // namespace vantle::sync::test
