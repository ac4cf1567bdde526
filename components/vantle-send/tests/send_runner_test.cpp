// The send runner on a real store against the fake mail service over
// loopback HTTP, with a clock moved by hand: the undo window, sending,
// offline, back-off, bounded retries, recovery, lost replies, and the user
// actions racing the runner.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>

#include <vantle/test/case_table.hpp>
#include <vantle/test/no_random_source.hpp>

#include "runner_fixture.hpp"

namespace vantle::send::test {
namespace {

using S = store::OutboxState;
using testing::Reply;
using Route = testing::FakeMailService::Route;

// The first tests check the transition table, the error texts and the back-off series as plain
// functions; the rest drive a runner through RunnerBench. A typical test makes a runner, saves and
// enqueues a draft, scripts the service's reply, moves the clock past the ten-second undo window,
// makes a pass, and then reads the row, the published states and the requests received. Tests that
// call start() have the run task working beside them, so they wait for a state or a tick before
// they read. This list of states drives the exhaustive checks and must grow with the enum.
constexpr S kStates[] = {S::scheduled, S::queued, S::sending, S::sent, S::failed_retryable, S::failed, S::cancelled};

// All 49 pairs of states are compared, so a move that is wrongly allowed fails the test just as a
// missing one does. Sent and cancelled have no way out.
TEST(OutboxTransitions, TheWholeTable) {
  // Rows: from; the legal targets.
  const std::vector<std::pair<S, std::vector<S>>> legal = {
      {S::scheduled, {S::queued, S::cancelled}},
      {S::queued, {S::sending, S::cancelled}},
      {S::sending, {S::queued, S::sent, S::failed_retryable, S::failed}},
      {S::sent, {}},
      {S::failed_retryable, {S::queued, S::cancelled}},
      {S::failed, {S::queued}},
      {S::cancelled, {}},
  };
  for (const auto& [from, targets] : legal) {
    for (S to : kStates) {
      SCOPED_TRACE(fmt::format("{} -> {}", outbox_state_debug_name(from), outbox_state_debug_name(to)));
      EXPECT_EQ(can_transition_to(from, to), std::find(targets.begin(), targets.end(), to) != targets.end());
    }
  }
}

TEST(OutboxTransitions, UserActionsAndTheirTexts) {
  for (S s : kStates) {
    SCOPED_TRACE(store::outbox_state_word(s));
    // Cancel is open in exactly the states from which the table allows a move to cancelled.
    EXPECT_EQ(kCancel.allowed_from(s), s == S::scheduled || s == S::queued || s == S::failed_retryable);
    // The table lets sending go to queued as well, but a user's retry may not make that move.
    EXPECT_EQ(kRetry.allowed_from(s), s == S::failed || s == S::failed_retryable);
  }
  EXPECT_EQ(OutboxError::illegal_transition("cancel", S::sending).message(),
            "cannot cancel an outbox entry in state 'sending'");
  EXPECT_EQ(OutboxError::illegal_transition("retry", S::failed_retryable).message(),
            "cannot retry an outbox entry in state 'failed_retryable'");
  // message() uses the stored word for the state, debug() its CamelCase name.
  EXPECT_EQ(OutboxError::illegal_transition("retry", S::failed_retryable).debug(),
            "IllegalTransition { action: \"retry\", from: FailedRetryable }");
  EXPECT_EQ(OutboxError::not_found(42).message(), "outbox entry 42 not found");
  EXPECT_EQ(OutboxError::conflict(7).message(), "outbox entry 7 kept changing concurrently; reload and retry");
  EXPECT_EQ(OutboxError(store::StoreError::closed()).message(), "store is closed");
}

// Attempts 0 and 1 both wait 30 seconds, and from the fifth on the delay stays at an hour. The
// 1000 shows that a large count neither overflows nor runs off the end of the series.
TEST(OutboxBackoff, SeriesByAttempt) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> series = {{0, 30},   {1, 30},   {2, 120},  {3, 600},
                                                                      {4, 1800}, {5, 3600}, {6, 3600}, {1000, 3600}};
  for (auto [attempt, secs] : series) EXPECT_EQ(retry_backoff_secs(attempt), secs) << attempt;
}

class SendRunnerTest : public RunnerBench {};

TEST_F(SendRunnerTest, UndoWindowThenQueuedSendingSentAndTheDraftDeleted) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  EXPECT_EQ(entry.state, S::scheduled);
  EXPECT_EQ(entry.attempts, 0u);
  EXPECT_EQ(entry.subject, "Lunch");
  // The ten seconds are the undo window, counted on the runner's clock and not on the wall clock.
  EXPECT_EQ(row(entry.id).not_before, clock->unix_now() + 10);
  EXPECT_EQ(published(), std::vector<S>{S::scheduled});

