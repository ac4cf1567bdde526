// The full-text index: the indexed text of an e-mail and the writers that
// keep the index in step.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include <vantle/test/store.hpp>
#include "codecs.hpp"
#include "fts.hpp"
#include "migrations.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"
#include "writer_test_support.hpp"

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
  EXPECT_EQ(t, (FtsText{"Hello",
                        "Grace g@example.com",
                        "Ada a@example.com b@example.com",
                        "body text",
                        {{"Grace", "g@example.com"}},
                        {{"Ada", "a@example.com"}, {std::nullopt, "b@example.com"}}}));
  // An unreadable list counts as empty, whichever way it is unreadable.
  for (const char* bad : {"not json", "{}", R"([{"name":"x"}])", R"([{"email":"a@x","email":"b@x"}])", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(writer::fts_text_of("s", bad, bad, "").from_text, "");
  }
}

// A new entry is made from the lists just written, not from their columns
// read back; both must give the same text, or the entry could not be
// removed later (the removal rebuilds it from the columns).
TEST(StoreFts, TheTextOfListsJustWrittenIsTheTextTheirColumnsGiveBack) {
  using A = jmap::EmailAddress;
  const std::vector<std::vector<A>> lists = {
      {},
      {A{std::nullopt, "a@example.com"}},
      {A{"", "a@example.com"}, A{"Ada \"the first\" \\ Lovelace", "ada@example.com"}},
      {A{"Zoë \x01\t\n control", "z@example.com"}, A{"日本語 \u2028", "j@example.jp"}},
  };
  // Ill-formed text is refused by the writer, so no entry is made of it.
  for (const auto& bad :
       {std::vector<A>{A{"bad \xff byte", "x@example.com"}}, std::vector<A>{A{"fine", "bad\xc3@example.com"}},
        std::vector<A>{A{"cut \xe2\x82", "y@example.com"}}}) {
    EXPECT_FALSE(encode_address_list(bad));
  }
  for (const auto& from : lists) {
    for (const auto& to : lists) {
      const auto from_json = encode_address_list(from);
      const auto to_json = encode_address_list(to);
      ASSERT_TRUE(from_json && to_json);
      EXPECT_EQ(writer::fts_text_of_written("Subject", from, *from_json, to, *to_json, "body"),
                writer::fts_text_of("Subject", *from_json, *to_json, "body"))
          << *from_json << " / " << *to_json;
    }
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
    const auto thread = query_value<std::string>(
        c, "SELECT thread_id FROM emails WHERE account_id = 'a1' AND id = '" + std::string(id) + "'");
    ok(writer::fts_index(c, "a1", id, old, *now, received_at, thread));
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

// A statement tests its rows against a bound set of row ids, marked in a
// bitmap from its first id or sorted; anything bound but such a set (no
// value, a text, a pointer of another kind) fails the statement rather than
// reading as an empty set.
TEST(StoreFts, AnEntrySetIsTestedInTheStatementAndNothingElseIsOne) {
  TempDir dir;
  auto c = raw_connection(dir.db());
  const auto prepared = [&](const char* sql) {
    auto st = c.prepare(sql);
    if (!st) throw std::runtime_error(st.error().text);
    return std::move(*st);
  };
  const auto value = [](Statement& st) {
    auto v = st.next_value<bool>();
    if (!v) throw std::runtime_error(v.error().text);
    return *v;
  };
  const std::uint64_t bits[] = {std::uint64_t{1} << 3 | std::uint64_t{1} << 63, 1};
  const std::int64_t sorted[] = {5, 70, 1000};
  const EntrySet marked_set{100, bits, sorted};  // 103, 163 and 164 (the sorted ids are not read)
  const EntrySet sorted_set{100, {}, sorted};
  struct Case {
    const EntrySet* set;
    std::int64_t entry;
    bool held;
  };
  const Case cases[] = {
      {&marked_set, 103, true},   {&marked_set, 163, true},  {&marked_set, 164, true},
      {&marked_set, 104, false},  {&marked_set, 99, false},  {&marked_set, 165, false},
      {&marked_set, 1000, false}, {&marked_set, 3, false},   {&sorted_set, 5, true},
      {&sorted_set, 1000, true},  {&sorted_set, 103, false}, {&sorted_set, 1001, false},
  };
  for (const Case& k : cases) {
    auto st = prepared("SELECT vantle_holds_entry(:set, :entry)");
    st.bind_pointer(":set", k.set, entry_set_type).bind(":entry", k.entry);
    EXPECT_EQ(value(st), std::optional<bool>(k.held)) << k.entry;
  }
  {
    auto st = prepared("SELECT vantle_holds_entry(:set, NULL)");
    st.bind_pointer(":set", &sorted_set, entry_set_type);
    EXPECT_EQ(value(st), std::optional<bool>(false));
  }
  const std::int64_t other = 5;
  for (int kind = 0; kind < 4; ++kind) {
    auto st = prepared("SELECT vantle_holds_entry(:set, 5)");
    if (kind == 1) st.bind(":set", "5");
    if (kind == 2) st.bind(":set", 5);
    if (kind == 3) st.bind_pointer(":set", &other, "another_kind");
    auto v = st.next_value<bool>();
    ASSERT_FALSE(v) << kind;
    EXPECT_NE(v.error().text.find("needs an entry set"), std::string::npos) << v.error().text;
  }
}

// Held by a static of this file: destroyed after the statics of the
// store's own files, as a store kept in a global is.
std::optional<Connection> held_until_exit;

TEST_F(StoreFtsIndex, AConnectionClosedDuringExitTakesItsIndexCacheAlong) {
  // The connection holds the index's cache and its hooks: closing during
  // exit, after a write and a text check, it needs nothing of any other
  // file's statics.
  EXPECT_EXIT(
      {
        held_until_exit.emplace(raw_connection(dir.db()));
        auto now = writer::fts_text(*held_until_exit, "a1", "e1");
        if (!now || !*now || !writer::fts_index(*held_until_exit, "a1", "e1", std::nullopt, **now, 1, "t1")) {
          std::exit(2);
        }
        bool holds = false;
        {
          auto held = held_until_exit->prepare(
              "SELECT vantle_text_holds('\"lunch\"', subject, from_json, to_json, NULL) FROM emails");
          auto v = held ? held->next_value<bool>() : std::unexpected(held.error());
          holds = v && *v == std::optional<bool>(true);
        }
        std::exit(holds ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A new e-mail's map row is written without looking for one first; a map
// row left behind by an e-mail of the same id that is no longer stored is
// taken over with the e-mail's thread instead of failing the write.
TEST_F(StoreFtsIndex, AMapRowLeftWithoutItsEmailIsTakenOver) {
  exec(c, "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) VALUES (4294967300, 'a1', 'e1', 'gone')");
  reindex(std::nullopt);
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e1")), std::optional<std::int64_t>(4294967300));
  EXPECT_EQ(query_value<std::string>(c, "SELECT thread_id FROM fts_map WHERE email_id = 'e1'"), "t1");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_map"), 1);
  EXPECT_EQ(search("lunch"), Hits{"e1"});
}

// The flag lists hold the map rows of the flagged and of the unread
// e-mails, whichever ids a write hands out: below the lowest (mail newer
// than any indexed), above the highest (older), or a map row left behind
// and taken over (whatever lists the row was in before).
TEST_F(StoreFtsIndex, TheFlagListsHoldTheMapRowsOfFlaggedAndUnreadEmails) {
  exec(c, "UPDATE emails SET is_seen = 1 WHERE id = 'e1'");
  reindex(std::nullopt);
  exec(c, "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) VALUES (4294967400, 'a1', 'e9', 'gone')");
  exec(c, "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) VALUES (4294967401, 'a1', 'e7', 'gone')");
  exec(c, "INSERT INTO fts_flagged (entry) VALUES (4294967401); INSERT INTO fts_unread (entry) VALUES (4294967401)");
  struct Mail {
    const char* id;
    int received_at;
    bool seen;
    bool flagged;
  };
  const Mail mail[] = {{"e2", 5, false, true}, {"e3", 6, true, true},  {"e4", 7, true, false},
                       {"e5", 0, false, false}, {"e6", 0, true, true}, {"e9", 3, false, true},
                       {"e7", 0, true, false}};
  for (const Mail& m : mail) {
    exec(c, fmt::format("INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, "
                        "received_at, is_seen, is_flagged) VALUES ('a1', '{}', 't1', 'b', 'Plans', '[]', '[]', {}, {}, "
                        "{})",
                        m.id, m.received_at, m.seen ? 1 : 0, m.flagged ? 1 : 0));
  }
  writer::IndexBatch batch;
  // The writer gives the flags of some (as a sync's write does); those of
  // the others are read from their rows.
  bool given = false;
  for (const Mail& m : mail) {
    auto now = ok(writer::fts_text(c, "a1", m.id));
    ASSERT_TRUE(now);
    std::optional<writer::IndexBatch::Flags> flags;
    if ((given = !given)) flags = writer::IndexBatch::Flags{.flagged = m.flagged, .unread = !m.seen};
    ok(batch.index(c, "a1", m.id, std::nullopt, *now, m.received_at, "t1", flags));
  }
  ok(batch.flush(c));
  // Four ids handed out below e1's (e9's not taken), three above the rows
  // left (e7's not taken).
  ASSERT_EQ(query_value<std::int64_t>(c, "SELECT min(rowid) FROM fts_map"), fts_first_rowid - 4);
  ASSERT_EQ(query_value<std::int64_t>(c, "SELECT max(rowid) FROM fts_map"), 4294967403);
  ASSERT_EQ(query_value<std::int64_t>(c, "SELECT rowid FROM fts_map WHERE email_id = 'e7'"), 4294967401);
  const auto listed = [&](std::string_view list) {
    return query_value<std::string>(c, fmt::format("SELECT group_concat(email_id) FROM (SELECT m.email_id FROM {} f "
                                                   "JOIN fts_map m ON m.rowid = f.entry ORDER BY 1)",
                                                   list));
  };
  EXPECT_EQ(listed("fts_flagged"), "e2,e3,e6,e9");
  EXPECT_EQ(listed("fts_unread"), "e2,e5,e9");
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

// The row ids of one write are handed out newest first: below the lowest id
// for e-mails newer than every indexed one, above the highest for the rest;
// they stay dense, an e-mail keeps its id when its time changes, and every
// block's times cover its e-mails'.
TEST_F(StoreFtsIndex, RowIdsAreDenseAndHandedOutNewestFirst) {
  exec(c, R"sql(
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, received_at) VALUES
      ('a1', 'e2', 't2', 'b2', 'Lunch', 300), ('a1', 'e3', 't3', 'b3', 'Lunch', 100),
      ('a1', 'e4', 't4', 'b4', 'Lunch', 200), ('a1', 'e5', 't5', 'b5', 'Lunch', 500),
      ('a1', 'e6', 't6', 'b6', 'Lunch', 50), ('a1', 'e7', 't7', 'b7', 'Lunch', 250);
  )sql");
  auto write = [&](std::initializer_list<const char*> ids) {
    writer::IndexBatch batch;
    for (const char* id : ids) {
      auto now = ok(writer::fts_text(c, "a1", id));
      const auto at = query_value<std::int64_t>(c, fmt::format("SELECT received_at FROM emails WHERE id = '{}'", id));
      ok(batch.index(c, "a1", id, std::nullopt, std::move(*now), at, "t"));
    }
    ok(batch.flush(c));
  };
  auto order = [&] {
    return query_value<std::string>(c,
                                    "SELECT group_concat(email_id, ' ') FROM (SELECT email_id FROM fts_map "
                                    "ORDER BY rowid)");
  };
  write({"e3", "e2", "e4"});
  EXPECT_EQ(order(), "e2 e4 e3");
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e2")), fts_first_rowid);
  write({"e6", "e5"});  // one newer than all, one older than all
  EXPECT_EQ(order(), "e5 e2 e4 e3 e6");
  write({"e7"});  // between: after the highest
  EXPECT_EQ(order(), "e5 e2 e4 e3 e6 e7");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT max(rowid) - min(rowid) FROM fts_map"), 5);

  const auto rowid = ok(writer::fts_rowid(c, "a1", "e3"));
  auto old = ok(writer::fts_text(c, "a1", "e3"));
  exec(c, "UPDATE emails SET received_at = 9000, subject = 'Supper' WHERE id = 'e3'");
  reindex(old, "e3");
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e3")), rowid);
  EXPECT_EQ(search("supper"), Hits{"e3"});
  EXPECT_EQ(search("lunch"), (Hits{"e2", "e4", "e5", "e6", "e7"}));
  EXPECT_EQ(query_value<std::int64_t>(
                c, fmt::format("SELECT max_time FROM fts_blocks WHERE block = {}", *rowid >> fts_block_shift)),
            9000);
  exec(c, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, emails_fts, row)");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT sum(doc) FROM temp.vocab WHERE term = 'supper'"), 1);
}

// A page after a cursor starts its reading at the first block that holds an
// e-mail of the cursor's time or before, so it still finds an e-mail whose
// id lies out of recency order.
TEST_F(StoreFtsIndex, APageAfterACursorFindsMailOutOfRecencyOrder) {
  // A full block of later e-mails (their map rows only), then an older one
  // at the end and a newer one at the front.
  exec(
      c,
      fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
          "INSERT INTO fts_map (rowid, account_id, email_id, thread_id) SELECT {} + i, 'x', 'filler' || i, 'x' FROM n; "
          "INSERT INTO fts_blocks VALUES ({}, 2000, 3000);",
          fts_first_rowid, fts_first_rowid >> fts_block_shift));
  exec(c, R"sql(
    UPDATE emails SET received_at = 10 WHERE id = 'e1';
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, received_at) VALUES ('a1', 'e2', 't2', 'b2', 'Lunch', 5000);
    INSERT INTO threads (account_id, id, email_ids, newest_at, email_count) VALUES
      ('a1', 't1', '["e1"]', 10, 1), ('a1', 't2', '["e2"]', 5000, 1);
  )sql");
  reindex(std::nullopt, "e1");
  reindex(std::nullopt, "e2");
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e1")), fts_first_rowid + 1024);
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e2")), fts_first_rowid - 1);

  ParsedQuery q;
  q.terms = {SearchTerm{SearchTermKind::Word, "lunch"}};
  for (auto plan : {reader::SearchPlan::newest_first, reader::SearchPlan::by_matches}) {
    for (auto [at, want] :
         {std::pair<std::int64_t, std::vector<std::string>>{1000, {"t1"}}, {2500, {"t1"}}, {6000, {"t2", "t1"}}}) {
      SCOPED_TRACE(at);
      auto page = ok(reader::search(c, q, std::string("a1"), encode_cursor(at, "t0"), 10, plan));
      std::vector<std::string> got;
      for (const auto& t : page.items) got.push_back(t.thread_id);
      EXPECT_EQ(got, want);
    }
  }
}

// The writer remembers the words and addresses it has written, but only
// what a committed transaction wrote: after a rollback the next write puts
// them in again.
TEST_F(StoreFtsIndex, WhatARolledBackWriteAddedIsWrittenAgain) {
  exec(c, R"sql(UPDATE emails SET subject = 'Zebrafish', from_json = '[{"name":"Zed","email":"zed@example.com"}]')sql");
  exec(c, "BEGIN");
  reindex(std::nullopt);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_words WHERE word = 'zebrafish'"), 1);
  exec(c, "ROLLBACK");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_words WHERE word = 'zebrafish'"), 0);
  reindex(std::nullopt);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_words WHERE word = 'zebrafish'"), 1);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses WHERE email = 'zed@example.com'"), 1);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses_new"), 1);
  // Known now: an e-mail removed and written again is linked to the same row.
  auto old = ok(writer::fts_text(c, "a1", "e1"));
  ok(writer::fts_remove(c, "a1", "e1", *old));
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), 0);
  reindex(std::nullopt);
  EXPECT_EQ(query_value<std::int64_t>(
                c, "SELECT count(*) FROM addresses a JOIN email_addresses_new l ON l.address_id = a.id"),
            1);
}

