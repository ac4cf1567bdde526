// The pending operations laid over e-mails fetched from the server, in the
// reader-side overlay and inside the writes of fetched e-mails; and the
// restore of the server's version after a refused push.
#include <functional>
#include <set>

#include "ops.hpp"
#include "ops_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using test::exec;
using Ids = std::vector<std::string>;
using Keywords = std::map<std::string, bool>;
using jmap::MailboxRole;

// The two fields the overlay changes.
struct Seen {
  // The id is compared too, and rows are compared in list order, so a row that is dropped, added
  // or out of place fails the case.
  std::string id;
  Keywords keywords;
  // A vector, so order counts: taking A out of {A, C} and filing into B has to give {C, B}.
  Ids mailboxes;
  friend bool operator==(const Seen&, const Seen&) = default;
  // GoogleTest prints the two sides of a failed comparison through this operator; a keyword shows
  // as name:1 or name:0.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.id << " {";
    for (const auto& [k, v] : s.keywords) os << k << ":" << v << " ";
    os << "} [";
    for (const auto& m : s.mailboxes) os << m << " ";
    return os << "]";
  }
};

// Drops the other fields of a row, so a change to them goes unnoticed here; the test that compares
// whole EmailRow values covers them.
std::vector<Seen> seen(const std::vector<EmailRow>& rows) {
  std::vector<Seen> out;
  for (const auto& r : rows) out.push_back({r.id, r.keywords, r.mailbox_ids});
  return out;
}

class StoreLocalOverlay : public LocalStoreFixture {
 protected:
  // The store call rewrites the list it is given, so the by-value parameter is the copy that gets
  // changed and returned.
  std::vector<EmailRow> overlay(std::vector<EmailRow> rows) {
    sync(store->overlay_pending_ops(account, rows));
    return rows;
  }
};