  // Nine of the ten seconds have gone, so the pass must leave the entry alone.
  clock->advance(9s);
  pass();
  EXPECT_EQ(row(entry.id).state, S::scheduled);
  EXPECT_TRUE(service.requests(Route::send).empty());

  // The clock now equals not_before exactly, which already counts as due. One pass then carries
  // the entry all the way to sent.
  clock->advance(1s);
  pass();
  // published() empties the receiver, so the scheduled state read earlier does not show up again.
  EXPECT_EQ(published(), (std::vector<S>{S::queued, S::sending, S::sent}));
  const auto sent = row(entry.id);
  EXPECT_EQ(sent.state, S::sent);
  EXPECT_EQ(sent.attempts, 1u);
  EXPECT_FALSE(sent.last_error);
  EXPECT_FALSE(draft());
  // The entry still shows what was sent once the draft is gone.
  EXPECT_EQ(sent.subject, "Lunch");
  EXPECT_EQ(sent.to, (std::vector<EmailAddress>{{"Bob", "bob@example.test"}}));
  auto delivered = service.deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(delivered[0].subject, "Lunch");
  // The key on the wire is the one stored with the row, which is what lets a later attempt be
  // recognised as the same message.
  EXPECT_EQ(delivered[0].idempotency_key, sent.idempotency_key);

  // Nothing is due any more.
  clock->advance(3600s);
  pass();
  EXPECT_EQ(service.requests(Route::send).size(), 1u);
}

TEST_F(SendRunnerTest, StartedRunnerSendsAfterTheWindowWhenWoken) {
  make_runner().start();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  // The bench's tick is an hour, so moving the clock by ten seconds does not start a pass; the
  // wake does.
  runner->wake();
  ASSERT_TRUE(wait_for_state(entry.id, S::sent));
  EXPECT_EQ(service.delivery_count(), 1u);
}

TEST_F(SendRunnerTest, AStartedRunnerPassesOnItsClocksTick) {
  make_runner().start();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  // No wake: the hour's tick on the runner's clock finds the entry due.
  ASSERT_TRUE(tick());
  // tick() returns once the runner waits for its next tick, so its pass is over and the row can be
  // read without polling.
  EXPECT_EQ(row(entry.id).state, S::sent);
  EXPECT_EQ(service.delivery_count(), 1u);
}

TEST_F(SendRunnerTest, EnqueueingADraftTwiceReturnsTheEntryOnItsWay) {
  make_runner();
  save_draft();
  const auto first = enqueue();
  const auto again = enqueue();
  // The second call finds the draft's unsettled entry and returns it; it writes no new row and
  // publishes nothing.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(published(), std::vector<S>{S::scheduled});
  EXPECT_EQ(await(store.list_outbox(std::nullopt))->size(), 1u);

  // Still the same entry while it fails and waits for its retry.
  service.script(Route::send, Reply::text(503, "busy"));
  clock->advance(10s);
  pass();
  EXPECT_EQ(row(first.id).state, S::failed_retryable);
  EXPECT_EQ(enqueue().id, first.id);

  // Once it is settled, the draft can go out again as a new entry.
  ASSERT_TRUE(await(runner->cancel(std::stoll(first.id))));
  const auto fresh = enqueue();
  EXPECT_NE(fresh.id, first.id);
  // A new entry needs a new key: under the old one the service could take it for a message it has
  // already seen.
  EXPECT_NE(row(fresh.id).idempotency_key, row(first.id).idempotency_key);
}

TEST_F(SendRunnerTest, EachEntryGetsAFreshVersionFourKey) {
  make_runner();
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string id = "draft-" + std::to_string(i);
    save_draft(id);
    const std::string key = row(enqueue(id).id).idempotency_key;
    ASSERT_EQ(key.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at index 14, where the version digit stands,
    // and the fourth at index 19, whose digit holds the variant and must be 8, 9, a or b.
    EXPECT_EQ(key[14], '4') << key;
    EXPECT_NE(std::string("89ab").find(key[19]), std::string::npos) << key;
    // Parsing gives back the same text, so the key is stored in its canonical form.
    EXPECT_EQ(IdempotencyKey::parse(key)->text(), key);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 32u);
}

