// The full-text index: the indexed text of an e-mail and the writers that
// keep the index in step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fts.hpp"
#include "migrations.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"
#include "store_test_support.hpp"

namespace vantle::store {
namespace {

using test::exec;
using test::ok;
using test::query_value;
using test::raw_connection;
using test::TempDir;
using writer::FtsText;

TEST(StoreFts, AddressesJoinNamesAndAddresses) {
  using A = jmap::EmailAddress;
  struct Case {
    const char* name;
    std::vector<A> list;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"address only", {A{std::nullopt, "a@example.com"}}, "a@example.com"},
      {"name and address", {A{"Ada Lovelace", "ada@example.com"}}, "Ada Lovelace ada@example.com"},
      {"only the first named", {A{"Ada", "a@x.org"}, A{std::nullopt, "b@y.org"}}, "Ada a@x.org b@y.org"},
      {"empty name is still a name", {A{"", "a@x.org"}}, " a@x.org"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(writer::addresses_text(k.list), k.text);
  }
}

TEST(StoreFts, IndexedTextComesFromTheStoredColumns) {
  const FtsText t = writer::fts_text_of("Hello", R"([{"name":"Grace","email":"g@example.com"}])",
                                        R"([["Ada","a@example.com"],{"email":"b@example.com"}])", "body text");
  EXPECT_EQ(t, (FtsText{"Hello", "Grace g@example.com", "Ada a@example.com b@example.com", "body text"}));
  // An unreadable list counts as empty, whichever way it is unreadable.
  for (const char* bad : {"not json", "{}", R"([{"name":"x"}])", R"([{"email":"a@x","email":"b@x"}])", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(writer::fts_text_of("s", bad, bad, "").from_text, "");
  }
}

class StoreFtsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(migrate(c, migrations()));
    exec(c, R"sql(
      INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at)
        VALUES ('a1', 'e1', 't1', 'b1', 'Lunch plans', '[{"name":"Grace","email":"grace@example.com"}]', '[]', 1);
    )sql");
  }

  std::vector<std::string> search(std::string_view q) { return test::indexed_matches(c, q); }

  // Re-reads the e-mail's text and indexes it, as the e-mail writers do.
  void reindex(std::optional<FtsText> old, std::string_view id = "e1") {
    auto now = ok(writer::fts_text(c, "a1", id));
    ASSERT_TRUE(now);
    const auto received_at = query_value<std::int64_t>(
        c, "SELECT received_at FROM emails WHERE account_id = 'a1' AND id = '" + std::string(id) + "'");
    ok(writer::fts_index(c, "a1", id, old, *now, received_at));
  }

  TempDir dir;
  Connection c = raw_connection(dir.db());
  using Hits = std::vector<std::string>;
};

TEST_F(StoreFtsIndex, ReindexingKeepsTheRowIdAndDropsTheOldWords) {
  reindex(std::nullopt);
  const auto rowid = ok(writer::fts_rowid(c, "a1", "e1"));
  ASSERT_TRUE(rowid);
  EXPECT_EQ(search("lunch"), Hits{"e1"});
  EXPECT_EQ(search("grace"), Hits{"e1"});

  auto old = ok(writer::fts_text(c, "a1", "e1"));
  exec(c, "UPDATE emails SET subject = 'Dinner plans' WHERE id = 'e1'");
  reindex(old);
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e1")), rowid);
  EXPECT_EQ(search("lunch"), Hits{});
  EXPECT_EQ(search("dinner"), Hits{"e1"});
}

TEST_F(StoreFtsIndex, BodyStoredLaterIsAddedToTheSameEntry) {
  reindex(std::nullopt);
  EXPECT_EQ(ok(writer::fts_text(c, "a1", "e1"))->body, "");
  auto old = ok(writer::fts_text(c, "a1", "e1"));
  exec(c, "INSERT INTO email_bodies (account_id, email_id, text_body) VALUES ('a1', 'e1', 'Café at noon')");
  reindex(old);
  EXPECT_EQ(search("cafe"), Hits{"e1"});  // diacritics folded by the index
  EXPECT_EQ(search("lunch"), Hits{"e1"});
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_map"), 1);
}

