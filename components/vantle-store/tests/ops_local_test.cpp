// Local changes: each applied to the local copy with its mailbox counters
// and thread aggregates, and queued as one pending operation in the same
// transaction; the queue's states.
#include <functional>

#include "ops.hpp"
#include "ops_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using test::exec;
using Ids = std::vector<std::string>;
using jmap::MailboxRole;

// Only the inbox and junk mailboxes carry a role; A, B and C are plain targets for moves. The
// expected counters further down are written in terms of these five ids.
std::vector<jmap::Mailbox> standard_mailboxes() {
  return {mailbox("A"), mailbox("B"), mailbox("C"), mailbox("inbox", MailboxRole::Inbox),
          mailbox("junk", MailboxRole::Junk)};
}

// Tests may call reset more than once: the table-driven one does so before each case, so that no
// case sees the rows or queued operations of the one before it.
class StoreLocalChanges : public LocalStoreFixture {
 protected:
  // The account as the sync side would leave it: no operations, the given
  // e-mails, counters that match them.
  void reset(std::vector<EmailRow> emails) {
    // The purge has to come before the seeding. It also empties the account's queue, which the
    // check for exactly one pending operation after each case relies on.
    sync(store->purge_account(account));
    seed(standard_mailboxes(), std::move(emails));
  }
};