// With no random source no key is made that could match another message's:
// the send is refused, and nothing is written.
using SendRunnerNoRandomSourceDeathTest = SendRunnerTest;
// GoogleTest runs suites whose names end in DeathTest before the others; the alias gives the same
// fixture such a name.
TEST_F(SendRunnerNoRandomSourceDeathTest, EnqueueFailsAndWritesNothing) {
  // A plain fork would copy the calling thread alone, and await() in the child would wait for an
  // io thread that is not there. The threadsafe style starts the test binary again, so the child
  // builds its own bench with a running thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_runner();
  save_draft();
  // The child has to end by itself, and its exit code tells the step: 3 when the random source
  // could not be taken away, 4 when the enqueue succeeded, 5 when a row was written, 0 when all
  // went as wanted. The error goes to stderr because that is where the expected text is looked
  // for.
  EXPECT_EXIT(
      {
        if (!vantle::test::take_away_random_source()) std::_Exit(3);
        auto e = await(runner->enqueue(kAccount, "draft-1"));
        if (e) std::_Exit(4);
        std::fprintf(stderr, "%s\n", e.error().message().c_str());
        if (!await(store.list_outbox(std::nullopt))->empty()) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "store job failed: no random source for the message's idempotency key: ");
}

TEST_F(SendRunnerTest, OfflineKeepsEntriesQueuedUntilTheConnectionChanges) {
  connection.send(ConnectionState::offline);
  make_runner().start();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  runner->wake();
  // The undo window still ends while offline: the entry moves on to queued and stops there, short
  // of sending.
  ASSERT_TRUE(wait_for_state(entry.id, S::queued));
  // Another pass while offline changes nothing.
  ASSERT_TRUE(tick());
  EXPECT_EQ(row(entry.id).state, S::queued);
  EXPECT_TRUE(service.requests(Route::send).empty());

  // Neither a wake nor a tick follows, so the change of connection must itself set off the pass
  // that sends.
  connection.send(ConnectionState::push);
  ASSERT_TRUE(wait_for_state(entry.id, S::sent));
  EXPECT_EQ(service.delivery_count(), 1u);
}

TEST_F(SendRunnerTest, AConnectionChangeBeforeTheRunnerStartedIsNotMissed) {
  connection.send(ConnectionState::offline);
  make_runner();  // subscribed while offline
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  // The runner has no run task yet, so the test makes this pass itself; it queues the due entry
  // and sends nothing.
  pass();
  EXPECT_EQ(row(entry.id).state, S::queued);
  // Back online before the run task exists: its first pass reads the
  // latest state and sends.
  connection.send(ConnectionState::polling);
  runner->start();
  ASSERT_TRUE(wait_for_state(entry.id, S::sent));
}

TEST_F(SendRunnerTest, RetryableFailuresBackOffThenSucceed) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  // attempt -> delay before the next one
  const std::vector<std::pair<std::uint32_t, std::int64_t>> series = {{1, 30},   {2, 120},  {3, 600},
                                                                      {4, 1800}, {5, 3600}, {6, 3600}};
  // Each round fails once and then tries a second too early. In round two, for example, the wait
  // is 120 seconds: after 119 a pass leaves attempts at 2, and one second later the entry is due
  // for round three. The waits add up to 9,750 seconds, well under the day after which retries
  // end.
  for (auto [attempt, delay] : series) {
    SCOPED_TRACE(attempt);
    service.script(Route::send, Reply::text(503, "busy"));
    pass();
    const auto r = row(entry.id);
    EXPECT_EQ(r.state, S::failed_retryable);
    EXPECT_EQ(r.attempts, attempt);
    EXPECT_EQ(r.not_before, clock->unix_now() + delay);
    EXPECT_EQ(r.last_error, "server error: http 503: busy");
    // Not due a second early.
    clock->advance(std::chrono::seconds(delay - 1));
    pass();
    EXPECT_EQ(row(entry.id).attempts, attempt);
    clock->advance(1s);
  }
  // Nothing is scripted for this pass, so the service accepts the message. It is the seventh
  // attempt, and success clears the last error.
  pass();
  const auto done = row(entry.id);
  EXPECT_EQ(done.state, S::sent);
  EXPECT_EQ(done.attempts, 7u);
  EXPECT_FALSE(done.last_error);
  EXPECT_EQ(service.requests(Route::send).size(), 7u);
  // Every attempt carries the same key, so the service can tell a retry from a new message.
  for (const auto& r : service.requests(Route::send)) EXPECT_EQ(*r.header("Idempotency-Key"), done.idempotency_key);
}

TEST_F(SendRunnerTest, RateLimitWaitsAsLongAsTheServiceAsks) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  Reply limited = Reply::text(429);
  // Two hours is above both the 30 seconds a first failure would wait and the client's cap, so the
  // 3600 below can only come from this header.
  limited.headers.push_back({"Retry-After", "7200"});
  service.script(Route::send, limited);
  pass();
  // The client caps the ask at an hour.
  EXPECT_EQ(row(entry.id).not_before, clock->unix_now() + 3600);
  EXPECT_EQ(row(entry.id).last_error, "rate limited");
}

