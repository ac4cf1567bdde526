// The outbox table: enqueue, the compare-and-set transition (also under
// many callers at once on several threads), the restart requeue, the due
// list and the listings with each row's draft.
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vantle/json/text.hpp>

#include "ops_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using test::exec;
using S = OutboxState;
using EntryIds = std::vector<std::int64_t>;

// Runs the store's asynchronous outbox calls to completion one at a time, so that each test reads
// as a plain sequence of steps. The entries, their drafts and the store belong to one test, and
// the helpers turn rows into ids or plain values that can be compared whole.
class StoreLocalOutbox : public LocalStoreFixture {
 protected:
  // The idempotency key is derived from the draft's id, so draft "d1" gets "key-d1", and a second
  // entry for the same draft gets the same key. No draft has to exist under that id: several tests
  // enqueue ids they never saved.
  std::int64_t enqueue(std::string draft, std::int64_t not_before, std::string account_id = "a1") {
    return sync(store->enqueue_outbox(account_id, draft, "key-" + draft, not_before));
  }
  // Returns whether the transition was applied. False is an ordinary answer, given when the entry
  // is not in `from` or does not exist, so steps that only set up a test must assert true. The
  // empty default patch changes nothing but the state.
  bool move(std::int64_t id, S from, S to, OutboxPatch patch = {}) {
    return sync(store->transition_outbox(id, from, to, std::move(patch)));
  }
  // A missing row throws instead of yielding a default one, so a test stops there and does not
  // compare fields of an entry that was never read.
  OutboxRow get(std::int64_t id) {
    auto row = sync(store->get_outbox_entry(id));
    if (!row) throw std::runtime_error("no outbox row");
    return *row;
  }
  // Keeps the ids in the order the store returned them, so comparing with an expected list checks
  // the order as well as the membership.
  EntryIds due(std::int64_t now) {
    EntryIds ids;
    for (const auto& r : sync(store->due_outbox(now))) ids.push_back(r.id);
    return ids;
  }
  EntryIds listed(std::optional<std::string_view> account_id) {
    EntryIds ids;
    for (const auto& r : sync(store->list_outbox(account_id))) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(StoreLocalOutbox, AnEnqueuedEntryIsScheduledWithItsDraftsSubjectAndRecipients) {
  // The two recipients are written in two forms, an object and a [name, email] pair, and both must
  // be read. The bcc entry has no address at all and must not spoil the subject or the recipients.
  const std::string payload =
      R"({"localId":"d1","subject":"Lunch?","to":[{"email":"ada@example.com"},["Grace","grace@example.com"]],)"
      R"("textBody":"at noon","bcc":[{"weird":true}]})";
  sync(store->save_draft(DraftRow{"d1", "a1", std::nullopt, payload, true, 0}));
  // The clock is read on both sides of the enqueue, so the creation time can be checked as a range
  // without a fixed clock.
  const auto before = now_seconds();
  const auto id = enqueue("d1", 1'700'000'010);

  const OutboxRow row = get(id);
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.account_id, "a1");
  EXPECT_EQ(row.draft_local_id, "d1");
  EXPECT_EQ(row.state, S::scheduled);
  EXPECT_EQ(row.not_before, 1'700'000'010);
  EXPECT_EQ(row.attempts, 0u);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.idempotency_key, "key-d1");
  EXPECT_GE(row.created_at, before);
  EXPECT_LE(row.created_at, now_seconds());
  EXPECT_EQ(row.payload, payload);
  EXPECT_EQ(row.subject, "Lunch?");
  EXPECT_EQ(row.to,
            (std::vector<jmap::EmailAddress>{{std::nullopt, "ada@example.com"}, {"Grace", "grace@example.com"}}));
  // An id that was never given out is an empty result, not an error.
  EXPECT_EQ(sync(store->get_outbox_entry(id + 1)), std::nullopt);
}

TEST_F(StoreLocalOutbox, APayloadThatDoesNotReadOrIsGoneShowsNoSubjectOrRecipients) {
  // The view is all or nothing: a null subject also loses the valid address beside it, and an
  // address without an email also loses the subject "s". Each name doubles as the draft's local
  // id, which keeps the entries apart.
  const std::pair<const char*, const char*> payloads[] = {
      {"null subject", R"({"subject":null,"to":[{"email":"ada@example.com"}]})"},
      {"address without email", R"({"subject":"s","to":[{"name":"Ada"}]})"},
      {"repeated key", R"({"subject":"s","subject":"t"})"},
      {"not JSON", "{"},
      {"empty object", "{}"},
  };
  for (const auto& [name, payload] : payloads) {
    SCOPED_TRACE(name);
    sync(store->save_draft(DraftRow{name, "a1", std::nullopt, payload, true, 0}));
    const OutboxRow row = get(enqueue(name, 0));
    EXPECT_EQ(row.subject, "");
    EXPECT_TRUE(row.to.empty());
    // The stored text is handed back unchanged even where it could not be read, as with "{".
    EXPECT_EQ(row.payload, payload);
  }

  // An entry whose draft never existed has nothing to show.
  const auto id = enqueue("ghost", 0);
  const auto entries = sync(store->list_outbox("a1"));
  ASSERT_EQ(entries.back().id, id);
  // The absent payload tells a missing draft from one that is there but unreadable, since subject
  // and recipients are empty in both cases.
  EXPECT_EQ(entries.back().payload, std::nullopt);
  EXPECT_EQ(entries.back().subject, "");
  EXPECT_TRUE(entries.back().to.empty());
}

TEST_F(StoreLocalOutbox, AnEntryKeepsItsSubjectAndRecipientsOnceItsDraftIsGone) {
  sync(store->save_draft(DraftRow{"d1", "a1", std::nullopt, R"({"subject":"First","to":[{"email":"a@x"}]})", true, 0}));
  const auto id = enqueue("d1", 0);
  // Edited during the undo window: what goes out is what the entry keeps.
  sync(store->save_draft(
      DraftRow{"d1", "a1", std::nullopt, R"({"subject":"Final","to":[{"name":"B","email":"b@x"}]})", true, 0}));
  // These moves carry no patch, so the draft outlives the send and is deleted separately below.
  // The entry has to have taken its own copy before that.
  ASSERT_TRUE(move(id, S::scheduled, S::queued));
  ASSERT_TRUE(move(id, S::queued, S::sending));
  ASSERT_TRUE(move(id, S::sending, S::sent));
  sync(store->delete_draft("d1"));
  // The single read and the listing must both fall back to the entry's own copy, so the same
  // checks run on a row from each.
  for (const OutboxRow& row : {get(id), sync(store->list_outbox(std::nullopt)).back()}) {
    EXPECT_EQ(row.payload, std::nullopt);
    EXPECT_EQ(row.subject, "Final");
    EXPECT_EQ(row.to, (std::vector<jmap::EmailAddress>{{"B", "b@x"}}));
  }

  // Cancelled in the window, then the draft deleted: the enqueued view.
  sync(store->save_draft(DraftRow{"d2", "a1", std::nullopt, R"({"subject":"Never","to":[{"email":"c@x"}]})", true, 0}));
  const auto cancelled = enqueue("d2", 0);
  // This entry goes straight from scheduled to cancelled and its draft was not edited after the
  // enqueue, so the subject shown below can only come from what the enqueue recorded.
  ASSERT_TRUE(move(cancelled, S::scheduled, S::cancelled));
  sync(store->delete_draft("d2"));
  EXPECT_EQ(get(cancelled).subject, "Never");
  EXPECT_EQ(get(cancelled).to, (std::vector<jmap::EmailAddress>{{std::nullopt, "c@x"}}));
}

TEST_F(StoreLocalOutbox, ASentEntryShowsWhatWentOutAndTakesItsDraftInTheSameWrite) {
  sync(store->save_draft(
      DraftRow{"d1", "a1", std::nullopt, R"({"subject":"As sent","to":[{"email":"a@x"}]})", true, 0}));
  const auto id = enqueue("d1", 0);
  ASSERT_TRUE(move(id, S::scheduled, S::queued));
  ASSERT_TRUE(move(id, S::queued, S::sending));
  OutboxPatch done;
  done.delete_draft = true;
  // Not applied: nothing is deleted either.
  EXPECT_FALSE(move(id, S::queued, S::sent, done));
  ASSERT_TRUE(sync(store->get_draft("d1")));
  // The same patch can be used again after the refused move because `move` takes it by value and
  // consumed only a copy.
  ASSERT_TRUE(move(id, S::sending, S::sent, done));
  EXPECT_FALSE(sync(store->get_draft("d1")));

  // A draft of that local id written since (a late save, a leftover)
  // changes nothing of what the outbox shows was sent.
  sync(store->save_draft(
      DraftRow{"d1", "a1", std::nullopt, R"({"subject":"Rewritten","to":[{"email":"z@x"}]})", true, 0}));
  for (const OutboxRow& row : {get(id), sync(store->list_outbox(std::nullopt)).back()}) {
    EXPECT_EQ(row.state, S::sent);
    EXPECT_EQ(row.subject, "As sent");
    EXPECT_EQ(row.to, (std::vector<jmap::EmailAddress>{{std::nullopt, "a@x"}}));
  }
}

TEST_F(StoreLocalOutbox, ADraftOnItsWayIsNotPushedAndItsServerCopyIsDestroyedWithTheSend) {
  // d1 was pushed before its send (its copy is srv-d1 in Drafts); d2 never was.
  seed({mailbox("drafts", jmap::MailboxRole::Drafts)}, {email("srv-d1", "t1", 100, {"drafts"})});
  sync(store->save_draft(DraftRow{"d1", "a1", "srv-d1", R"({"subject":"one"})", true, 0}));
  sync(store->save_draft(DraftRow{"d2", "a1", std::nullopt, R"({"subject":"two"})", true, 0}));
  // Asks the store afresh at each call, so one helper shows how the list of drafts to push changes
  // as the entries move.
  const auto dirty = [&] {
    std::vector<std::string> ids;
    for (const auto& d : sync(store->dirty_drafts("a1"))) ids.push_back(d.local_id);
    return ids;
  };
  using Ids = std::vector<std::string>;
  // Both drafts are listed before anything is enqueued, which proves that the empty lists below
  // are caused by the entries.
  ASSERT_EQ(dirty(), (Ids{"d1", "d2"}));

  const auto one = enqueue("d1", 0);
  const auto two = enqueue("d2", 0);
  // On its way in every state that may still deliver it.
  for (auto [from, to] : {std::pair{S::scheduled, S::queued},
                          {S::queued, S::sending},
                          {S::sending, S::failed_retryable},
                          {S::failed_retryable, S::queued},
                          {S::queued, S::sending}}) {
    // Checked before the move, so the state under test is `from`. Both entries walk the chain
    // together and leave the loop in sending, which the steps after it rely on.
    EXPECT_EQ(dirty(), Ids{}) << outbox_state_word(from);
    ASSERT_TRUE(move(one, from, to));
    ASSERT_TRUE(move(two, from, to));
  }
  // A send that failed for good, or was cancelled, gives the draft back.
  ASSERT_TRUE(move(two, S::sending, S::failed));
  // Only d2 comes back, as the entry of d1 is still sending.
  EXPECT_EQ(dirty(), Ids{"d2"});

  OutboxPatch done;
  done.delete_draft = true;
  ASSERT_TRUE(move(one, S::sending, S::sent, done));
  // The server's copy leaves the local Drafts at once and its destruction is
  // queued in the write that recorded the send.
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE id = 'srv-d1'"), 0);
  // The seeded e-mail was the only one in the folder, so both of its counts fall to zero.
  EXPECT_EQ(counters().at("drafts"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  const auto ops = sync(store->list_pending_ops("a1"));
  // One operation in all: the failed send of d2 queued nothing.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, (PendingOpKind{DestroyOp{{"srv-d1"}}}));

  // A draft never pushed has no copy to destroy.
  sync(store->save_draft(DraftRow{"d3", "a1", std::nullopt, "{}", true, 0}));
  const auto three = enqueue("d3", 0);
  ASSERT_TRUE(move(three, S::scheduled, S::queued));
  ASSERT_TRUE(move(three, S::queued, S::sending));
  ASSERT_TRUE(move(three, S::sending, S::sent, done));
  // Still the one operation for srv-d1. The draft d3 has no server id, so its send adds none,
  // though it uses the same patch.
  EXPECT_EQ(sync(store->list_pending_ops("a1")).size(), 1u);
}

TEST_F(StoreLocalOutbox, AUsersSaveIsRefusedFromSendOnAndForGoodOnceSent) {
  // Goes through the save that honours the lock and reports it. The plain `save_draft` used
  // elsewhere does not refuse: an earlier test overwrites a draft with it while the entry is
  // scheduled.
  auto save = [&](std::string local_id, std::string subject) {
    return sync(store->save_unlocked_draft(
        DraftRow{std::move(local_id), "a1", std::nullopt, R"({"subject":")" + subject + R"("})", true, 0}));
  };
  auto subject = [&](const std::string& local_id) {
    auto d = sync(store->get_draft(local_id));
    return d ? d->payload : std::string("(none)");
  };
  EXPECT_EQ(save("d1", "one"), DraftLock::none);
  const auto id = enqueue("d1", 0);
  // The result names the stage that blocks the save: scheduled inside the window, then sending for
  // the queued, sending and failed_retryable states alike.
  EXPECT_EQ(save("d1", "in the window"), DraftLock::scheduled);
  ASSERT_TRUE(move(id, S::scheduled, S::queued));
  EXPECT_EQ(save("d1", "queued"), DraftLock::sending);
  ASSERT_TRUE(move(id, S::queued, S::sending));
  EXPECT_EQ(save("d1", "sending"), DraftLock::sending);
  ASSERT_TRUE(move(id, S::sending, S::failed_retryable));
  EXPECT_EQ(save("d1", "retrying"), DraftLock::sending);
  // Four saves were refused since the first one, and none of them left a trace in the stored
  // draft.
  EXPECT_EQ(subject("d1"), R"({"subject":"one"})");
  ASSERT_TRUE(move(id, S::failed_retryable, S::queued));
  ASSERT_TRUE(move(id, S::queued, S::sending));
  ASSERT_TRUE(move(id, S::sending, S::failed));
  EXPECT_EQ(save("d1", "fixed after failing"), DraftLock::none);

  // A second entry of the same draft sent: the draft is history, whatever
  // the first one did.
  const auto again = enqueue("d1", 0);
  ASSERT_TRUE(move(again, S::scheduled, S::queued));
  ASSERT_TRUE(move(again, S::queued, S::sending));
  OutboxPatch done;
  done.delete_draft = true;
  ASSERT_TRUE(move(again, S::sending, S::sent, done));
  // The lock comes from the sent entry, as the draft row itself is already gone. The refused save
  // must not bring that row back, which the next check confirms.
  EXPECT_EQ(save("d1", "late autosave"), DraftLock::sent);
  EXPECT_EQ(subject("d1"), "(none)");
  // Cancelled entries leave the draft the user's.
  sync(store->save_draft(DraftRow{"d2", "a1", std::nullopt, "{}", true, 0}));
  ASSERT_TRUE(move(enqueue("d2", 0), S::scheduled, S::cancelled));
  EXPECT_EQ(save("d2", "after cancel"), DraftLock::none);
}

TEST_F(StoreLocalOutbox, AnEntryIsDueFromItsNotBeforeOnAndOnlyInTheWaitingStates) {
  const std::int64_t now = 1'700'000'000;
  const auto at_now = enqueue("d1", now);
  const auto later = enqueue("d2", now + 1);
  // The bound is inclusive: an entry for second 1'700'000'000 is due in that very second and not
  // one second earlier.
  EXPECT_EQ(due(now), EntryIds{at_now});
  EXPECT_EQ(due(now - 1), EntryIds{});
  EXPECT_EQ(due(now + 1), (EntryIds{at_now, later}));

  struct Case {
    S state;
    bool due;
  };
  // One entry walks through these rows in order, each starting from the state the row before it
  // left. Steps such as sent to failed_retryable apply too, because the transition compares only
  // the expected state and does not judge whether the step makes sense.
  const Case cases[] = {{S::scheduled, true},        {S::queued, true},  {S::sending, false},  {S::sent, false},
                        {S::failed_retryable, true}, {S::failed, false}, {S::cancelled, false}};
  S current = S::scheduled;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(outbox_state_word(c.state)));
    ASSERT_TRUE(move(at_now, current, c.state));
    current = c.state;
    // The second entry waits until now + 1, so it never shows up here and the list holds one id or
    // none.
    EXPECT_EQ(due(now), c.due ? EntryIds{at_now} : EntryIds{});
  }
}

TEST_F(StoreLocalOutbox, TheDueListGroupsByAccountThenOldestFirst) {
  const auto b1 = enqueue("d1", 5, "b");
  const auto a1 = enqueue("d2", 9, "a");
  const auto b2 = enqueue("d3", 1, "b");
  const auto a2 = enqueue("d4", 1, "a");
  // Account "a" comes before "b", and inside an account the order of enqueueing decides, not
  // `not_before`: a1 with 9 stands ahead of a2 with 1, and b1 with 5 ahead of b2 with 1.
  EXPECT_EQ(due(10), (EntryIds{a1, a2, b1, b2}));
  // Without the grouping by account, the full listing is simply in the order of enqueueing.
  EXPECT_EQ(listed(std::nullopt), (EntryIds{b1, a1, b2, a2}));
  EXPECT_EQ(listed("b"), (EntryIds{b1, b2}));
  EXPECT_EQ(listed("nobody"), EntryIds{});
}

TEST_F(StoreLocalOutbox, ATransitionAppliesOnlyFromTheExpectedStateWithItsPatch) {
  const auto id = enqueue("d1", 100);
  EXPECT_FALSE(move(id, S::queued, S::sending, {.attempts = 9, .not_before = 1, .last_error = "x"}));
  EXPECT_FALSE(move(id + 100, S::scheduled, S::queued));
  // Only the state is checked here. Had the refused patch leaked its 9, 1 or "x", the first case
  // below would show it, as it expects 0 attempts, 100 and no error.
  EXPECT_EQ(get(id).state, S::scheduled);

  struct Case {
    const char* name;
    S from, to;
    OutboxPatch patch;
    std::uint32_t attempts;
    std::int64_t not_before;
    std::optional<std::string> last_error;
  };
  // The cases run in order on one entry, so each row's expectations include what earlier rows set:
  // "keep the error" patches only the attempts and still expects 160 and "timed out". An unset
  // field keeps its value, which is why removing the error needs a value of its own, `ClearError`.
  // Reordering rows breaks the expectations.
  const Case cases[] = {
      {"keep everything", S::scheduled, S::queued, {}, 0, 100, std::nullopt},
      {"set all three",
       S::queued,
       S::sending,
       {.attempts = 1, .not_before = 160, .last_error = std::string("timed out")},
       1,
       160,
       "timed out"},
      {"keep the error", S::sending, S::failed_retryable, {.attempts = 2}, 2, 160, "timed out"},
      {"clear the error",
       S::failed_retryable,
       S::queued,
       {.last_error = OutboxPatch::ClearError{}},
       2,
       160,
       std::nullopt},
      {"to the same state", S::queued, S::queued, {.not_before = 170}, 2, 170, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(move(id, c.from, c.to, c.patch));
    const OutboxRow row = get(id);
    EXPECT_EQ(row.state, c.to);
    EXPECT_EQ(row.attempts, c.attempts);
    EXPECT_EQ(row.not_before, c.not_before);
    EXPECT_EQ(row.last_error, c.last_error);
  }

  ASSERT_TRUE(move(id, S::queued, S::cancelled));
  EXPECT_FALSE(move(id, S::scheduled, S::queued, {.attempts = 5, .last_error = "late"}));
  const OutboxRow after = get(id);
  EXPECT_EQ(after.state, S::cancelled);
  // Still 2 from the table above, not the 5 of the refused patch.
  EXPECT_EQ(after.attempts, 2u);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_EQ(after.idempotency_key, "key-d1");
}

TEST_F(StoreLocalOutbox, RequeueAfterARestartMovesOnlyTheSendingEntries) {
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(sync(store->requeue_sending_outbox()), Ids{});
  const auto s1 = enqueue("d1", 0);
  const auto s2 = enqueue("d2", 0);
  const auto failed = enqueue("d3", 0);
  for (auto id : {s1, s2, failed}) {
    ASSERT_TRUE(move(id, S::scheduled, S::queued));
    ASSERT_TRUE(move(id, S::queued, S::sending, {.attempts = 1}));
  }
  ASSERT_TRUE(move(failed, S::sending, S::failed));
  // The result lists exactly the entries that were moved, in the order they were enqueued.
  EXPECT_EQ(sync(store->requeue_sending_outbox()), (Ids{s1, s2}));
  EXPECT_EQ(get(s1).state, S::queued);
  EXPECT_EQ(get(s2).state, S::queued);
  // The attempt already counted is kept: requeueing neither resets the count nor adds to it.
  EXPECT_EQ(get(s2).attempts, 1u);
  EXPECT_EQ(get(failed).state, S::failed);
  // The first call left nothing in sending, so repeating it is harmless and returns an empty list.
  EXPECT_EQ(sync(store->requeue_sending_outbox()), Ids{});
}

// The send runner claiming a due entry and the user cancelling it race on
// the same row from different threads: exactly one of them moves it.
boost::asio::awaitable<void> claim(Store store, std::int64_t id, S to, std::shared_ptr<std::atomic<int>> wins,
                                   std::shared_ptr<std::atomic<int>> failures) {
  // The coroutine holds its store handle and counters by value, so they live until it ends. There
  // are three outcomes: a store error counts as a failure, true as a win, and false, the normal
  // fate of a loser, is not counted.
  auto applied = co_await store.transition_outbox(id, S::scheduled, to, {});
  if (!applied) {
    ++*failures;
  } else if (*applied) {
    ++*wins;
  }
}

TEST_F(StoreLocalOutbox, OfTwoRacingTransitionsOutOfOneStateExactlyOneWins) {
  constexpr int rows = 40;
  constexpr int callers_per_side = 8;
  EntryIds ids;
  for (int i = 0; i < rows; ++i) ids.push_back(enqueue("d" + std::to_string(i), 0));

  // Wins are counted per row and per side, so that two wins on one row cannot be balanced by none
  // on another.
  std::vector<std::shared_ptr<std::atomic<int>>> queued_wins, cancelled_wins;
  auto failures = std::make_shared<std::atomic<int>>(0);
  {
    boost::asio::thread_pool pool(8);
    for (int i = 0; i < rows; ++i) {
      queued_wins.push_back(std::make_shared<std::atomic<int>>(0));
      cancelled_wins.push_back(std::make_shared<std::atomic<int>>(0));
    }
    // Interleaved, so that neither side is always submitted first.
    for (int k = 0; k < callers_per_side; ++k) {
      for (int i = 0; i < rows; ++i) {
        // Row 0 submits the queueing side first in round 0 and the cancelling side first in round
        // 1, while row 1 does the opposite. Whichever side is first, the inner loop submits one
        // caller of each.
        const bool queue_first = (i + k) % 2 == 0;
        for (int side = 0; side < 2; ++side) {
          const bool to_queued = (side == 0) == queue_first;
          // With 40 rows, 8 rounds and 2 sides, 640 callers share the pool. The completion handler
          // counts exceptions that escape a coroutine, which `claim` itself does not see.
          boost::asio::co_spawn(pool,
                                claim(*store, ids[i], to_queued ? S::queued : S::cancelled,
                                      to_queued ? queued_wins[i] : cancelled_wins[i], failures),
                                [failures](std::exception_ptr e) {
                                  if (e) ++*failures;
                                });
        }
      }
    }
    // All callers must have finished before the counters and the rows are read.
    pool.join();
  }
  EXPECT_EQ(failures->load(), 0);
  int queued = 0;
  for (int i = 0; i < rows; ++i) {
    SCOPED_TRACE(i);
    // Of the 16 callers for a row, exactly one may be told that its transition was applied.
    EXPECT_EQ(queued_wins[i]->load() + cancelled_wins[i]->load(), 1);
    const S state = get(ids[i]).state;
    // The stored state must match the side that was told it won, so a true result with the other
    // side's state in the row is caught as well.
    EXPECT_EQ(state, queued_wins[i]->load() == 1 ? S::queued : S::cancelled);
    queued += state == S::queued;
  }
  // Both sides won somewhere: the race was real.
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, rows);
}

TEST_F(StoreLocalOutbox, AnUnreadableEntryFailsTheListingsButIsSkippedByTheDueList) {
  const auto good1 = enqueue("d1", 0);
  const auto paused = enqueue("d2", 0);
  const auto bad_attempts = enqueue("d3", 0);
  const auto good2 = enqueue("d4", 0);
  // Written by SQL because the store's own calls take only `OutboxState` values and a numeric
  // attempt count, and so cannot produce such rows.
  exec(*db, "UPDATE outbox SET state = 'paused' WHERE id = " + std::to_string(paused));
  exec(*db, "UPDATE outbox SET attempts = 'many' WHERE id = " + std::to_string(bad_attempts));

  // Uses `run_await` to look at the error itself. The local `listed` hides the fixture's helper of
  // that name for the rest of this test.
  auto listed = run_await(store->list_outbox(std::nullopt));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StoreError::Kind::unknown_outbox_state);
  // One unreadable row fails the whole listing instead of shortening it. The paused entry is the
  // one reported, as it comes before the entry with the bad count.
  EXPECT_EQ(listed.error().message(), "unknown outbox state: paused");
  auto one = run_await(store->get_outbox_entry(paused));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "unknown outbox state: paused");
  one = run_await(store->get_outbox_entry(bad_attempts));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), StoreError::Kind::sqlite);

  // The entry with the bad count is still scheduled and past its time, so it is left out only
  // because it cannot be read. The last good entry follows both bad ones, which shows that the
  // list goes on after skipping.
  EXPECT_EQ(due(10), (EntryIds{good1, good2}));
}