// SQLite tells of a commit before it writes it: a commit that then fails
// (the disk full) is rolled back, and what the write learnt must be
// forgotten with it, or the next write would link an address row that was
// never kept (and whose id the next new address takes) and leave a word
// out of the prefix list.
TEST_F(StoreFtsIndex, WhatAFailedCommitAddedIsWrittenAgain) {
  exec(c, R"sql(UPDATE emails SET subject = 'Zebrafish', from_json = '[{"name":"Zed","email":"zed@example.com"}]')sql");
  // The log is written at the commit only, and a failed one needs no write
  // to be undone.
  ASSERT_EQ(query_value<std::string>(c, "PRAGMA journal_mode = WAL"), "wal");
  exec(c, "BEGIN");
  reindex(std::nullopt);
  {
    // No file may grow: the commit's first write fails.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto restore = [before, signal_before = std::signal(SIGXFSZ, SIG_IGN)] {
      setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, signal_before);
    };
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    auto committed = c.execute("COMMIT");
    restore();
    ASSERT_FALSE(committed);
  }
  ASSERT_TRUE(c.autocommit()) << "rolled back";
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), 0);

  reindex(std::nullopt);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses WHERE email = 'zed@example.com'"), 1);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_words WHERE word = 'zebrafish'"), 1);
  test::writes::expect_index_matches_texts(c);
  EXPECT_EQ(search("from_text : zed"), Hits{"e1"});
}