TEST_F(SendRunnerTest, AutomaticRetriesEndAfterTheAttemptLimit) {
  // The options must be set before make_runner, which hands them to the runner it creates.
  options.max_attempts = 3;
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  for (int i = 0; i < 3; ++i) {
    service.script(Route::send, Reply::text(502, fmt::format("down {}", i)));
    pass();
    // An hour is as long as the longest back-off, so the entry is due again in each round whatever
    // its attempt number.
    clock->advance(3600s);
  }
  const auto r = row(entry.id);
  // The third failure reaches the limit, so the entry goes to failed and not to failed_retryable,
  // and the pass further down sends nothing.
  EXPECT_EQ(r.state, S::failed);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_EQ(r.last_error, "server error: http 502: down 2");
  EXPECT_EQ(logs.count({"automatic retries exhausted", "attempts=3"}), 1u);
  pass();
  EXPECT_EQ(service.requests(Route::send).size(), 3u);
}

TEST_F(SendRunnerTest, AutomaticRetriesEndOnceTheEntryIsADayOld) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  service.script(Route::send, Reply::text(500, "first"));
  pass();
  EXPECT_EQ(row(entry.id).state, S::failed_retryable);
  // With the ten seconds before it, this makes the entry more than a day old. The next attempt is
  // still made, and its failure is final because of the age: it is only the second attempt, and
  // the back-off test shows six failures staying retryable.
  clock->advance(std::chrono::seconds(24 * 3600));
  service.script(Route::send, Reply::text(500, "late"));
  pass();
  EXPECT_EQ(row(entry.id).state, S::failed);
  EXPECT_EQ(row(entry.id).last_error, "server error: http 500: late");
}

TEST_F(SendRunnerTest, PermanentFailuresFailAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"401", Reply::json(R"({"error":"revoked"})", 401), "authentication failed"},
      {"400", Reply::json(R"({"error":"bad address"})", 400), "rejected by server: 400: bad address"},
      {"403", Reply::text(403), "rejected by server: 403: sender not permitted or key lacks send scope"},
  };
  make_runner();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own draft and entry. Those of earlier cases are already failed, so a pass
    // sends just the new one.
    const std::string id = fmt::format("d{}", n++);
    save_draft(id);
    const auto entry = enqueue(id);
    clock->advance(10s);
    service.script(Route::send, c.reply);
    pass();
    const auto r = row(entry.id);
    EXPECT_EQ(r.state, S::failed);
    EXPECT_EQ(r.attempts, 1u);
    // The 403 reply has no text of its own here, so the wording after the status is the client's.
    EXPECT_EQ(r.last_error, c.error);
    EXPECT_TRUE(draft(id));  // only a send deletes the draft
  }
}

// A message the service refuses for its size is refused on every attempt:
// the entry fails for good on the first one and is never sent again, however
// far the clock moves.
TEST_F(SendRunnerTest, AMessageTooLargeFailsAtOnceAndIsNeverSentAgain) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  service.script(Route::send, Reply::text(413, "payload too large"));
  pass();
  auto r = row(entry.id);
  EXPECT_EQ(r.state, S::failed);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.last_error, "message too large");
  for (int i = 0; i < 3; ++i) {
    clock->advance(3600s);
    pass();
  }
  EXPECT_EQ(service.requests(Route::send).size(), 1u);
  EXPECT_EQ(row(entry.id).state, S::failed);
  EXPECT_TRUE(draft("draft-1"));  // kept, for the user to shorten and send again
}

TEST_F(SendRunnerTest, UnsendableDraftsFailWithoutANetworkCall) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;  // none: the draft is deleted after enqueueing
    const char* error;
  };
  const std::vector<Case> cases = {
      {"deleted during the undo window", std::nullopt, "draft no longer exists for this outbox entry"},
      {"no recipients", R"({"from":{"email":"alice@example.test"},"subject":"s"})", "draft has no recipients"},
      {"no sender", R"({"to":[{"email":"b@x"}]})", "draft has no sender identity"},
      {"empty sender", R"({"from":{"email":""},"to":[{"email":"b@x"}]})", "draft has no sender address"},
      {"header injection", R"({"from":{"email":"a@x"},"to":[{"email":"b@x"}],"subject":"Hi\r\nBcc: e@x"})",
       "line breaks are not allowed in the subject"},
  };
  make_runner();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("d{}", n++);
    // The stand-by payload can be sent, so in the first case the deletion alone makes the entry
    // fail.
    save_draft(id, c.payload.value_or(R"({"from":{"email":"a@x"},"to":[{"email":"b@x"}]})"));
    // Enqueueing accepts a draft that cannot be sent; the request is built, and refused, only when
    // a pass takes the entry up.
    const auto entry = enqueue(id);
    if (!c.payload) {
      ASSERT_TRUE(await(store.delete_draft(id)));
    }
    clock->advance(10s);
    pass();
    EXPECT_EQ(row(entry.id).state, S::failed);
    EXPECT_EQ(row(entry.id).last_error, c.error);
  }
  // This counts requests on every route, so it also rules out a call made before the send itself.
  EXPECT_EQ(service.http().request_count(), 0u);
}