TEST_F(StoreLocalOverlay, OperationsApplyInIdOrderOverTheServersRows) {
  // The operations are queued for e-mails that are not stored, so only the
  // operations exist and the server's rows are all the overlay sees.
  using Setup = std::function<void(const Store&)>;
  // Turns a queueing call into a setup step that runs later. f is captured by copy because the
  // step outlives this call.
  const auto op = [](std::function<Store::Result<std::int64_t>(const Store&)> f) {
    return [f](const Store& s) { ok(run_await(f(s))); };
  };
  // op is used by reference at once, but add and remove are copied into the inner lambda: it runs
  // in the loop over the cases, after these parameters are gone.
  const auto keywords = [&](Ids add, Ids remove) {
    return op([=](const Store& s) { return s.set_keywords("a1", {"e1"}, add, remove); });
  };
  // Stores one mailbox in a batch of its own. Repeated steps add up, so a case can store J2, J3
  // and J1, which is neither id order nor sort order.
  const auto junk = [](std::string id, std::uint32_t sort) {
    return [=](const Store& s) {
      SyncBatch b;
      b.mailboxes = {mailbox(id, MailboxRole::Junk, 0, 0, sort)};
      ok(run_await(s.apply_batch("a1", std::move(b))));
    };
  };
  struct Case {
    const char* name;
    // Steps run in the order listed, so a later operation in the list is also the later one in the
    // queue.
    std::vector<Setup> setup;
    std::vector<Seen> expected;  // of the rows e1 (in A and C, unread) and e2 (in A, read)
  };
  // In the spam cases the row goes to the junk mailbox stored for the account, not to the one
  // named in the call: "elsewhere" still ends in J, and J1 loses to J3, whose sort order 0 comes
  // before the 1 of J1 and J2. With no junk mailbox stored, e1 gains $junk and stays in A and C.
  // In the "not spam" case e1 was not in J, so nothing is taken out and inbox is added at the end.
  const std::vector<Case> cases = {
      {"no operations", {}, {{"e1", {}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"a read mark stays until the server has it",
       {keywords({"$seen"}, {})},
       {{"e1", {{"$seen", true}}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"a later operation wins",
       {keywords({"$flagged"}, {}), keywords({}, {"$flagged"})},
       {{"e1", {}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"a false keyword becomes true",
       {keywords({"$seen"}, {"$seen"})},
       {{"e1", {{"$seen", true}}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"a move keeps the other mailboxes",
       {op([](const Store& s) {
         // One operation over both rows: e1 trades A for B and keeps C, while e2 was in A alone
         // and ends in B alone.
         return s.move_emails("a1", {"e1", "e2"}, "A", "B");
       })},
       {{"e1", {}, {"C", "B"}}, {"e2", {{"$seen", true}}, {"B"}}}},
      {"a destroyed e-mail leaves the list",
       {op([](const Store& s) { return s.destroy_emails("a1", {"e1"}); })},
       {{"e2", {{"$seen", true}}, {"A"}}}},
      {"nothing applies to a destroyed e-mail",
       {op([](const Store& s) { return s.destroy_emails("a1", {"e2"}); }),
        op([](const Store& s) { return s.set_keywords("a1", {"e2"}, {"$flagged"}, {}); })},
       {{"e1", {}, {"A", "C"}}}},
      {"spam without a junk mailbox changes the keywords only",
       {op([](const Store& s) { return s.set_spam("a1", {"e1"}, "A", "J", true); })},
       {{"e1", {{"$junk", true}}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"spam files into the account's junk mailbox",
       {junk("J", 0), op([](const Store& s) { return s.set_spam("a1", {"e1"}, "A", "elsewhere", true); })},
       {{"e1", {{"$junk", true}}, {"C", "J"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"the junk mailbox is the first by sort order, then id",
       {junk("J2", 1), junk("J3", 0), junk("J1", 1),
        op([](const Store& s) { return s.set_spam("a1", {"e2"}, "A", "J1", true); })},
       {{"e1", {}, {"A", "C"}}, {"e2", {{"$junk", true}, {"$seen", true}}, {"J3"}}}},
      {"not spam goes back from the junk mailbox",
       {junk("J", 0), op([](const Store& s) { return s.set_spam("a1", {"e1"}, "inbox", "J", false); })},
       {{"e1", {{"$notjunk", true}}, {"A", "C", "inbox"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"in-flight operations count too",
       {keywords({"$flagged"}, {}),
        [this](const Store& s) {
          std::vector<std::int64_t> ids;
          for (const auto& o : ok(ops::list_pending_ops(*db, "a1", false))) ids.push_back(o.id);
          ok(run_await(s.mark_ops_inflight(ids)));
          // Once the store's own list is empty, the $flagged expected below must come from an
          // operation in flight. A failed ASSERT leaves just this lambda, so the comparison of the
          // case still runs.
          ASSERT_TRUE(ok(run_await(s.list_pending_ops("a1"))).empty());
        }},
       {{"e1", {{"$flagged", true}}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
      {"another account's operations do not",
       {op([](const Store& s) {
         // The ids are the same as in the rows of a1, so the account is all that keeps this
         // operation away from them.
         return s.destroy_emails("a2", {"e1", "e2"});
       })},
       {{"e1", {}, {"A", "C"}}, {"e2", {{"$seen", true}}, {"A"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store: an operation or junk mailbox left by one would change the result
    // of the next. a2 is emptied as well because a case queues there.
    sync(store->purge_account(account));
    sync(store->purge_account("a2"));
    for (const auto& step : c.setup) step(*store);
    auto e1 = email("e1", "t1", 100, {"A", "C"});
    auto e2 = with_keywords(email("e2", "t1", 200, {"A"}), {{"$seen", true}});
    EXPECT_EQ(seen(overlay({e1, e2})), c.expected);
  }
}

TEST_F(StoreLocalOverlay, OnlyKeywordsAndMailboxesChangeAndAnUnreadableOperationIsSkipped) {
  ok(run_await(store->set_keywords(account, {"e1"}, {"$flagged"}, {})));
  // Written by SQL because the parser knows no type "archive". It sits between two readable
  // operations, so the test also shows that the overlay goes on after it: the move queued next
  // must still take effect.
  exec(*db, "INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'archive', '{}', 1)");
  ok(run_await(store->move_emails(account, {"e1"}, "A", "B")));

  auto row = email("e1", "t1", 100, {"A"});
  // Attachments and a sent time are set so that losing either would show when the whole row is
  // compared.
  row.attachments = {test::writes::attachment("p1")};
  row.sent_at = 42;
  // Copied from the input before the two fields are replaced, so every other field is expected
  // back as it went in.
  auto expected = row;
  expected.keywords = {{"$flagged", true}};
  expected.mailbox_ids = {"B"};
  EXPECT_EQ(overlay({row}), std::vector<EmailRow>{expected});
}

TEST_F(StoreLocalOverlay, AFailedOverlayLeavesTheCallersListEmpty) {
  // Without the table the queue cannot be read at all, which fails the call, unlike a single
  // unreadable operation, which is skipped.
  exec(*db, "DROP TABLE pending_ops");
  std::vector<EmailRow> rows = {email("e1", "t1", 100)};
  auto r = run_await(store->overlay_pending_ops(account, rows));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::sqlite);
  // The list does not keep the rows without their pending changes. A caller that needs the fetched
  // rows after an error must hold its own copy.
  EXPECT_TRUE(rows.empty());
}

// The sync side overlays what it fetched, then writes it in a later job. A
// change the user makes in between must survive the write: the writes lay
// the pending operations over their rows again inside their own
// transaction.
TEST_F(StoreLocalOverlay, AChangeMadeBetweenTheOverlayAndTheWriteSurvivesIt) {
  using Write = std::function<void(const Store&, std::vector<EmailRow>)>;
  // The three writes are brought to one signature so that the same race runs against each. Rows
  // come by value, since apply_batch moves them into its batch.
  const std::pair<const char*, Write> writes[] = {
      {"apply_batch",
       [](const Store& s, std::vector<EmailRow> rows) {
         SyncBatch b;
         b.emails = std::move(rows);
         ok(run_await(s.apply_batch("a1", std::move(b))));
       }},
      {"upsert_emails", [](const Store& s, std::vector<EmailRow> rows) { ok(run_await(s.upsert_emails("a1", rows))); }},
      {"restore_server_truth",
       [](const Store& s, std::vector<EmailRow> rows) { ok(run_await(s.restore_server_truth("a1", rows))); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // The pass before left e1 read and e2 destroyed, with both operations queued, so each write
    // starts from a fresh seed.
    sync(store->purge_account(account));
    seed({mailbox("inbox", MailboxRole::Inbox), mailbox("A")},
         {email("e1", "t1", 100, {"inbox"}), email("e2", "t1", 200, {"inbox"})});

    std::vector<EmailRow> fetched = {email("e1", "t1", 100, {"inbox"}), email("e2", "t1", 200, {"inbox"})};
    // The new subject proves that the write took place: the result must hold the server's subject
    // and the user's read mark together.
    fetched[0].subject = "edited on the server";
    sync(store->overlay_pending_ops(account, fetched));  // nothing pending yet
    // Queued after the overlay, so fetched is now out of date: it still has e1 unread and e2
    // present.
    ok(run_await(store->set_keywords(account, {"e1"}, {"$seen"}, {})));
    ok(run_await(store->destroy_emails(account, {"e2"})));
    write(*store, fetched);

    EXPECT_EQ(keywords("e1"), R"({"$seen":true})");
    EXPECT_EQ(query_value<std::string>(*db, "SELECT subject FROM emails WHERE id = 'e1'"), "edited on the server");
    // The fetched list still carries e2, so a write that skipped the pending destroy would insert
    // it again.
    EXPECT_EQ(count("SELECT count(*) FROM emails WHERE id = 'e2'"), 0);
    EXPECT_EQ(query_value<std::int64_t>(*db, "SELECT unread_count FROM threads WHERE id = 't1'"), 0);
    if (std::string_view(name) == "restore_server_truth") {
      // The seed gave inbox (2, 2). With e1 read and e2 destroyed, one e-mail and no unread one
      // remain, and writing the fetched rows must not shift that.
      EXPECT_EQ(counters()["inbox"], std::make_pair(std::int64_t{1}, std::int64_t{0}));
    }
    test::writes::expect_threads_match_emails(*db, account);
  }
}

// The marks of updated e-mails are written over the stored envelope with
// the pending changes laid over them, as whole rows are: a local change
// survives, an e-mail destroyed here stays gone, one not stored gains no
// row, and the threads follow the new flags and mailboxes.
TEST_F(StoreLocalOverlay, FetchedMarksKeepTheEnvelopeAndThePendingChanges) {
  seed({mailbox("inbox", MailboxRole::Inbox), mailbox("A")},
       {email("e1", "t1", 100, {"inbox"}), email("e2", "t1", 200, {"inbox"})});
  ok(run_await(store->set_keywords(account, {"e1"}, {"$seen"}, {})));
  ok(run_await(store->destroy_emails(account, {"e2"})));
  // Read before the batch, because a mark carries no subject and the stored one has to survive.
  const std::string subject = query_value<std::string>(*db, "SELECT subject FROM emails WHERE id = 'e1'");

  SyncBatch b;
  // The mark of e1 lacks $seen, so that keyword can come just from the pending operation, and it
  // names A twice. e2 is destroyed here but the server still lists it; e3 was never stored.
  b.email_marks = {{.id = "e1", .keywords = {{"$flagged", true}}, .mailbox_ids = {"A", "inbox", "A"}},
                   {.id = "e2", .keywords = {}, .mailbox_ids = {"A"}},
                   {.id = "e3", .keywords = {{"$seen", true}}, .mailbox_ids = {"A"}}};
  ok(run_await(store->apply_batch(account, std::move(b))));

  EXPECT_EQ(keywords("e1"), R"({"$flagged":true,"$seen":true})");
  EXPECT_EQ(query_value<std::string>(*db, "SELECT subject FROM emails WHERE id = 'e1'"), subject);
  // A and inbox: the repeated A makes one link, not two.
  EXPECT_EQ(count("SELECT count(*) FROM email_mailboxes WHERE email_id = 'e1'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM emails WHERE id IN ('e2', 'e3')"), 0);
  // The links are checked apart from the e-mails, as a link row could be left behind for an e-mail
  // that has no row.
  EXPECT_EQ(count("SELECT count(*) FROM email_mailboxes WHERE email_id IN ('e2', 'e3')"), 0);
  EXPECT_EQ(query_value<std::int64_t>(*db, "SELECT any_flagged FROM threads WHERE id = 't1'"), 1);
  // By the server's mark alone e1 would be unread and the count 1; the pending read mark makes it
  // 0.
  EXPECT_EQ(query_value<std::int64_t>(*db, "SELECT unread_count FROM threads WHERE id = 't1'"), 0);
  test::writes::expect_threads_match_emails(*db, account);
}

class StoreLocalRestore : public LocalStoreFixture {
 protected:
  // The base goes first, as reset() already works on the store.
  void SetUp() override {
    LocalStoreFixture::SetUp();
    reset();
  }
  // Gives the state the tests count from: e1 unread in A, e2 read in A and C, so A is (2, 1), B
  // (0, 0) and C (1, 0).
  void reset() {
    sync(store->purge_account(account));
    seed({mailbox("A"), mailbox("B"), mailbox("C")},
         {email("e1", "t1", 100, {"A"}), with_keywords(email("e2", "t1", 200, {"A", "C"}), {{"$seen", true}})});
  }
};

TEST_F(StoreLocalRestore, CountersMoveFromTheStoredVersionToTheServers) {
  struct Case {
    const char* name;
    std::vector<EmailRow> rows;
    Counters counters;  // after, from A (1+1, 1), B (0, 0), C (1, 0)
  };
  // Each counter moves by the difference between the stored and the written version. In the first
  // case e1 goes from unread in A to read in B: A falls from (2, 1) to (1, 0) and B rises to (1,
  // 0). In the second e2 turns unread and leaves C, and B, though named twice, rises by one only.
  // In the last the first row of e1 leaves no trace in B, and C goes from (1, 0) to (2, 1).
  const Case cases[] = {
      {"read on the server and in another mailbox",
       {with_keywords(email("e1", "t1", 100, {"B"}), {{"$seen", true}})},
       {{"A", {1, 0}}, {"B", {1, 0}}, {"C", {1, 0}}}},
      {"unread again and in a mailbox listed twice",
       {email("e2", "t1", 200, {"A", "B", "B"})},
       {{"A", {2, 2}}, {"B", {1, 1}}, {"C", {0, 0}}}},
      {"not stored: inserted, its mailboxes only rise",
       {email("e3", "t3", 300, {"B", "C"}), with_keywords(email("e4", "t3", 300, {"B"}), {{"$seen", true}})},
       {{"A", {2, 1}}, {"B", {2, 1}}, {"C", {2, 1}}}},
      {"the same as stored changes nothing",
       {email("e1", "t1", 100, {"A"})},
       {{"A", {2, 1}}, {"B", {0, 0}}, {"C", {1, 0}}}},
      {"listed twice: the last version counts",
       {email("e1", "t1", 100, {"B"}), email("e1", "t1", 100, {"C"})},
       {{"A", {1, 0}}, {"B", {0, 0}}, {"C", {2, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected counters are worked out from the start state, so it is rebuilt for every case.
    reset();
    ok(run_await(store->restore_server_truth(account, c.rows)));
    EXPECT_EQ(counters(), c.counters);
    // Each e-mail is linked as its last row says, a repeated mailbox once.
    std::map<std::string, std::set<std::string>> last;
    // Assigning replaces the entry of an earlier row with the same id, so the last one stands. The
    // set drops repeats and sorts, which matches the ORDER BY in links().
    for (const auto& r : c.rows) last[r.id] = {r.mailbox_ids.begin(), r.mailbox_ids.end()};
    for (const auto& [id, mailboxes] : last) EXPECT_EQ(links(id), Ids(mailboxes.begin(), mailboxes.end())) << id;
    test::writes::expect_threads_match_emails(*db, account);
    test::writes::expect_index_matches_texts(*db);
  }
}

TEST_F(StoreLocalRestore, TheRefusedChangeIsUndoneAndTheOnesStillPendingStay) {
  // The user flagged e1 and moved it to B; the server refused the flag and
  // has not answered for the move yet.
  const auto flag = ok(run_await(store->set_keywords(account, {"e1"}, {"$flagged"}, {})));
  ok(run_await(store->move_emails(account, {"e1"}, "A", "B")));
  // Makes sure the flag had reached the thread, so that the 0 at the end shows an undo.
  ASSERT_EQ(query_value<std::int64_t>(*db, "SELECT any_flagged FROM threads WHERE id = 't1'"), 1);
  // Must come before the overlay: while the flag is still queued, the overlay would lay $flagged
  // over the server's row again.
  sync(store->ack_ops({flag}));

  // The server's version of e1, overlaid by the caller and written back.
  std::vector<EmailRow> rows = {email("e1", "t1", 100, {"A"})};
  // Just the move is left in the queue, so the row goes from A to B and gets no keyword.
  sync(store->overlay_pending_ops(account, rows));
  ok(run_await(store->restore_server_truth(account, rows)));
  EXPECT_EQ(keywords("e1"), "{}");
  EXPECT_EQ(links("e1"), Ids{"B"});
  EXPECT_EQ(query_value<std::int64_t>(*db, "SELECT any_flagged FROM threads WHERE id = 't1'"), 0);
  // e1 counts as unread in B; A and C are left with e2, which is read.
  EXPECT_EQ(counters(), (Counters{{"A", {1, 0}}, {"B", {1, 1}}, {"C", {1, 0}}}));
}

}  // namespace
}  // namespace vantle::store

namespace vantle::store {
namespace {

using namespace test::local;

// Makes the same call twice, first with writes to emails made to fail and then without, so the two
// outcomes differ by the injected failure alone.
TEST_F(StoreLocalRestore, ARefusedPushIsSettledWholeOrNotAtAll) {
  // The server refused the flag of e1 and no longer has e2; the move of e1
  // into B is still queued.
  const auto flag = ok(run_await(store->set_keywords(account, {"e1"}, {"$flagged"}, {})));
  const auto move = ok(run_await(store->move_emails(account, {"e1"}, "A", "B")));
  // Done before the dump is taken, so the failed call must also leave this mark in place.
  sync(store->mark_ops_inflight({flag}));
  // Passed as the server has it, still in A. The caller lays nothing over it, so the queued move
  // has to be applied by the call itself.
  const std::vector<EmailRow> server = {email("e1", "t1", 100, {"A"})};
  // Reads the table directly, so operations in flight are listed too.
  auto queue = [&] { return strings(*db, "SELECT CAST(id AS TEXT) FROM pending_ops ORDER BY id"); };
  const std::vector<std::string> both = {std::to_string(flag), std::to_string(move)};

  // A write that fails half-way leaves the queue and the local copy as they were.
  exec(*db, "CREATE TRIGGER refuse_emails BEFORE INSERT ON emails BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // With inserts and updates both blocked, the write of e1 fails by either statement. RAISE(ABORT)
  // undoes just the statement that hit it, so earlier changes, such as a removed operation or a
  // deleted e2, are undone only if the whole transaction rolls back.
  exec(*db, "CREATE TRIGGER refuse_updates BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const std::string before = dump();
  EXPECT_FALSE(run_await(store->settle_refused_push(account, {flag}, server, {"e2"})));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(queue(), both);
  exec(*db, "DROP TRIGGER refuse_emails");
  exec(*db, "DROP TRIGGER refuse_updates");

  const auto touched = ok(run_await(store->settle_refused_push(account, {flag}, server, {"e2"})));
  // B comes from the move of e1 and C from e2, so mailboxes of the removed e-mail are reported as
  // well.
  EXPECT_EQ(touched, (Ids{"A", "B", "C"}));
  EXPECT_EQ(queue(), std::vector<std::string>{std::to_string(move)});
  EXPECT_EQ(keywords("e1"), "{}");
  EXPECT_EQ(links("e1"), Ids{"B"});
  EXPECT_EQ(count("SELECT count(*) FROM emails WHERE id = 'e2'"), 0);
  // From A (2, 1) and C (1, 0): e1 now counts in B, and removing e2 takes one read e-mail from
  // both A and C.
  EXPECT_EQ(counters(), (Counters{{"A", {0, 0}}, {"B", {1, 1}}, {"C", {0, 0}}}));
  test::writes::expect_threads_match_emails(*db, account);
  test::writes::expect_index_matches_texts(*db);
}

}  // namespace
}  // namespace vantle::store