// The cache and the hooks that tell it of each commit and rollback move
// with their connection; the connection moved over closes without them.
TEST_F(StoreFtsIndex, TheIndexCacheMovesWithItsConnection) {
  exec(c, R"sql(UPDATE emails SET from_json = '[{"name":"Zed","email":"zed@example.com"}]')sql");
  c = raw_connection(dir.db());
  exec(c, "BEGIN");
  reindex(std::nullopt);
  exec(c, "ROLLBACK");
  exec(c, "BEGIN");
  reindex(std::nullopt);
  exec(c, "COMMIT");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses WHERE email = 'zed@example.com'"), 1);
  EXPECT_EQ(writer::known_rows_held(c).addresses, 1u);
  Connection moved = std::move(c);
  EXPECT_EQ(writer::known_rows_held(moved).addresses, 1u);
  exec(moved, "BEGIN");
  exec(moved, "INSERT INTO meta (key, value) VALUES ('k', 'v')");
  exec(moved, "ROLLBACK");
  EXPECT_EQ(writer::known_rows_held(moved).addresses, 1u) << "a rollback forgets only what it wrote";
}

// New links wait in the small table and move into the large one in one
// pass once they are more than the setting; a link removed before its fold
// goes from the small table, one removed after from the large one, and an
// address left without a link goes with it either way.
TEST_F(StoreFtsIndex, NewAddressLinksWaitApartAndAreFoldedOnceMany) {
  exec(c, R"sql(
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at) VALUES
      ('a1', 'e2', 't2', 'b2', 'Two', '[{"email":"bob@example.com"}]', '[]', 2),
      ('a1', 'e3', 't3', 'b3', 'Three', '[{"email":"cy@example.com"}]', '[{"email":"dee@example.com"}]', 3),
      ('a1', 'e4', 't4', 'b4', 'Four', '[{"name":"Grace","email":"grace@example.com"}]', '[{"email":"dee@example.com"}]', 4);
  )sql");
  writer::set_address_links_fold(c, 3);
  using Links = std::pair<std::int64_t, std::int64_t>;  // folded, new
  const auto links = [&] {
    return Links(query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses"),
                 query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses_new"));
  };
  const auto address = [&](std::string_view email) {
    return query_value<std::int64_t>(c, fmt::format("SELECT count(*) FROM addresses WHERE email = '{}'", email));
  };
  const auto remove = [&](std::string_view id) {
    auto old = ok(writer::fts_text(c, "a1", id));
    ASSERT_TRUE(old);
    ok(writer::fts_remove(c, "a1", id, *old));
    exec(c, fmt::format("DELETE FROM emails WHERE id = '{}'", id));
  };
  reindex(std::nullopt, "e1");
  reindex(std::nullopt, "e2");
  EXPECT_EQ(links(), (Links{0, 2}));
  remove("e2");  // before any fold
  EXPECT_EQ(links(), (Links{0, 1}));
  EXPECT_EQ(address("bob@example.com"), 0);
  reindex(std::nullopt, "e3");
  EXPECT_EQ(links(), (Links{0, 3})) << "at the setting: not yet folded";
  reindex(std::nullopt, "e4");
  EXPECT_EQ(links(), (Links{5, 0}));
  test::writes::expect_index_matches_texts(c);
  EXPECT_EQ(search("from_text : grace"), (Hits{"e1", "e4"}));

  remove("e1");  // after the fold: the address stays, e4 carries it
  EXPECT_EQ(links(), (Links{4, 0}));
  EXPECT_EQ(address("grace@example.com"), 1);
  exec(c, R"sql(INSERT INTO emails (account_id, id, thread_id, blob_id, subject, to_json, received_at)
                VALUES ('a1', 'e5', 't5', 'b5', 'Five', '[{"email":"dee@example.com"}]', 5))sql");
  reindex(std::nullopt, "e5");
  EXPECT_EQ(links(), (Links{4, 1}));
  remove("e4");
  remove("e3");
  EXPECT_EQ(links(), (Links{0, 1}));
  EXPECT_EQ(address("grace@example.com"), 0);
  EXPECT_EQ(address("cy@example.com"), 0);
  EXPECT_EQ(address("dee@example.com"), 1) << "held by its new link alone";
  test::writes::expect_index_matches_texts(c);
}