TEST_F(SendRunnerTest, StartUpReturnsEntriesLeftInSendingAndSendsThem) {
  save_draft();
  {
    // A run that ended while sending.
    make_runner();
    const auto entry = enqueue();
    // Moves made through the store bring the row to sending without any request going out.
    force(entry.id, S::scheduled, S::queued);
    force(entry.id, S::queued, S::sending);
    // The runner is dropped with the row still in sending, which is what the next runner finds in
    // the store.
    runner.reset();
  }
  clock->advance(10s);
  make_runner().start();
  // The entry went out of scope with the first runner, so its id is read back from the store,
  // where it is a number and not a string.
  const auto id = await(store.list_outbox(std::nullopt))->at(0).id;
  ASSERT_TRUE(wait_for_state(std::to_string(id), S::sent));
  EXPECT_EQ(logs.count({"requeued in-flight sends from previous run", "rows=1"}), 1u);
  EXPECT_EQ(service.delivery_count(), 1u);
}

TEST_F(SendRunnerTest, AReplyLostAfterTheServiceAcceptedIsDeliveredOnce) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  testing::FakeMailService::Scripted lost;
  // The service handles the request in full, then closes the connection in place of replying, so
  // the client cannot know that the message was accepted.
  lost.handle = true;
  lost.fault = Reply::Fault::close;
  service.script(Route::send, lost);
  pass();
  EXPECT_EQ(row(entry.id).state, S::failed_retryable);
  EXPECT_EQ(row(entry.id).last_error->rfind("network error: ", 0), 0u);
  // One message is already delivered although the row says that the send failed.
  EXPECT_EQ(service.delivery_count(), 1u);

  clock->advance(30s);
  pass();
  EXPECT_EQ(row(entry.id).state, S::sent);
  // The second request reached the service and was taken as sent, but its key was known, so
  // nothing was delivered again.
  EXPECT_EQ(service.delivery_count(), 1u);
  const auto sends = service.requests(Route::send);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(*sends[0].header("Idempotency-Key"), *sends[1].header("Idempotency-Key"));
}

TEST_F(SendRunnerTest, CancelWithinTheUndoWindowSendsNothing) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  auto cancelled = await(runner->cancel(std::stoll(entry.id)));
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ(cancelled->state, S::cancelled);
  clock->advance(60s);
  pass();
  EXPECT_EQ(row(entry.id).state, S::cancelled);
  // Cancelling keeps the draft, so the user can go on editing it or send it later.
  EXPECT_TRUE(draft());
  EXPECT_EQ(service.http().request_count(), 0u);
  EXPECT_EQ(published(), (std::vector<S>{S::scheduled, S::cancelled}));
}

// The table of outbox cases the page's fixture back end runs too.
struct ActionOutcome {
  std::optional<std::string> to;  // the state the action leaves
  // Set when the action must be refused, with the exact message; the check reads it first and
  // looks at the target state only when it is empty.
  std::optional<std::string> refusal;
};
struct ActionCase {
  std::string state;
  ActionOutcome cancel;
  ActionOutcome retry;
};
struct PathCase {
  std::string name;
  std::string path;  // send, cancel, refuse, retry
  // The states published while the path runs, in order and in their stored words. For retry they
  // start with the retry itself, not with the refusal before it.
  std::vector<std::string> states;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
};
// The status and error text with which the service answers on the refuse path.
struct Refused {
  unsigned status = 0;
  std::string error;
};
struct OutboxTable {
  Refused refused;
  std::vector<PathCase> paths;
  std::vector<ActionCase> actions;
};
// The empty tag carries nothing but a type, so each struct has its own overload, found through the
// namespace of the type it names. The quoted names are the keys in the JSON file and must match
// it.
constexpr auto json_record(std::type_identity<ActionOutcome>) {
  return json::record("ActionOutcome", json::field("to", &ActionOutcome::to),
                      json::field("refusal", &ActionOutcome::refusal));
}
constexpr auto json_record(std::type_identity<ActionCase>) {
  return json::record("ActionCase", json::field("state", &ActionCase::state),
                      json::field("cancel", &ActionCase::cancel), json::field("retry", &ActionCase::retry));
}
constexpr auto json_record(std::type_identity<PathCase>) {
  using P = PathCase;
  // The key lastError differs from its member's name; the others are spelled alike.
  return json::record("PathCase", json::field("name", &P::name), json::field("path", &P::path),
                      json::field("states", &P::states), json::field("attempts", &P::attempts),
                      json::field("lastError", &P::last_error));
}
constexpr auto json_record(std::type_identity<Refused>) {
  return json::record("Refused", json::field("status", &Refused::status), json::field("error", &Refused::error));
}
constexpr auto json_record(std::type_identity<OutboxTable>) {
  return json::record("OutboxTable", json::field("refused", &OutboxTable::refused),
                      json::field("paths", &OutboxTable::paths), json::field("actions", &OutboxTable::actions));
}

