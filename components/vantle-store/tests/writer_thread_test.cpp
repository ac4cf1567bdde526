// Thread rows: the id list merge with and without pruning, and the
// aggregates taken from the stored e-mails.
#include "migrations.hpp"
#include "writer.hpp"
#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::writes;

// Fixture for the thread rows: a test stores e-mails or thread rows through the writer, recomputes
// the thread and reads the row back with SQL. Each test gets its own directory and database, so no
// row outlives a test.
class StoreWriteThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(migrate(c, migrations())); }

  void recompute(const char* thread, bool prune) { ok(writer::recompute_thread(c, "a1", {thread}, prune)); }
  // None means the thread has no row, which is how a deleted thread is told from one whose list is
  // "[]".
  std::optional<std::string> ids_of(const char* thread) {
    auto st = c.prepare("SELECT email_ids FROM threads WHERE account_id = 'a1' AND id = :id");
    auto v = st->bind(":id", thread).next_value<std::string>();
    return *v;
  }

  // Declared before the connection, which needs its path; members are destroyed in reverse order,
  // so the connection goes before its directory.
  TempDir dir;
  Connection c = raw_connection(dir.db());
};

TEST_F(StoreWriteThread, TheIdListMergesTheServersOrderWithTheStoredEmails) {
  struct Case {
    const char* name;
    std::optional<const char*> stored;  // the row's email_ids before, none: no row
    std::vector<EmailRow> emails;
    // The list expected after a recompute with prune on; `kept` is the one with prune off.
    const char* pruned;
    const char* kept;
  };
  // In the first case e9 has no stored e-mail, so pruning drops it. The missing e2 (time 5) is
  // older than both e3 (20) and e1 (10) and goes in front, while those two keep the server's order
  // although it is not by time: e2, e3, e1.
  const Case cases[] = {
      {"the server's order stands, the others placed by time",
       R"(["e3","e1","e9"])",
       {email("e1", "t", 10), email("e2", "t", 5), email("e3", "t", 20)},
       R"(["e2","e3","e1"])",
       R"(["e3","e1","e9"])"},
      // The first sync fetches the newest first: the thread's older e-mails
      // come in later windows and must not read as its newest.
      {"an older e-mail goes before the newer ones stored",
       R"(["e3"])",
       {email("e1", "t", 10), email("e3", "t", 20), email("e2", "t", 15)},
       R"(["e1","e2","e3"])",
       R"(["e3"])"},
      {"a newer e-mail goes last",
       R"(["e1","e2"])",
       {email("e1", "t", 10), email("e2", "t", 15), email("e3", "t", 20)},
       R"(["e1","e2","e3"])",
       R"(["e1","e2"])"},
      {"equal times: by id",
       R"(["e5"])",
       {email("e5", "t", 7), email("e4", "t", 7), email("e6", "t", 7)},
       R"(["e4","e5","e6"])",
       R"(["e5"])"},
      {"no row: by time, ties by id",
       std::nullopt,
       {email("e5", "t", 7), email("e4", "t", 7)},
       R"(["e4","e5"])",
       R"(["e4","e5"])"},
      {"unreadable stored list",
       "not json",
       {email("e2", "t", 2), email("e1", "t", 1)},
       R"(["e1","e2"])",
       R"(["e1","e2"])"},
      {"a null element makes the list unreadable", R"(["e1",null])", {email("e1", "t", 1)}, R"(["e1"])", R"(["e1"])"},
      {"a repeat of the server stays",
       R"(["e1","e2","e1"])",
       {email("e1", "t", 1), email("e2", "t", 2)},
       R"(["e1","e2","e1"])",
       R"(["e1","e2","e1"])"},
      {"empty stored list", "[]", {email("e1", "t", 1)}, R"(["e1"])", R"(["e1"])"},
  };
  for (const auto& k : cases) {
    for (bool prune : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, prune {}", k.name, prune));
      // The cases share the thread "t" and the e-mail ids, so rows left by one run would change
      // the next list.
      exec(c, "DELETE FROM threads; DELETE FROM emails;");
      if (k.stored) {
        auto st = c.prepare("INSERT INTO threads (account_id, id, email_ids) VALUES ('a1', 't', :ids)");
        // Bound as plain text, not through the writer, so that a list that is not JSON can get
        // into the row.
        ASSERT_TRUE(st->bind(":ids", *k.stored).run());
      }
      ok(writer::upsert_email(c, "a1", k.emails));
      recompute("t", prune);
      // With prune off, a readable list that is not empty comes back unchanged, even when stored
      // e-mails are missing from it. Without a row, or with an empty or unreadable list, both
      // modes build it from the e-mails.
      EXPECT_EQ(ids_of("t"), std::string(prune ? k.pruned : k.kept));
    }
  }
}

TEST_F(StoreWriteThread, AThreadWithoutEmailsIsDeletedOrZeroed) {
  const std::vector<ServerThreadRow> listed = {{"t1", {"e1", "e2"}}, {"t2", {}}};
  ok(writer::upsert_thread(c, "a1", listed));  // prune off: rows stay with zero aggregates
  // The five aggregates are joined without separators, one digit each, hence "00000".
  EXPECT_EQ(strings(c,
                    "SELECT id || ' ' || email_ids || ' ' || newest_at || email_count || unread_count || "
                    "any_flagged || any_attachment FROM threads ORDER BY id"),
            (std::vector<std::string>{R"(t1 ["e1","e2"] 00000)", "t2 [] 00000"}));

  // The row lists e1 and e2, but neither is stored as an e-mail, so pruning removes the whole row.
  recompute("t1", true);
  EXPECT_EQ(ids_of("t1"), std::nullopt);
  ok(writer::upsert_email(c, "a1", std::vector{email("e2", "t1", 30)}));
  recompute("t1", true);
  // The row is made anew from the stored e-mail alone; e1 from the deleted list does not return.
  EXPECT_EQ(ids_of("t1"), R"(["e2"])");
  ok(writer::recompute_thread(c, "a1", {}, true));  // nothing to do
}

TEST_F(StoreWriteThread, AggregatesCountEveryMailboxTrashIncluded) {
  auto unseen = email("e1", "t", 10, {"trash"});
  auto flagged = email("e2", "t", 30, {"junk"});
  flagged.keywords = {{"$seen", true}, {"$flagged", true}};
  auto seen = email("e3", "t", 20, {});
  seen.keywords = {{"$seen", true}, {"$flagged", false}};
  ok(writer::upsert_email(c, "a1", std::vector{unseen, flagged, seen}));
  recompute("t", true);
  // Newest time 30 (e2), three e-mails, one unread (e1, the only one without "$seen"), then
  // flagged 1 and attachment 0 run together as "10".
  EXPECT_EQ(query_value<std::string>(c,
                                     "SELECT newest_at || ' ' || email_count || ' ' || unread_count || ' ' || "
                                     "any_flagged || any_attachment FROM threads"),
            "30 3 1 10");
  seen.has_attachment = true;
  ok(writer::upsert_email(c, "a1", std::vector{seen}));
  recompute("t", true);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT any_attachment FROM threads"), 1);
  expect_threads_match_emails(c, "a1");
}

}  // namespace
}  // namespace vantle::store
