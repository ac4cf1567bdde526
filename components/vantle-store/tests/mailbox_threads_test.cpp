// Each mailbox's thread order (`mailbox_threads`) against what it stands
// for: the threads with at least one e-mail in the mailbox, by the thread's
// newest e-mail in any mailbox. Checked after every kind of write that moves
// links or a thread's newest e-mail (sync writes, moves, deletions, local
// changes, restores, purges) and after the upgrade of a file written before
// the table existed.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include <vantle/test/mail_oracle.hpp>
#include "migrations.hpp"
#include "reader.hpp"
#include "reader_fixture.hpp"

namespace vantle::store {
namespace {

using test::mail;
using test::ok;
using test::raw_connection;
using test::ReaderStore;
using test::run_await;
using test::TempDir;

using Listed = std::vector<std::pair<std::string, std::int64_t>>;  // thread id, newest_at

// The thread list as it was defined before the table: threads with an
// e-mail linked to the mailbox, newest first, then by id.
constexpr std::string_view by_definition =
    "SELECT t.id, t.newest_at FROM threads t WHERE t.account_id = :account AND EXISTS (SELECT 1 FROM emails e "
    "JOIN email_mailboxes em ON em.account_id = e.account_id AND em.email_id = e.id WHERE e.account_id = :account "
    "AND e.thread_id = t.id AND em.mailbox_id = :mailbox) ORDER BY t.newest_at DESC, t.id ASC";

// The rows keep the order the query gives them, so comparing two of these lists checks the order
// as well as the members. SQL errors are thrown because the return type has no room for them.
Listed listed_by_definition(Connection& c, std::string_view account, std::string_view mailbox) {
  auto st = c.prepare(by_definition);
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->bind(":account", account).bind(":mailbox", mailbox).all<std::string, std::int64_t>();
  if (!rows) throw std::runtime_error(rows.error().text);
  Listed out;
  for (auto& [id, at] : *rows) out.emplace_back(std::move(id), at);
  return out;
}

// The mailbox's thread pages of `limit`, walked to the end.
Listed listed_by_pages(Connection& c, std::string_view account, std::string_view mailbox, std::uint32_t limit) {
  // Pages are joined in the order they come, so a thread skipped or repeated at a page boundary
  // shows up as a difference from the definition.
  Listed out;
  std::optional<std::string> cursor;
  // The bound turns a cursor that never runs out into a failed test instead of a hang. No list in
  // these tests comes near 1000 pages, even with one thread a page.
  for (int pages = 0; pages < 1000; ++pages) {
    auto page = reader::query_threads(c, account, mailbox, cursor, limit);
    if (!page) throw std::runtime_error(page.error().message());
    for (const auto& t : page->items) out.emplace_back(t.thread_id, t.newest_at);
    if (!page->next_cursor) return out;
    cursor = page->next_cursor;
  }
  // This records the failure and goes on, so the caller still compares what was gathered.
  ADD_FAILURE() << "paging did not end";
  return out;
}

// The order matters: the random tests pick by index among the first four only. The last one never
// gets a link, so its list has to come out empty.
const std::vector<std::string> mailboxes = {"inbox", "archive", "lists", "junk", "nowhere"};

// The table holds exactly the entries the links give, and every mailbox's
// pages list what the definition lists.
void expect_matches_definition(Store& store, const std::vector<std::string>& accounts = {"A", "B"}) {
  // Only EXPECT checks fit in here: an ASSERT returns without a value, which this lambda's return
  // type does not allow.
  ok(run_await(store.read([&](Connection& c) -> std::expected<void, StoreError> {
    // The stored entries are compared first and the pages after them, which tells a wrong entry
    // from a wrong reading of right entries.
    EXPECT_EQ(test::mailbox_thread_entries(c, test::kMailboxThreadsStored),
              test::mailbox_thread_entries(c, test::kMailboxThreadsByDefinition));
    for (const auto& account : accounts) {
      for (const auto& m : mailboxes) {
        // A limit of 1 puts a page boundary after each thread, also between threads with the same
        // newest time, where the cursor has to go on by id. 50 is more than any mailbox here
        // lists, so it asks for everything at once.
        for (std::uint32_t limit : {1u, 2u, 50u}) {
          SCOPED_TRACE(fmt::format("{} {} limit {}", account, m, limit));
          EXPECT_EQ(listed_by_pages(c, account, m, limit), listed_by_definition(c, account, m));
        }
      }
    }
    return {};
  })));
}

// GoogleTest makes a new fixture object for each test, so the two tests below do not see each
// other's mail.
class MailboxThreadOrder : public ::testing::Test {
 protected:
  Listed inbox(std::string account = "A") {
    return db.get(db.store().read(
        [&](Connection& c) -> std::expected<Listed, StoreError> { return listed_by_pages(c, account, "inbox", 50); }));
  }