std::optional<OutboxTable> outbox_cases() {
  return vantle::test::read_case_table<OutboxTable>(std::string(VANTLE_CORE_TEST_DATA) + "/outbox_cases.json");
}

// Turns states into their stored words, so that they compare directly with the strings from the
// table.
std::vector<std::string> words(const std::vector<S>& states) {
  std::vector<std::string> out;
  for (S s : states) out.emplace_back(store::outbox_state_word(s));
  return out;
}

TEST_F(SendRunnerTest, EachPathPublishesTheStatesOfTheSharedTable) {
  const auto table = outbox_cases();
  ASSERT_TRUE(table);
  // The loop below knows four kinds of path; a path added to the table must be handled here too.
  ASSERT_EQ(table->paths.size(), 4u);
  make_runner();
  // Doubled braces come out of fmt as single ones. The error text goes in as it stands, so in the
  // table it must need no JSON escaping.
  const auto refusal = Reply::json(fmt::format(R"({{"error":"{}"}})", table->refused.error), table->refused.status);
  std::string refused;  // the entry the refuse path left, which retry takes up
  int n = 0;
  for (const PathCase& c : table->paths) {
    SCOPED_TRACE(c.name);
    std::string id;
    if (c.path == "retry") {
      ASSERT_FALSE(refused.empty()) << "retry follows refuse";
      id = refused;
      // The clock is not moved on this branch: a retried entry is due at once, so the pass below
      // sends it.
      auto retried = await(runner->retry(std::stoll(id)));
      ASSERT_TRUE(retried) << retried.error().debug();
    } else {
      const std::string local = fmt::format("path-{}", n++);
      save_draft(local);
      id = enqueue(local).id;
      if (c.path == "cancel") {
        // The cancelled entry still goes through the clock move and the pass, which must add no
        // further state.
        ASSERT_TRUE(await(runner->cancel(std::stoll(id))));
      }
      if (c.path == "refuse") service.script(Route::send, refusal);
      clock->advance(10s);
    }
    pass();
    // Each path drains the receiver, so what is compared here belongs to this path alone.
    EXPECT_EQ(words(published()), c.states);
    const auto r = row(id);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.last_error, c.last_error);
    if (c.path == "refuse") refused = id;
  }
}

TEST_F(SendRunnerTest, CancelAndRetryFromEachState) {
  const auto table = outbox_cases();
  ASSERT_TRUE(table);
  // One row for each state, so a state added to the enum and to kStates needs its row in the table
  // too.
  ASSERT_EQ(table->actions.size(), std::size(kStates));
  make_runner();
  // Brings a fresh entry to `state` with the store alone.
  auto entry_in = [&](S state) {
    // The counter outlives the call, so each entry comes from a new draft. Enqueueing a draft
    // again could return its earlier entry.
    static int n = 0;
    const std::string d = fmt::format("d{}", n++);
    save_draft(d);
    const std::string id = enqueue(d).id;
    const std::vector<std::vector<S>> paths = {
        {S::scheduled},
        {S::scheduled, S::queued},
        {S::scheduled, S::queued, S::sending},
        {S::scheduled, S::queued, S::sending, S::sent},
        {S::scheduled, S::queued, S::sending, S::failed_retryable},
        {S::scheduled, S::queued, S::sending, S::failed},
        {S::scheduled, S::cancelled},
    };
    // Only the path that ends in the wanted state is walked. For failed that is scheduled to
    // queued, to sending, to failed: three moves. The path to scheduled has a single element and
    // makes none.
    for (const auto& p : paths) {
      if (p.back() != state) continue;
      for (std::size_t i = 1; i < p.size(); ++i) force(id, p[i - 1], p[i]);
    }
    return std::stoll(id);
  };
  // An ASSERT leaves only the function it stands in, so a failed check ends this lambda and the
  // loop goes on to the next case.
  const auto check = [](const auto& answer, const ActionOutcome& want) {
    if (want.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), *want.refusal);
    } else {
      ASSERT_TRUE(answer) << answer.error().debug();
      // A table row with neither a target nor a refusal compares with "?", which is no state's
      // word, and so fails.
      EXPECT_EQ(store::outbox_state_word(answer->state), want.to.value_or("?"));
    }
  };
  for (const ActionCase& c : table->actions) {
    SCOPED_TRACE(c.state);
    const auto state = store::parse_outbox_state(c.state);
    ASSERT_TRUE(state);
    // Cancel and retry each get an entry of their own, because an action that succeeds leaves its
    // entry in another state.
    check(await(runner->cancel(entry_in(*state))), c.cancel);
    check(await(runner->retry(entry_in(*state))), c.retry);
  }
  auto missing = await(runner->cancel(999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "outbox entry 999 not found");
  EXPECT_EQ(await(runner->retry(999)).error().message(), "outbox entry 999 not found");
}