// The change to the local rows and the insert into pending_ops have to stand or fall together. The
// test makes the insert fail for four kinds of change and compares a dump of the database taken
// before with one taken after each attempt.
TEST_F(StoreLocalChanges, AChangeWhoseOperationCannotBeQueuedLeavesEveryTableAsItWas) {
  auto e1 = email("e1", "t1", 100, {"inbox", "A"});
  // e1 is unread and e2 read, both in thread t1, while e3 is alone in t2. The changes below thus
  // touch read and unread e-mails, a shared thread and a thread of one.
  auto e2 = with_keywords(email("e2", "t1", 200, {"inbox"}), {{"$seen", true}});
  auto e3 = email("e3", "t2", 300, {"A"});
  reset({e1, e2, e3});
  // With a stored body, the refused destroy has more to put back than the e-mail row and its
  // links.
  sync(store->store_body(account, "e1", BodyRow{"the body text", std::nullopt, false, {}}));

  // The change is kept as a callable because it runs twice: once while the trigger refuses the
  // operation and once after the trigger is gone.
  struct Case {
    const char* name;
    std::function<Store::Result<std::int64_t>(const Store&)> change;
  };
  // The order matters for the second pass, which runs the cases one after another on the same
  // data. The destroy removes all three e-mails, so the spam change after it names ids that are no
  // longer stored, and still queues its operation.
  const Case cases[] = {
      {"keywords",
       [](const Store& s) {
         return s.set_keywords("a1", {"e1", "e3"}, {"$seen", "$flagged"}, {"$draft"});
       }},
      {"move",
       [](const Store& s) {
         return s.move_emails("a1", {"e1", "e3"}, "A", "B");
       }},
      {"destroy",
       [](const Store& s) {
         return s.destroy_emails("a1", {"e1", "e2", "e3"});
       }},
      {"spam",
       [](const Store& s) {
         return s.set_spam("a1", {"e1", "e2"}, "inbox", "junk", true);
       }},
  };
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the surrounding
  // transaction open. Row changes made earlier in that transaction go away only if the store rolls
  // it back, which is what the dumps check.
  exec(*db, "CREATE TRIGGER refuse_ops BEFORE INSERT ON pending_ops BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // One dump serves all four cases, since each refused change must leave the state it started
  // from.
  const std::string before = dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_await(c.change(*store));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::sqlite);
    // The kind alone would also match some other SQLite failure. Looking for the trigger's own
    // text proves that the change got as far as queueing its operation.
    EXPECT_NE(r.error().message().find("injected"), std::string::npos) << r.error().message();
    EXPECT_EQ(dump(), before);
  }

  // The same changes go through once the operation can be stored.
  exec(*db, "DROP TRIGGER refuse_ops");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ok(run_await(c.change(*store)));
  }
  // Four operations for four changes, although the last one found none of its e-mails stored.
  EXPECT_EQ(count("SELECT count(*) FROM pending_ops"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM emails"), 0);
}

// Each case seeds its own e-mails, runs one change and checks the links and keywords of e1, the
// counters of all mailboxes, the queue, the thread rows and the text index. Counters are pairs of
// total and unread.
TEST_F(StoreLocalChanges, CountersLinksKeywordsAndThreadsFollowEachChange) {
  const auto unread = [](std::string id, Ids mailboxes) {
    return email(std::move(id), "t1", 100, std::move(mailboxes));
  };
  const auto read = [](std::string id, Ids mailboxes) {
    return with_keywords(email(std::move(id), "t1", 100, std::move(mailboxes)), {{"$seen", true}});
  };
  struct Case {
    const char* name;
    std::vector<EmailRow> emails;
    std::function<Store::Result<std::int64_t>(const Store&)> change;
    Ids links;                       // of e1 after the change
    // A mailbox left out of this map must keep its seeded counts, so an empty map states that the
    // change moves no counter at all.
    Counters counters;               // the mailboxes that differ from the seeded ones
    // A null pointer stands for an e-mail that the change destroys; the loop then checks that the
    // row is gone instead of comparing keywords.
    const char* keywords = nullptr;  // of e1 after the change, when it is still stored
  };
  // Two traces. Reading e1 in A and B, with e2 unread in A, takes A from 2 total and 2 unread to 2
  // and 1, and B from 1 and 1 to 1 and 0. Moving e1 from A to B when it is already in B takes A
  // from 1 and 1 to 0 and 0 and leaves B at 1 and 1, because B gains no second link. Filing as
  // spam or not spam also swaps the $junk and $notjunk keywords.
  const Case cases[] = {
      {"reading a read e-mail again changes no counter",
       {read("e1", {"A"})},
       [](const Store& s) { return s.set_keywords("a1", {"e1"}, {"$seen"}, {}); },
       {"A"},
       {},
       R"({"$seen":true})"},
      {"reading an unread e-mail lowers the unread count of each of its mailboxes",
       {unread("e1", {"A", "B"}), unread("e2", {"A"})},
       [](const Store& s) { return s.set_keywords("a1", {"e1"}, {"$seen"}, {}); },
       {"A", "B"},
       {{"A", {2, 1}}, {"B", {1, 0}}},
       R"({"$seen":true})"},
      {"marking unread raises them",
       {read("e1", {"A", "B"})},
       [](const Store& s) { return s.set_keywords("a1", {"e1"}, {}, {"$seen"}); },
       {"A", "B"},
       {{"A", {1, 1}}, {"B", {1, 1}}},
       "{}"},
      {"flagging touches no counter",
       {unread("e1", {"A"})},
       [](const Store& s) { return s.set_keywords("a1", {"e1"}, {"$flagged"}, {}); },
       {"A"},
       {},
       R"({"$flagged":true})"},
      {"a keyword in both lists ends present",
       {unread("e1", {"A"})},
       [](const Store& s) { return s.set_keywords("a1", {"e1"}, {"work"}, {"work"}); },
       {"A"},
       {},
       R"({"work":true})"},
      {"moving from A to B keeps the other mailboxes",
       {unread("e1", {"A", "C"})},
       [](const Store& s) { return s.move_emails("a1", {"e1"}, "A", "B"); },
       {"B", "C"},
       {{"A", {0, 0}}, {"B", {1, 1}}},
       "{}"},
      {"moving a read e-mail moves no unread count",
       {read("e1", {"A"})},
       [](const Store& s) { return s.move_emails("a1", {"e1"}, "A", "B"); },
       {"B"},
       {{"A", {0, 0}}, {"B", {1, 0}}},
       R"({"$seen":true})"},
      {"an e-mail already in B and not in A stays",
       {unread("e1", {"B"})},
       [](const Store& s) { return s.move_emails("a1", {"e1"}, "A", "B"); },
       {"B"},
       {},
       "{}"},
      {"moving from A to A changes nothing",
       {unread("e1", {"A"})},
       [](const Store& s) { return s.move_emails("a1", {"e1"}, "A", "A"); },
       {"A"},
       {},
       "{}"},
      {"an e-mail in both only leaves A",
       {unread("e1", {"A", "B"})},
       [](const Store& s) { return s.move_emails("a1", {"e1"}, "A", "B"); },
       {"B"},
       {{"A", {0, 0}}},
       "{}"},
      {"destroying an unread e-mail lowers both counts of each mailbox",
       {unread("e1", {"A", "B"}), unread("e2", {"A"})},
       [](const Store& s) { return s.destroy_emails("a1", {"e1"}); },
       {},
       {{"A", {1, 1}}, {"B", {0, 0}}}},
      {"an id listed twice is destroyed once",
       {unread("e1", {"A", "B"}), unread("e2", {"A"})},
       [](const Store& s) {
         // The repeated id must not be subtracted twice: A starts at 2 total and 2 unread and has
         // to end at 1 and 1, not at 0 and 0, since e2 is still there.
         return s.destroy_emails("a1", {"e1", "e1"});
       },
       {},
       {{"A", {1, 1}}, {"B", {0, 0}}}},
      {"filing as spam moves into the junk mailbox",
       {unread("e1", {"inbox"})},
       [](const Store& s) { return s.set_spam("a1", {"e1"}, "inbox", "junk", true); },
       {"junk"},
       {{"inbox", {0, 0}}, {"junk", {1, 1}}},
       R"({"$junk":true})"},
      {"filing as not spam moves back",
       {with_keywords(email("e1", "t1", 100, {"junk"}), {{"$junk", true}, {"$seen", true}})},
       [](const Store& s) { return s.set_spam("a1", {"e1"}, "inbox", "junk", false); },
       {"inbox"},
       {{"inbox", {1, 0}}, {"junk", {0, 0}}},
       R"({"$notjunk":true,"$seen":true})"},
      {"ids that are not stored change nothing",
       {unread("e1", {"A"})},
       [](const Store& s) { return s.set_keywords("a1", {"e9"}, {"$seen"}, {}); },
       {"A"},
       {},
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.emails);
    // Read after the seeding and before the change, so that the case's own entries are laid over
    // the starting counts. Taken later, it would compare the result with itself.
    Counters expected = counters();
    for (const auto& [m, v] : c.counters) expected[m] = v;

    const std::int64_t id = ok(run_await(c.change(*store)));
    EXPECT_EQ(links("e1"), c.links);
    EXPECT_EQ(counters(), expected);
    if (c.keywords) {
      EXPECT_EQ(keywords("e1"), c.keywords);
    } else {
      EXPECT_EQ(count("SELECT count(*) FROM emails WHERE id = 'e1'"), 0);
    }
    // This holds for the cases that change nothing locally too, such as a move from A to A or an
    // id that is not stored: the operation is queued all the same.
    EXPECT_EQ(count("SELECT count(*) FROM pending_ops"), 1);
    // With a single row in the queue, its highest id is the id of the operation just queued, which
    // the call must have returned.
    EXPECT_EQ(count("SELECT max(id) FROM pending_ops"), id);
    test::writes::expect_threads_match_emails(*db, account);
    test::writes::expect_index_matches_texts(*db);
  }
}

// A destroy and several moves passed in one call share a single transaction, so a refusal part of
// the way through takes back the parts that had already succeeded.
TEST_F(StoreLocalChanges, AWholeDeleteIsOneTransaction) {
  const auto whole_delete = [](const Store& s) {
    // e2 appears in both moves because it sits in inbox and in A. The first move takes it from
    // inbox to junk; the second finds it in junk already and only removes it from A, which leaves
    // the single link e2:junk.
    return s.destroy_and_move("a1", DestroyOp{{"e1"}},
                              {MoveOp{{"e2"}, "inbox", "junk"}, MoveOp{{"e2", "e3"}, "A", "junk"}});
  };
  reset({email("e1", "t1", 100, {"junk"}), email("e2", "t1", 200, {"inbox", "A"}), email("e3", "t2", 300, {"A"})});
  // The destruction goes through; the move after it cannot be queued.
  exec(*db,
       "CREATE TRIGGER refuse_moves BEFORE INSERT ON pending_ops WHEN NEW.op_type = 'move'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const std::string before = dump();
  auto refused = run_await(whole_delete(*store));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("injected"), std::string::npos);
  // The equal dump covers the destroy as well: e1 is stored again and no destroy operation is left
  // in the queue.
  EXPECT_EQ(dump(), before);

  exec(*db, "DROP TRIGGER refuse_moves");
  auto ids = run_await(whole_delete(*store));
  ok(ids);
  // One id for the destroy and one for each of the two moves.
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(strings(*db, "SELECT op_type FROM pending_ops ORDER BY id"), (Ids{"destroy", "move", "move"}));
  EXPECT_EQ(strings(*db, "SELECT email_id || ':' || mailbox_id FROM email_mailboxes ORDER BY 1"),
            (Ids{"e2:junk", "e3:junk"}));
  EXPECT_EQ(count("SELECT count(*) FROM emails WHERE id = 'e1'"), 0);

  // Nothing to destroy: only the moves are queued.
  ok(run_await(store->destroy_and_move(account, DestroyOp{}, {MoveOp{{"e3"}, "junk", "A"}})));
  // The queue grows from three rows to four. An empty destroy adds no row of its own, so the
  // server is not sent a destroy without e-mails.
  EXPECT_EQ(strings(*db, "SELECT op_type FROM pending_ops ORDER BY id"), (Ids{"destroy", "move", "move", "move"}));
}

TEST_F(StoreLocalChanges, ACounterAtZeroStaysThere) {
  reset({email("e1", "t1", 100, {"A"})});
  // The counts are forced below what the links say, so that plain subtraction would give -1 for
  // both.
  exec(*db, "UPDATE mailboxes SET total_emails = 0, unread_emails = 0 WHERE id = 'A'");
  ok(run_await(store->destroy_emails(account, {"e1"})));
  EXPECT_EQ(counters()["A"], std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(StoreLocalChanges, DestroyingRemovesBodyLinksIndexEntryAndTheEmptiedThread) {
  auto e1 = email("e1", "t1", 100, {"A"});
  e1.attachments = {test::writes::attachment("p1")};
  reset({e1, email("e2", "t2", 200, {"A"})});
  sync(store->store_body(account, "e1", BodyRow{"needle in the body", std::nullopt, false, {}}));
  // Shows that the body text was indexed to begin with. Without this, the empty search result
  // after the destroy would prove nothing.
  ASSERT_EQ(test::indexed_matches(*db, "needle"), Ids{"e1"});

  ok(run_await(store->destroy_emails(account, {"e1"})));
  for (const char* table : {"emails", "email_bodies", "email_mailboxes", "attachments", "fts_map"}) {
    SCOPED_TRACE(table);
    // The emails table is keyed by id, the dependent tables by email_id.
    const std::string key = std::string(table) == "emails" ? "id" : "email_id";
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE " + key + " = 'e1'"), 0);
  }
  EXPECT_TRUE(test::indexed_matches(*db, "needle").empty());
  // e1 was the only e-mail in t1, so its thread row has to go with it, while t2 stays.
  EXPECT_EQ(strings(*db, "SELECT id FROM threads ORDER BY id"), Ids{"t2"});
}

TEST_F(StoreLocalChanges, AnUnreadableKeywordTextIsReplacedByTheChangeOnAnEmptyMap) {
  reset({email("e1", "t1", 100, {"A"})});
  // The update goes around the store, so the counters for A stay at 1 total and 1 unread although
  // the row now says read.
  exec(*db, "UPDATE emails SET keywords = 'not json', is_seen = 1 WHERE id = 'e1'");
  ok(run_await(store->set_keywords(account, {"e1"}, {"$flagged"}, {})));
  EXPECT_EQ(keywords("e1"), R"({"$flagged":true})");
  // The sum packs both flags into one number: 1 means not seen and flagged, 10 would mean seen and
  // not flagged.
  EXPECT_EQ(count("SELECT is_seen * 10 + is_flagged FROM emails WHERE id = 'e1'"), 1);
  // It was stored as read and is unread now: its mailbox counts it again.
  EXPECT_EQ(counters()["A"], std::make_pair(std::int64_t{1}, std::int64_t{2}));
}

TEST_F(StoreLocalChanges, TheOperationHoldsTheWholeChangeForTheServer) {
  reset({email("e1", "t1", 100, {"A"})});
  const auto before = now_seconds();
  // e9 is not stored locally. It must still be in the queued operation, because the operation
  // carries the ids as the caller gave them and not just those found here.
  const auto keywords_id = ok(run_await(store->set_keywords(account, {"e1", "e9"}, {"$seen"}, {})));
  const auto spam_id = ok(run_await(store->set_spam(account, {"e9"}, "inbox", "junk", false)));
  EXPECT_LT(keywords_id, spam_id);

  auto ops = ok(run_await(store->list_pending_ops(account)));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].id, keywords_id);
  EXPECT_EQ(ops[0].account_id, account);
  EXPECT_EQ(ops[0].kind, (PendingOpKind{KeywordsOp{{"e1", "e9"}, {"$seen"}, {}}}));
  // The creation time is only bounded by clock readings taken before and after, since its exact
  // second cannot be known.
  EXPECT_GE(ops[0].created_at, before);
  EXPECT_LE(ops[0].created_at, now_seconds());
  EXPECT_FALSE(ops[0].in_flight);
  // The junk mailbox is not part of the stored change.
  EXPECT_EQ(ops[1].kind, (PendingOpKind{SpamOp{{"e9"}, "inbox", false}}));
  // The newest operation comes first, which is the spam one. Comparing the raw text pins the field
  // names and their order as stored, which a round trip through the parser would not show.
  EXPECT_EQ(query_value<std::string>(*db, "SELECT op_type || ' ' || payload FROM pending_ops ORDER BY id DESC"),
            R"(spam {"email_ids":["e9"],"from_mailbox_id":"inbox","spam":false})");
}

class StoreLocalQueue : public LocalStoreFixture {
 protected:
  // A destroy of one id serves as the simplest way to get one operation into the queue; the
  // returned id is used to mark or acknowledge it later.
  std::int64_t queue(std::string account_id, std::string email_id) {
    return ok(run_await(store->destroy_emails(account_id, {std::move(email_id)})));
  }
  // Names each operation by its first e-mail id, so an operation with an empty id list must not
  // reach this point.
  Ids listed(std::string_view account_id) {
    Ids out;
    for (const auto& op : ok(run_await(store->list_pending_ops(account_id)))) out.push_back(op.kind.email_ids()[0]);
    return out;
  }
};

TEST_F(StoreLocalQueue, InFlightOperationsLeaveThePushListUntilRequeuedAndAckRemovesThem) {
  const auto o1 = queue("a1", "e1");
  const auto o2 = queue("a1", "e2");
  const auto o3 = queue("a1", "e3");
  const auto other = queue("a2", "x1");
  ASSERT_TRUE(o1 < o2 && o2 < o3 && o3 < other);

  // 999 belongs to no operation and is passed over without an error, as is 12345 in the
  // acknowledgement below.
  sync(store->mark_ops_inflight({o1, o3, 999}));
  EXPECT_EQ(listed("a1"), Ids{"e2"});
  // With false as the last argument the listing includes operations in flight, which the store's
  // own listing leaves out.
  auto all = ok(ops::list_pending_ops(*db, "a1", false));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ((std::vector<bool>{all[0].in_flight, all[1].in_flight, all[2].in_flight}),
            (std::vector<bool>{true, false, true}));

  sync(store->mark_ops_inflight({other}));
  // The result is the number of operations put back: o1 and o3, but not the one in flight for a2.
  // A second call finds nothing in flight for a1 and returns 0.
  EXPECT_EQ(sync(store->requeue_inflight("a1")), 2u);
  EXPECT_EQ(sync(store->requeue_inflight("a1")), 0u);
  EXPECT_EQ(listed("a1"), (Ids{"e1", "e2", "e3"}));
  EXPECT_TRUE(listed("a2").empty());  // still in flight: another account's

  sync(store->ack_ops({o2, o1, 12345}));
  EXPECT_EQ(listed("a1"), Ids{"e3"});
  // What remains is o3 and the operation of a2, which is in flight but still stored.
  EXPECT_EQ(count("SELECT count(*) FROM pending_ops"), 2);
  // An id is never handed out twice, even after the highest one went.
  sync(store->ack_ops({o3, other}));
  // The queue is empty at this point. Ids derived from the highest stored row would start again at
  // 1, and a late acknowledgement for an old id could then remove a new operation.
  EXPECT_GT(queue("a1", "e4"), other);
}

TEST_F(StoreLocalQueue, AnUnreadableOperationFailsTheDirectListingButIsSkippedByThePush) {
  queue("a1", "e1");
  // Three rows that cannot be read in three different ways, placed between the good operations for
  // e1 and e2.
  exec(*db, R"(INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'archive', '{}', 1);
               INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'move', '{"email_ids":[]}', 1);
               INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'destroy', x'ff', 1);)");
  queue("a1", "e2");

  // The direct listing stops at the first bad row in queue order, so the archive row decides the
  // error here. Once it is deleted, the move without its source mailbox is the next to fail.
  auto strict = ops::list_pending_ops(*db, "a1", true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), StoreError::Kind::unknown_op_type);
  EXPECT_EQ(strict.error().message(), "unknown pending op type: archive");
  exec(*db, "DELETE FROM pending_ops WHERE op_type = 'archive'");
  strict = ops::list_pending_ops(*db, "a1", true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), StoreError::Kind::json);
  EXPECT_NE(strict.error().message().find("missing field `from_mailbox_id`"), std::string::npos);
  // The row put back gets a new, higher id and now follows e2, so the skipping listing meets bad
  // rows both between the good operations and at the end.
  exec(*db, R"(INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'archive', '{}', 1))");

  // Every bad row (unknown type, unreadable payload, a column that is not
  // text) is skipped; the good ones on both sides of them still go out.
  EXPECT_EQ(listed("a1"), (Ids{"e1", "e2"}));
}

}  // namespace
}  // namespace vantle::store