  ReaderStore db;
};

// Each step builds on the ones before it.
TEST_F(MailboxThreadOrder, FollowsTheLinksThroughEveryKindOfWrite) {
  // Replaces the thread id of a finished row, for the step where a known e-mail turns up under
  // another thread.
  auto with_thread = [](EmailRow e, std::string thread) {
    e.thread_id = std::move(thread);
    return e;
  };
  // The expected inbox is written out by hand beside each write, so a mistake shared by the table
  // and the defining query would still be noticed.
  struct Step {
    const char* name;
    std::function<void(ReaderStore&)> run;
    Listed inbox;  // the inbox afterwards, spelled out
  };
  const Step steps[] = {
      {"sync writes over several mailboxes",
       [](ReaderStore& s) {
         // T3 is the telling case: its inbox e-mail is from 200, but its newest one, in lists, is
         // from 250, so the inbox shows it at 250. T2 is only in the archive and is not listed.
         s.put("A", {mail("a1", "T1", 100, {"inbox"}), mail("a2", "T1", 500, {"inbox", "lists"}),
                     mail("b1", "T2", 300, {"archive"}), mail("c1", "T3", 200, {"inbox"}),
                     mail("c2", "T3", 250, {"lists"}), mail("d1", "T4", 300, {"inbox", "archive"})});
         // The other account uses the same e-mail and thread ids on purpose. Entries not kept
         // apart by account would show here, for instance as T1 at 900 in the inbox of A.
         s.put("B", {mail("a1", "T1", 900, {"inbox"})});
       },
       {{"T1", 500}, {"T4", 300}, {"T3", 250}}},
      {"the newest e-mail leaves the mailbox: the thread stays at its newest",
       [](ReaderStore& s) { s.put("A", {mail("a2", "T1", 500, {"archive"})}); },
       {{"T1", 500}, {"T4", 300}, {"T3", 250}}},
      {"a re-sync moves a thread's only inbox e-mail out",
       [](ReaderStore& s) { s.put("A", {mail("c1", "T3", 200, {"junk"})}); },
       {{"T1", 500}, {"T4", 300}}},
      {"a re-sync moves one in",
       [](ReaderStore& s) {
         // T2 now ties with T4 at 300, and the lower id goes first.
         s.put("A", {mail("b1", "T2", 300, {"archive", "inbox"})});
       },
       {{"T1", 500}, {"T2", 300}, {"T4", 300}}},
      {"a new e-mail elsewhere makes the thread newer in every mailbox",
       [](ReaderStore& s) { s.put("A", {mail("b2", "T2", 700, {"lists"})}); },
       {{"T2", 700}, {"T1", 500}, {"T4", 300}}},
      {"the thread's newest e-mail is deleted",
       [](ReaderStore& s) { s.remove("A", {"b2"}); },
       {{"T1", 500}, {"T2", 300}, {"T4", 300}}},
      {"an e-mail changes thread",
       [&](ReaderStore& s) { s.put("A", {with_thread(mail("a2", "T1", 500, {"archive"}), "T4")}); },
       {{"T4", 500}, {"T2", 300}, {"T1", 100}}},
      {"a local move out of the inbox",
       [](ReaderStore& s) { ok(run_await(s.store().move_emails("A", {"a1"}, "inbox", "archive"))); },
       {{"T4", 500}, {"T2", 300}}},
      {"a local move into the inbox",
       [](ReaderStore& s) {
         // The id without an e-mail must not fail the call or hold back the other one: c2 still
         // arrives, and brings T3 back at 250.
         ok(run_await(s.store().move_emails("A", {"c2", "missing"}, "lists", "inbox")));
       },
       {{"T4", 500}, {"T2", 300}, {"T3", 250}}},
      {"marked as spam, then back",
       [](ReaderStore& s) {
         // T4 leaves the inbox with d1, its only e-mail there, although a2 and d1 itself are still
         // in the archive.
         ok(run_await(s.store().set_spam("A", {"d1"}, "inbox", "junk", true)));
         // b1 goes to junk and comes back, so T2 has to end where it was, at 300.
         ok(run_await(s.store().set_spam("A", {"b1"}, "inbox", "junk", true)));
         ok(run_await(s.store().set_spam("A", {"b1"}, "inbox", "junk", false)));
       },
       {{"T2", 300}, {"T3", 250}}},
      {"keywords change nothing of the order",
       [](ReaderStore& s) {
         // These are the two e-mails that hold T2 and T3 in the inbox at this point.
         ok(run_await(s.store().set_keywords("A", {"b1", "c2"}, {"$seen"}, {})));
       },
       {{"T2", 300}, {"T3", 250}}},
      {"a fetched e-mail gets the pending move laid over it",
       [](ReaderStore& s) { s.put("A", {mail("a1", "T1", 100, {"inbox"})}); },
       {{"T2", 300}, {"T3", 250}}},
      {"a local destroy", [](ReaderStore& s) { ok(run_await(s.store().destroy_emails("A", {"c2"}))); }, {{"T2", 300}}},
      {"the server's version restored",
       [](ReaderStore& s) { ok(run_await(s.store().restore_server_truth("A", {mail("c1", "T3", 200, {"inbox"})}))); },
       {{"T2", 300}, {"T3", 200}}},
      {"a refused push settled, one e-mail gone on the server",
       [](ReaderStore& s) {
         // The local changes of the steps above are still queued, so all the listed operations are
         // settled together. Then d1 is back in the inbox and lists T4 at 500, the time of a2 in
         // the archive, while T2 goes with b1, its last e-mail.
         auto ops = ok(run_await(s.store().list_pending_ops("A")));
         std::vector<std::int64_t> ids;
         for (const auto& op : ops) ids.push_back(op.id);
         ok(run_await(s.store().settle_refused_push("A", ids, {mail("d1", "T4", 300, {"inbox"})}, {"b1"})));
       },
       {{"T4", 500}, {"T3", 200}}},
      {"a thread deleted by the server while its e-mails stay",
       [](ReaderStore& s) {
         SyncBatch batch;
         // The defining query needs a row in threads, so T4 can stay at 500 only if that row is
         // still there after the batch.
         batch.thread_deletes = {"T4"};
         ok(run_await(s.store().apply_batch("A", std::move(batch))));
       },
       {{"T4", 500}, {"T3", 200}}},
      {"a batch moves and deletes at once",
       [](ReaderStore& s) {
         SyncBatch batch;
         // c1 leaves the inbox for lists and d1 is deleted, which takes T3 and T4 out together.
         // Only the new T5 remains.
         batch.emails = {mail("e1", "T5", 50, {"inbox"}), mail("c1", "T3", 200, {"lists"})};
         batch.email_deletes = {"d1"};
         ok(run_await(s.store().apply_batch("A", std::move(batch))));
       },
       {{"T5", 50}}},
      {"the server deletes a mailbox: its links and entries go, the e-mails stay",
       [](ReaderStore& s) {
         // T5 keeps e1 in the inbox and T6 keeps e3 there, so both must outlive the deletion of
         // lists, while e2 is left without a mailbox.
         s.put("A", {mail("e2", "T5", 40, {"lists"}), mail("e3", "T6", 30, {"lists", "inbox"})});
         SyncBatch batch;
         batch.mailbox_deletes = {"lists"};
         ok(run_await(s.store().apply_batch("A", std::move(batch))));
         EXPECT_EQ(s.get(s.store().read([](Connection& c) -> std::expected<std::int64_t, StoreError> {
           // One number carries three counts: links, entries times 100 and e-mails times 10000.
           // The expected 20000 means no links, no entries and both e-mails kept; a single
           // leftover link would give 20001.
           return test::query_value<std::int64_t>(
               c,
               "SELECT (SELECT count(*) FROM email_mailboxes WHERE mailbox_id = 'lists') + "
               "(SELECT count(*) FROM mailbox_threads WHERE mailbox_id = 'lists') * 100 + "
               "(SELECT count(*) FROM emails WHERE id IN ('e2', 'e3')) * 10000");
         })),
                   20000);
       },
       {{"T5", 50}, {"T6", 30}}},
      {"the last e-mails of a thread deleted",
       [](ReaderStore& s) {
         // a2 is the last e-mail of T4, e1 and e2 are those of T5, and e3 is that of T6. a1 stays
         // in the archive, so the purge below still has mail to take.
         s.remove("A", {"a2", "e1", "e2", "e3"});
       },
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run(db);
    // A failed check does not stop the loop. Since the steps build on each other, the first
    // failing step is the one to look at.
    EXPECT_EQ(inbox(), step.inbox);
    expect_matches_definition(db.store());
  }

  // The purge takes the account's entries and leaves the other account's.
  ok(run_await(db.store().purge_account("A")));
  expect_matches_definition(db.store());
  EXPECT_EQ(inbox("B"), (Listed{{"T1", 900}}));
  // Counts the rows themselves, whatever the pages make of them.
  EXPECT_EQ(db.get(db.store().read([](Connection& c) -> std::expected<std::int64_t, StoreError> {
    return test::query_value<std::int64_t>(c, "SELECT count(*) FROM mailbox_threads WHERE account_id = 'A'");
  })),
            0);
}

// Random sync writes, deletions and local moves over a few threads sharing
// times, checked against the definition along the way.
TEST_F(MailboxThreadOrder, RandomWritesKeepTheDefinition) {
  // The fixed seed repeats the same writes on each run, so a failing round can be reproduced.
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    // With 60 ids over 300 rounds, many writes meet an e-mail that is already stored, and some
    // removals and moves name one that is not.
    const std::string id = fmt::format("e{}", pick(60));
    switch (pick(4)) {
      case 0:
      case 1: {
        std::vector<std::string> in;
        for (std::size_t i = 0; i < 4; ++i) {
          // Each mailbox is taken one time in three, so about one e-mail in five (16 of 81) is in
          // none at all.
          if (pick(3) == 0) in.push_back(mailboxes[i]);
        }
        // Twelve threads share eight times, 100 to 107, so ties are common and the order by id is
        // tested too. A repeated id may also change its thread here.
        db.put("A", {mail(id, fmt::format("T{}", pick(12)), 100 + static_cast<std::int64_t>(pick(8)), in)});
        break;
      }
      case 2: db.remove("A", {id}); break;
      // Source and target are picked independently: they can be the same, and the e-mail need not
      // be in the source. The move has to succeed all the same.
      default: ok(run_await(db.store().move_emails("A", {id}, mailboxes[pick(4)], mailboxes[pick(4)]))); break;
    }
    // Checks after rounds 24, 49 and so on up to 299, so the last write is covered.
    if (round % 25 == 24) {
      SCOPED_TRACE(fmt::format("after round {}", round));
      expect_matches_definition(db.store(), {"A"});
    }
  }
}

// A file written before the table existed: version 10, filled with raw rows
// as the writers of that version left them, then opened by the store.
TEST(MailboxThreadUpgrade, AnOlderFileGetsEveryMailboxsThreadsInPlace) {
  TempDir dir;
  {
    auto c = raw_connection(dir.db());
    // Only the first ten steps run, which leaves the file at version 10 without the table.
    auto r = migrate(c, migrations().first(10));
    ASSERT_TRUE(r) << r.error().text;
    std::mt19937 rng(3);
    for (const char* account : {"A", "B"}) {
      for (int i = 0; i < 120; ++i) {
        const std::string email = fmt::format("e{}", i);
        const std::string thread = fmt::format("T{}", rng() % 40);
        // 120 e-mails over 40 threads and 30 times, 100 to 129, give threads of several e-mails
        // and many equal times. Both accounts use the same ids.
        test::exec(c, fmt::format("INSERT INTO emails (account_id, id, thread_id, blob_id, received_at) "
                                  "VALUES ('{}', '{}', '{}', 'b', {})",
                                  account, email, thread, 100 + rng() % 30));
        for (std::size_t m = 0; m < 4; ++m) {
          if (rng() % 3 != 0) continue;
          test::exec(c, fmt::format("INSERT INTO email_mailboxes SELECT account_id, id, '{}', received_at "
                                    "FROM emails WHERE account_id = '{}' AND id = '{}'",
                                    mailboxes[m], account, email));
        }
      }
    }
    // This must run before the stray e-mail below is added, or the grouping would give that e-mail
    // a thread row as well.
    test::exec(c,
               "INSERT INTO threads (account_id, id, email_ids, newest_at, email_count) "
               "SELECT account_id, thread_id, '[]', max(received_at), count(*) FROM emails "
               "GROUP BY account_id, thread_id");
    // A thread row without e-mails and e-mails without a thread row: neither
    // was listed before, and neither is now.
    test::exec(c, "INSERT INTO threads (account_id, id, newest_at) VALUES ('A', 'ghost', 999)");
    test::exec(c,
               "INSERT INTO emails (account_id, id, thread_id, blob_id, received_at) "
               "VALUES ('A', 'stray', 'no-row', 'b', 998)");
    // At 998 the stray is newer than all the mail above, so it would stand at the top of the inbox
    // if it were listed.
    test::exec(c, "INSERT INTO email_mailboxes VALUES ('A', 'stray', 'inbox', 998)");
  }
  auto store = Store::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  {
    auto c = raw_connection(dir.db());
    EXPECT_EQ(*read_user_version(c), schema_version);
    // Makes sure the comparison below is not one of empty lists.
    EXPECT_GT(test::query_value<std::int64_t>(c, "SELECT count(*) FROM mailbox_threads"), 100);
  }
  expect_matches_definition(*store);
  // Writes after the upgrade keep the table as the new file's writers do.
  ok(run_await(store->upsert_emails("A", {mail("e1", "T0", 5000, {"inbox", "junk"})})));
  ok(run_await(store->delete_emails("A", {"e2", "e3"})));
  // Account B was not written to after the upgrade, so this also shows that its entries stayed as
  // they were.
  expect_matches_definition(*store);
}

}  // namespace
}  // namespace vantle::store