TEST_F(SendRunnerTest, RetryKeepsAttemptsAndErrorAndIsDueAtOnce) {
  make_runner().start();
  save_draft();
  const auto entry = enqueue();
  service.script(Route::send, Reply::text(503, "busy"));
  clock->advance(10s);
  runner->wake();
  ASSERT_TRUE(wait_for_state(entry.id, S::failed_retryable));
  // The entry is not due for another 30 seconds, and the clock stands still from here on. The send
  // below can therefore happen only if the retry drops that wait.
  ASSERT_EQ(row(entry.id).not_before, clock->unix_now() + 30);

  // Brought forward: due now, attempts and the error kept, and the runner
  // woken, which sends it as the second attempt.
  service.script(Route::send, testing::FakeMailService::Scripted{.delay = std::chrono::milliseconds(200)});
  auto retried = await(runner->retry(std::stoll(entry.id)));
  ASSERT_TRUE(retried) << retried.error().debug();
  // The answer shows the entry as the retry left it; the second attempt is counted only when the
  // runner sends.
  EXPECT_EQ(retried->state, S::queued);
  EXPECT_EQ(retried->attempts, 1u);
  EXPECT_EQ(retried->last_error, "server error: http 503: busy");
  ASSERT_TRUE(wait_for_state(entry.id, S::sent));
  EXPECT_EQ(row(entry.id).attempts, 2u);
}

TEST_F(SendRunnerTest, ActionsThatLoseThreeRoundsReportAConflict) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  const std::int64_t id = std::stoll(entry.id);
  // Before each compare-and-set, someone else moves the entry to another
  // state the action could still start from.
  const std::vector<std::pair<S, S>> moves = {
      {S::scheduled, S::queued}, {S::queued, S::scheduled}, {S::scheduled, S::queued}};
  // The hook runs between the action's read and its write. In round 0 cancel reads scheduled, the
  // hook moves the row to queued, and the write from scheduled fails; rounds 1 and 2 go the same
  // way with the states swapped. Cancel is legal from both states, so it loses each round and is
  // never refused. A fourth round would read past the end of the moves.
  runner->TEST_set_action_hook([this, id, moves](int round) -> boost::asio::awaitable<void> {
    const auto [from, to] = moves[static_cast<std::size_t>(round)];
    auto applied = co_await store.transition_outbox(id, from, to, store::OutboxPatch{});
    EXPECT_TRUE(applied && *applied);
  });
  auto r = await(runner->cancel(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("outbox entry {} kept changing concurrently; reload and retry", id));
  // This is the state the last outside move left; the cancel wrote nothing.
  EXPECT_EQ(row(entry.id).state, S::queued);
}

TEST_F(SendRunnerTest, ActionThatLosesOnceTriesAgain) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  const std::int64_t id = std::stoll(entry.id);
  // The runner picks the entry up between the action's read and write.
  runner->TEST_set_action_hook([this, id](int round) -> boost::asio::awaitable<void> {
    // Only round 0 interferes. The next round reads queued, from which cancel is still allowed,
    // and its write succeeds.
    if (round == 0) co_await store.transition_outbox(id, S::scheduled, S::queued, store::OutboxPatch{});
  });
  auto r = await(runner->cancel(id));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->state, S::cancelled);
}