// The writer's memory of the words and addresses the index holds stays
// within its budget however many distinct ones the mail brings (a sender
// and a word never seen before in every e-mail), and what it has forgotten
// is looked up again, never written twice.
TEST_F(StoreFtsIndex, TheKnownWordsAndAddressesStayWithinTheirBudget) {
  constexpr int n = 3000;
  constexpr int more = 200;
  constexpr std::size_t budget = 32 * 1024;
  const auto sender = [](int i) { return fmt::format("orders-{}@shop{}.example", i, i % 7); };
  std::string rows;
  for (int i = 0; i < n + more; ++i) {
    rows += fmt::format(
        "{}('a1', 'm{}', 'tm{}', 'bm{}', 'Receipt order{}x', '[{{\"name\":\"Shop {}\",\"email\":\"{}\"}}]', "
        "'[{{\"name\":\"Alice\",\"email\":\"alice@example.com\"}}]', {})",
        i ? "," : "", i, i, i, i, i, sender(i), 10 + i);
  }
  exec(c, "INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at) VALUES " +
              rows);
  // The e-mails `prefix`N for N in [first, last), 100 to a write.
  const auto index_all = [&](std::string_view prefix, int first, int last) {
    for (int at = first; at < last; at += 100) {
      exec(c, "BEGIN");
      writer::IndexBatch batch;
      for (int i = at; i < std::min(last, at + 100); ++i) {
        const std::string id = fmt::format("{}{}", prefix, i);
        auto now = ok(writer::fts_text(c, "a1", id));
        ASSERT_TRUE(now);
        ok(batch.index(c, "a1", id, std::nullopt, *now, 10 + i, fmt::format("t{}", id)));
      }
      ok(batch.flush(c));
      exec(c, "COMMIT");
      const auto held = writer::known_rows_held(c);
      ASSERT_LE(held.address_bytes, budget) << "after e-mail " << at;
      ASSERT_LE(held.word_bytes, budget) << "after e-mail " << at;
    }
  };

  writer::set_known_rows_budget(c, budget);
  index_all("m", 0, n);
  const auto held = writer::known_rows_held(c);
  EXPECT_GT(held.addresses, 0u);
  EXPECT_LT(held.addresses, static_cast<std::size_t>(n) / 2) << "the budget holds fewer than were written";
  EXPECT_GT(held.words, 0u);
  EXPECT_LT(held.words, static_cast<std::size_t>(n) / 2);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), n + 1);

  // The first e-mails' senders are long forgotten: they write again, and
  // their address rows are found, not written twice.
  exec(c, R"sql(
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at) VALUES
      ('a1', 'r0', 'tr0', 'br0', 'Refund', '[{"name":"Shop 0","email":"orders-0@shop0.example"}]', '[]', 9000),
      ('a1', 'r1', 'tr1', 'br1', 'Refund', '[{"name":"Shop 1","email":"orders-1@shop1.example"}]', '[]', 9001);
  )sql");
  reindex(std::nullopt, "r0");
  reindex(std::nullopt, "r1");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), n + 1);
  EXPECT_EQ(query_value<std::int64_t>(c,
                                      "SELECT count(*) FROM email_addresses_new l JOIN addresses a ON a.id = "
                                      "l.address_id WHERE a.email = '" +
                                          sender(0) + "'"),
            2);
  EXPECT_EQ(search("refund"), (Hits{"r0", "r1"}));

  // Many of them in one write, one of them twice, beside a sender never
  // seen: those forgotten are found together, each under its own row, and
  // only the new one is written.
  constexpr int again = 70;
  std::string batch_rows;
  for (int i = 0; i < again + 2; ++i) {
    const int from = i == again ? 2 : i + 2;
    const std::string who = i == again + 1 ? R"({"name":"New","email":"new@shop.example"})"
                                           : fmt::format(R"({{"name":"Shop {}","email":"{}"}})", from, sender(from));
    batch_rows += fmt::format("{}('a1', 's{}', 'ts{}', 'bs{}', 'Again', '[{}]', '[]', {})", i ? "," : "", i, i, i, who,
                              10 + i);
  }
  exec(c, "INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at) VALUES " +
              batch_rows);
  index_all("s", 0, again + 2);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), n + 2);
  EXPECT_EQ(query_value<std::int64_t>(c,
                                      "SELECT count(*) FROM email_addresses_new l JOIN addresses a ON a.id = "
                                      "l.address_id WHERE a.email = '" +
                                          sender(2) + "'"),
            3)
      << "its first e-mail's link and the two new ones";
  EXPECT_EQ(search("again").size(), static_cast<std::size_t>(again + 2));

  // Within the budget, every one stays known.
  writer::set_known_rows_budget(c, writer::known_rows_budget);
  index_all("m", n, n + more);
  EXPECT_EQ(writer::known_rows_held(c).addresses, 201u) << "200 senders and the one recipient";
  reindex(std::nullopt);
  test::writes::expect_index_matches_texts(c);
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