TEST_F(StoreLocalOutbox, AnAttemptCountOutsideThirtyTwoBitsReadsAsZero) {
  const auto high = enqueue("d1", 0);
  const auto negative = enqueue("d2", 0);
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. Cutting it to 32 bits
  // would also give 0, so the -1 below is the telling case: wrapped, it would read as 4294967295.
  exec(*db, "UPDATE outbox SET attempts = 4294967296 WHERE id = " + std::to_string(high));
  exec(*db, "UPDATE outbox SET attempts = -1 WHERE id = " + std::to_string(negative));
  EXPECT_EQ(get(high).attempts, 0u);
  EXPECT_EQ(get(negative).attempts, 0u);
}

// Needs no fixture, as the conversion works on a row filled in by hand and touches no database.
TEST(StoreLocalOutboxEntry, TheEntryIsTheRowAsTheInterfaceWritesIt) {
  OutboxRow row;
  row.id = 42;
  row.account_id = "a1";
  row.draft_local_id = "d1";
  row.state = S::failed_retryable;
  row.not_before = 99;
  row.attempts = 3;
  row.idempotency_key = "k";
  row.created_at = 1'700'000'000;
  row.payload = "{}";
  row.subject = "Tea \"now\"";
  row.to = {{std::nullopt, "ada@example.com"}};

  const OutboxEntry entry = outbox::to_entry(row);
  // The id goes out as a string and an absent name or error as an explicit null. The draft's id,
  // `not_before`, the idempotency key and the payload are not part of the entry.
  EXPECT_EQ(json::serialize_record_to_text(entry).value(),
            R"({"id":"42","accountId":"a1","subject":"Tea \"now\"","to":[{"name":null,"email":"ada@example.com"}],)"
            R"("state":"failed_retryable","attempts":3,"lastError":null,"createdAt":1700000000})");

  row.id = -7;
  row.last_error = "refused";
  EXPECT_EQ(outbox::to_entry(row).id, "-7");
  EXPECT_EQ(outbox::to_entry(row).last_error, "refused");
  // Written by way of a JSON value, the same entry has its keys in alphabetical order, also inside
  // each recipient, where email now precedes name. The text form above starts with the id instead.
  EXPECT_EQ(json::write(json::serialize_record_to_value(outbox::to_entry(row))).value(),
            R"({"accountId":"a1","attempts":3,"createdAt":1700000000,"id":"-7","lastError":"refused",)"
            R"("state":"failed_retryable","subject":"Tea \"now\"","to":[{"email":"ada@example.com","name":null}]})");
}

}  // namespace
}  // namespace vantle::store