TEST_F(SendRunnerTest, TwoRetriesRacingOneWins) {
  make_runner();
  save_draft();
  const std::int64_t id = std::stoll(enqueue().id);
  force(std::to_string(id), S::scheduled, S::queued);
  force(std::to_string(id), S::queued, S::sending);
  force(std::to_string(id), S::sending, S::failed);
  auto both = await(
      [](std::shared_ptr<SendRunner> r, std::int64_t id) -> boost::asio::awaitable<std::vector<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The group starts both retries and waits for the two of them, so neither is cancelled
        // when the other finishes first. The result holds the order of completion and, for each
        // retry, an exception and an answer.
        auto [order, ea, ra, eb, rb] = co_await boost::asio::experimental::make_parallel_group(
                                           boost::asio::co_spawn(ex, r->retry(id), boost::asio::deferred),
                                           boost::asio::co_spawn(ex, r->retry(id), boost::asio::deferred))
                                           .async_wait(boost::asio::experimental::wait_for_all(),
                                                       boost::asio::use_awaitable);
        (void)order;
        (void)ea;
        (void)eb;
        std::vector<std::string> out;
        for (auto* x : {&ra, &rb}) out.push_back(*x ? "ok" : x->error().message());
        co_return out;
      }(runner, id));
  // Either retry may win, so the answers are sorted before they are compared.
  std::sort(both.begin(), both.end());
  // The loser is refused and reports no conflict: whether it read queued at once or only after
  // losing its write, retry is not allowed from there.
  EXPECT_EQ(both, (std::vector<std::string>{"cannot retry an outbox entry in state 'queued'", "ok"}));
}

TEST_F(SendRunnerTest, IllegalTransitionsAreLoggedAndWriteNothing) {
  make_runner();
  save_draft();
  const auto entry = enqueue();
  for (int i = 0; i < 2; ++i) {
    auto r = await(runner->transition(std::stoll(entry.id), S::sending, S::scheduled, store::OutboxPatch{}));
    ASSERT_TRUE(r);
    // An illegal move comes back as a plain "not applied", not as an error, so the caller must
    // look at the value as well.
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(row(entry.id).state, S::scheduled);
  // The count of two shows that a repeated attempt is logged again.
  EXPECT_EQ(logs.count({"ERROR", "BUG: illegal outbox transition attempted", "from=Sending", "to=Scheduled"}), 2u);
}

TEST_F(SendRunnerTest, StopEndsTheRunTask) {
  make_runner().start();
  // The bench's destructor stops the runner once more, so stop() must also return when the run
  // task has already ended.
  await(runner->stop());
  // A run task still there would be waiting for its next tick.
  EXPECT_EQ(clock->sleeps_ahead(), 0u);
  save_draft();
  // Enqueueing still works after the stop: it writes the row without needing the run task.
  const auto entry = enqueue();
  clock->advance(10s);
  runner->wake();
  clock->advance(options.tick);
  // Neither the wake nor the tick found a run task, so the due entry was never picked up.
  EXPECT_EQ(row(entry.id).state, S::scheduled);
}

TEST_F(SendRunnerTest, StopAbortsASendThatOutlastsTheGrace) {
  // A send that would never end by itself.
  class Stuck final : public MailSender {
   public:
    explicit Stuck(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    boost::asio::awaitable<std::expected<SendReceipt, SendApiError>> send(const SendRequest&) override {
      // The sleep ends at the latest time the clock can express, which no advance in this test
      // reaches, so the send stays out until it is aborted.
      co_await clock_->sleep_until(base::Clock::time_point::max());
      co_return std::unexpected(SendApiError::network("unreachable"));
    }

   private:
    std::shared_ptr<ManualClock> clock_;
  };
  make_runner(std::make_shared<Stuck>(clock)).start();
  save_draft();
  const auto entry = enqueue();
  clock->advance(10s);
  runner->wake();
  // The send must be out before the stop begins; otherwise the run task would be idle and end
  // without using its grace.
  ASSERT_TRUE(wait_for_state(entry.id, S::sending));

  std::promise<void> stopped;
  // The stop is spawned and not awaited, because await() would block this thread, which still has
  // to move the clock for the grace to run out.
  boost::asio::co_spawn(io, runner->stop(), [&](std::exception_ptr) { stopped.set_value(); });
  auto done = stopped.get_future();
  // The stop waits for its grace on the runner's clock, the send still out.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (clock->sleeps_ahead() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // One nanosecond short of the grace, a sleep is still pending and nothing has been logged.
  clock->advance(options.stop_grace - 1ns);
  EXPECT_EQ(clock->sleeps_ahead(), 1u);
  EXPECT_EQ(logs.count({"send runner did not stop in time"}), 0u);
  // The last nanosecond ends the grace: the runner logs, aborts the send, and the stop completes.
  clock->advance(1ns);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(logs.count({"send runner did not stop in time; aborting it"}), 1u);
  // Left in sending, to go again with its key after the next start.
  EXPECT_EQ(row(entry.id).state, S::sending);
}

}  // namespace
}  // namespace vantle::send::test