// Row ids run from the newest e-mail to the oldest, and an e-mail whose
// time changes moves to a row id of its new time with nothing left behind.
TEST_F(StoreFtsIndex, RowIdsFollowTheEmailsRecency) {
  exec(c, R"sql(
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, received_at) VALUES
      ('a1', 'e2', 't2', 'b2', 'Lunch', 300), ('a1', 'e3', 't3', 'b3', 'Lunch', 100),
      ('a1', 'e4', 't4', 'b4', 'Lunch', 300), ('a1', 'e5', 't5', 'b5', 'Lunch', -5),
      ('a1', 'e6', 't6', 'b6', 'Lunch', 9000000000000);
  )sql");
  for (const char* id : {"e3", "e2", "e1", "e5", "e4", "e6"}) reindex(std::nullopt, id);
  auto order = [&] {
    return query_value<std::string>(c, "SELECT group_concat(email_id, ' ') FROM (SELECT email_id FROM fts_map "
                                       "ORDER BY rowid)");
  };
  EXPECT_EQ(order(), "e6 e2 e4 e3 e1 e5");
  for (const char* id : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
    SCOPED_TRACE(id);
    const auto rowid = ok(writer::fts_rowid(c, "a1", id)).value();
    const auto at = query_value<std::int64_t>(c, "SELECT received_at FROM emails WHERE id = '" + std::string(id) + "'");
    EXPECT_GE(rowid, fts_rowid_floor(at));
    EXPECT_LE(std::min<std::int64_t>(at, fts_rowid_latest_time), fts_latest_time_from(rowid));
    EXPECT_LT(fts_latest_time_from(rowid + (std::int64_t{1} << fts_rowid_time_shift)), std::max<std::int64_t>(at, 1));
  }

  auto old = ok(writer::fts_text(c, "a1", "e3"));
  exec(c, "UPDATE emails SET received_at = 400, subject = 'Supper' WHERE id = 'e3'");
  reindex(old, "e3");
  EXPECT_EQ(order(), "e6 e3 e2 e4 e1 e5");
  EXPECT_EQ(search("supper"), Hits{"e3"});
  EXPECT_EQ(search("lunch"), (Hits{"e1", "e2", "e4", "e5", "e6"}));
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_map"), 6);
  // Only the time changes: the entry moves with its words.
  old = ok(writer::fts_text(c, "a1", "e3"));
  exec(c, "UPDATE emails SET received_at = 0 WHERE id = 'e3'");
  reindex(old, "e3");
  EXPECT_EQ(order(), "e6 e2 e4 e1 e5 e3");
  EXPECT_EQ(search("supper"), Hits{"e3"});
  exec(c, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, emails_fts, row)");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT sum(doc) FROM temp.vocab WHERE term = 'supper'"), 1);
}

// A second whose row ids are all taken: the next e-mail of that second goes
// to the nearest later second with room, which is noted, and a search after
// a cursor of that very second still finds it.
TEST_F(StoreFtsIndex, AFullSecondLendsRowIdsOfALaterOne) {
  constexpr std::int64_t at = 1000;
  exec(c, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                      "INSERT INTO fts_map (rowid, account_id, email_id) SELECT {} + i, 'x', 'filler' || i FROM n",
                      (std::int64_t{1} << fts_rowid_time_shift) - 1, fts_rowid_floor(at)));
  exec(c, fmt::format(R"sql(
    UPDATE emails SET received_at = {0} WHERE id = 'e1';
    INSERT INTO threads (account_id, id, email_ids, newest_at, email_count) VALUES ('a1', 't1', '["e1"]', {0}, 1);
  )sql", at));
  reindex(std::nullopt);
  const auto rowid = ok(writer::fts_rowid(c, "a1", "e1")).value();
  EXPECT_GE(rowid, fts_rowid_floor(at + 1));
  EXPECT_LT(rowid, fts_rowid_floor(at));
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM meta WHERE key = '" + std::string(fts_spill_key) + "'"), 1);

  ParsedQuery q;
  q.terms = {SearchTerm{SearchTermKind::Word, "lunch"}};
  const auto after = encode_cursor(at, "t0");
  for (auto plan : {reader::SearchPlan::newest_first, reader::SearchPlan::by_matches}) {
    auto page = ok(reader::search(c, q, std::string("a1"), after, 10, plan));
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].thread_id, "t1");
  }
}

TEST_F(StoreFtsIndex, RemovalNeedsNoEntryAndLeavesNoWord) {
  ok(writer::fts_remove(c, "a1", "e1", FtsText{}));  // never indexed: nothing to do
  reindex(std::nullopt);
  auto old = ok(writer::fts_text(c, "a1", "e1"));
  ok(writer::fts_remove(c, "a1", "e1", *old));
  EXPECT_EQ(search("grace"), Hits{});
  EXPECT_FALSE(ok(writer::fts_rowid(c, "a1", "e1")));
  exec(c, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, emails_fts, row)");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM temp.vocab"), 0);
  EXPECT_EQ(ok(writer::fts_text(c, "a1", "missing")), std::nullopt);
}

}  // namespace
}  // namespace vantle::store
