// The schema migrations: every older version reaches the current one with
// its rows kept, a failing step leaves the previous version, and a file of
// a newer program is left untouched.
#include <vantle/store/store.hpp>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <vantle/test/store.hpp>
#include "fts.hpp"
#include "migrations.hpp"
#include "search_text.hpp"
#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

using test::exec;
using test::file_bytes;
using test::indexed_matches;
using test::live_store_threads;
using test::query_value;
using test::raw_connection;
using test::TempDir;

using SchemaRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

std::vector<SchemaRow> schema_of(Connection& c) {
  auto st = c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->all<std::string, std::string, std::string, std::optional<std::string>>();
  if (!rows) throw std::runtime_error(rows.error().text);
  return *rows;
}

std::vector<SchemaRow> current_schema() {
  TempDir dir;
  auto c = raw_connection(dir.db());
  auto r = migrate(c, migrations());
  if (!r) throw std::runtime_error(r.error().text);
  return schema_of(c);
}

// A file at `version`, holding one row in every table that version has.
void make_file_at(const std::filesystem::path& file, int version) {
  auto c = raw_connection(file);
  auto r = migrate(c, migrations().first(static_cast<std::size_t>(version)));
  if (!r) throw std::runtime_error(r.error().text);
  ASSERT_EQ(*read_user_version(c), version);
  if (version >= 1) exec(c, "INSERT INTO meta VALUES ('account.host', 'mail.example.com')");
  if (version >= 2) {
    exec(c, R"sql(
      INSERT INTO accounts (id, name) VALUES ('a1', 'Ada <ada@example.com>');
      INSERT INTO mailboxes (account_id, id, name, role) VALUES ('a1', 'm1', 'Inbox', 'inbox');
      INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, cc_json, received_at)
        VALUES ('a1', 'e1', 't1', 'b1', 'Quarterly figures',
                '[{"name":"Grace Hopper","email":"grace@example.com"}]',
                '[{"name":null,"email":"ada@example.com"}]',
                '[{"name":"Carbon Copy","email":"cc@example.com"}]', 1700000000);
      INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, received_at)
        VALUES ('a1', 'e2', 't1', 'b2', 'Re: Quarterly figures', 'not json', 1700000100);
      INSERT INTO email_bodies (account_id, email_id, text_body) VALUES ('a1', 'e1', 'The numbers look splendid');
      INSERT INTO email_mailboxes VALUES ('a1', 'e1', 'm1', 1700000000);
      INSERT INTO threads (account_id, id, email_ids, newest_at, email_count) VALUES ('a1', 't1', '["e1","e2"]', 1700000100, 2);
      INSERT INTO attachments (account_id, email_id, part_id, blob_id, mime_type) VALUES ('a1', 'e1', '2', 'b9', 'text/csv');
      INSERT INTO sync_state (account_id, object_type, state) VALUES ('a1', 'Email', 's42');
    )sql");
  }
  if (version >= 3) {
    exec(c, R"sql(
      INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a1', 'destroy', '{"email_ids":["e9"]}', 1);
      INSERT INTO drafts (local_id, account_id, payload, updated_at) VALUES ('d1', 'a1', '{}', 1);
    )sql");
  }
  if (version >= 4) {
    exec(c, R"sql(
      INSERT INTO outbox (account_id, draft_local_id, state, not_before, idempotency_key, created_at)
        VALUES ('a1', 'd1', 'scheduled', 10, 'k1', 1);
    )sql");
  }
  if (version >= 5) exec(c, "UPDATE mailboxes SET my_rights = '{\"mayDelete\":false}'");
  if (version >= 6) {
    exec(c, R"sql(
      INSERT INTO contacts (account_id, id, jscontact, display_name) VALUES ('a1', 'c1', '{}', 'Grace');
      INSERT INTO contact_emails (account_id, contact_id, email) VALUES ('a1', 'c1', 'grace@example.com');
    )sql");
  }
  if (version >= 7) {
    exec(c, R"sql(
      INSERT INTO calendars (account_id, id, name) VALUES ('a1', 'k1', 'Work');
      INSERT INTO calendar_events (account_id, id, calendar_id, jscalendar) VALUES ('a1', 'v1', 'k1', '{}');
    )sql");
    exec(c, version >= 24 ? "INSERT INTO calendar_occurrences VALUES ('a1', 'v1', 100, 200, 100)"
                          : "INSERT INTO calendar_occurrences VALUES ('a1', 'v1', 100, 200)");
  }
  if (version >= 10) exec(c, R"(UPDATE calendar_events SET recurrence = '{"start":0}')");
  if (version >= 2)
    exec(c, "INSERT INTO sync_state (account_id, object_type, state) VALUES ('a2', 'CalendarEvent', 'c7')");
  // The entry the writers keep for the linked e-mail's thread; an older file
  // gets it from the upgrade.
  if (version >= 11) exec(c, "INSERT INTO mailbox_threads VALUES ('a1', 't1', 'm1', 1700000100)");
}

// Rows every sample table holds once all steps have run.
const std::vector<std::pair<std::string, int>> sample_tables = {
    {"meta", 1},
    {"accounts", 1},
    {"mailboxes", 1},
    {"emails", 2},
    {"email_bodies", 1},
    {"email_mailboxes", 1},
    {"threads", 1},
    {"attachments", 1},
    {"sync_state", 2},
    {"pending_ops", 1},
    {"drafts", 1},
    {"outbox", 1},
    {"contacts", 1},
    {"contact_emails", 1},
    {"calendars", 1},
    {"calendar_events", 1},
    {"calendar_occurrences", 1},
    {"mailbox_threads", 1},
};

// The version whose step created each sample table (or, for the mailbox
// thread order, the rows it is filled from).
int created_by(const std::string& table) {
  if (table == "meta") return 1;
  if (table == "pending_ops" || table == "drafts") return 3;
  if (table == "outbox") return 4;
  if (table.starts_with("contact")) return 6;
  if (table.starts_with("calendar")) return 7;
  return 2;
}

TEST(StoreMigrations, NewFileReachesTheCurrentVersionWithEveryObject) {
  TempDir dir;
  { ASSERT_TRUE(Store::open(dir.db())); }
  auto c = raw_connection(dir.db());
  EXPECT_EQ(*read_user_version(c), schema_version);
  std::set<std::string> names;
  for (const auto& row : schema_of(c)) names.insert(std::get<1>(row));
  for (const char* name : {"meta",
                           "accounts",
                           "mailboxes",
                           "emails",
                           "idx_emails_thread_date",
                           "email_bodies",
                           "email_mailboxes",
                           "idx_em_mailbox_date",
                           "threads",
                           "attachments",
                           "sync_state",
                           "pending_ops",
                           "idx_pending_ops_account",
                           "drafts",
                           "outbox",
                           "idx_outbox_due",
                           "contacts",
                           "contact_emails",
                           "idx_contact_email",
                           "idx_contact_name",
                           "calendars",
                           "calendar_events",
                           "calendar_occurrences",
                           "idx_occ_range",
                           "fts_map",
                           "emails_fts",
                           "fts_blocks",
                           "fts_words",
                           "addresses",
                           "addresses_fts",
                           "email_addresses",
                           "email_addresses_new",
                           "idx_threads_recency",
                           "idx_threads_newest",
                           "fts_flagged",
                           "fts_flagged_gone",
                           "fts_flagged_marks",
                           "fts_unread",
                           "fts_unread_gone",
                           "fts_unread_marks",
                           "mailbox_threads",
                           "idx_mailbox_threads_recency"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_EQ(query_value<std::string>(c, "PRAGMA journal_mode"), "wal");
}

TEST(StoreMigrations, EveryOlderVersionReachesTheCurrentSchemaWithItsRowsKept) {
  const auto want = current_schema();
  for (int version = 0; version < schema_version; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    TempDir dir;
    make_file_at(dir.db(), version);
    // Analyzed as another tool would while the account was small: the
    // upgrade's steps are planned without those statistics, which are gone
    // with them (the schema below holds no table of them).
    {
      auto c = raw_connection(dir.db());
      exec(c, "ANALYZE");
    }
    {
      auto store = Store::open(dir.db());
      ASSERT_TRUE(store) << store.error().message();
    }
    auto c = raw_connection(dir.db());
    EXPECT_EQ(*read_user_version(c), schema_version);
    EXPECT_EQ(schema_of(c), want);
    for (const auto& [table, rows] : sample_tables) {
      SCOPED_TRACE(table);
      const int expected = version >= created_by(table) ? rows : 0;
      // Beside the rows of before, the open keeps its own settings (the
      // words the index is built with).
      const char* own = table == "meta" ? " WHERE key NOT LIKE 'store.%'" : "";
      EXPECT_EQ(query_value<std::int64_t>(c, fmt::format("SELECT count(*) FROM {}{}", table, own)), expected);
    }
    if (version >= 2) {
      // A mailbox from before the rights column reads the default, which grants everything.
      EXPECT_EQ(query_value<std::string>(c, "SELECT my_rights FROM mailboxes"),
                version >= 5 ? "{\"mayDelete\":false}" : "{}");
    }
    if (version >= 4 && version < 14) {
      // An outbox entry from before the kept view has none: it shows its
      // draft's subject and recipients while the draft exists, as before.
      EXPECT_EQ(query_value<std::optional<std::string>>(c, "SELECT subject FROM outbox"), std::nullopt);
      EXPECT_EQ(query_value<std::optional<std::string>>(c, "SELECT recipients FROM outbox"), std::nullopt);
    }
    if (version >= 7 && version < 10) {
      // An event from before the recurrence column has none until it is fetched again.
      EXPECT_EQ(query_value<std::optional<std::string>>(c, "SELECT recurrence FROM calendar_events"), std::nullopt);
    }
    if (version >= 7) {
      // A stored occurrence is its own instance, and the events are fetched
      // again (their state forgotten) to be expanded with nominal days.
      EXPECT_EQ(query_value<std::string>(c,
                                         "SELECT start_utc || '-' || end_utc || '@' || instance_utc "
                                         "FROM calendar_occurrences"),
                "100-200@100");
    }
    if (version >= 2) {
      // Forgotten by the step that made occurrences instances, kept after it.
      EXPECT_EQ(query_value<std::optional<std::string>>(
                    c, "SELECT state FROM sync_state WHERE object_type = 'CalendarEvent'"),
                version < 24 ? std::nullopt : std::optional<std::string>("c7"));
      EXPECT_EQ(query_value<std::string>(c, "SELECT state FROM sync_state WHERE object_type = 'Email'"), "s42");
    }
  }
}

// Each entry of `index` holds exactly what the writers compute for the
// e-mail: removing every entry with those values leaves it without a term.
void expect_entries_as_written(Connection& c, std::string_view index) {
  exec(c, fmt::format("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, {}, row)", index));
  EXPECT_GT(query_value<std::int64_t>(c, "SELECT count(*) FROM temp.vocab"), 0);
  for (const char* id : {"e1", "e2"}) {
    auto old = writer::fts_text(c, "a1", id);
    ASSERT_TRUE(old && *old);
    ASSERT_TRUE(writer::fts_remove(c, "a1", id, **old));
  }
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM temp.vocab"), 0);
}

// Mail stored before the index existed, or before its rows followed the
// e-mails' recency, is indexed anew by the upgrade, newest first.
TEST(StoreMigrations, MailStoredBeforeTheCurrentIndexIsIndexedByTheUpgrade) {
  using Ids = std::vector<std::string>;
  for (int version = 2; version < schema_version; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    TempDir dir;
    make_file_at(dir.db(), version);
    { ASSERT_TRUE(Store::open(dir.db())); }
    auto c = raw_connection(dir.db());
    EXPECT_EQ(indexed_matches(c, "quarterly"), (Ids{"e1", "e2"}));
    EXPECT_EQ(indexed_matches(c, "splendid"), Ids{"e1"});  // body
    EXPECT_EQ(indexed_matches(c, "hopper"), Ids{"e1"});    // sender name
    EXPECT_EQ(indexed_matches(c, "ada"), Ids{"e1"});       // recipient address
    EXPECT_EQ(indexed_matches(c, "carbon"), Ids{});        // copy recipients are not indexed
    EXPECT_EQ(indexed_matches(c, "quar*"), (Ids{"e1", "e2"}));
    EXPECT_EQ(
        query_value<std::string>(c, "SELECT group_concat(email_id) FROM (SELECT email_id FROM fts_map ORDER BY rowid)"),
        "e2,e1");
    expect_entries_as_written(c, "emails_fts");
  }
}

// The upgrade that builds the index anew does it a chunk of e-mails per
// transaction, tells how far it got, and an open after an interruption goes
// on from where it stopped: every e-mail indexed once, newest first.
TEST(StoreMigrations, TheIndexIsRebuiltInChunksWithItsProgressAndResumedAfterAnInterruption) {
  TempDir dir;
  EXPECT_FALSE(Store::upgrade_due(dir.db())) << "no file yet";
  EXPECT_FALSE(std::filesystem::exists(dir.db()));
  make_file_at(dir.db(), schema_version - 1);
  EXPECT_TRUE(Store::upgrade_due(dir.db()));
  constexpr int extra = 4500;
  {
    auto c = raw_connection(dir.db());
    exec(c, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, received_at) "
                        "SELECT 'a1', 'x' || i, 't1', 'b', 'Filler ' || i, "
                        "'[{{\"name\":\"Sender ' || (i % 7) || '\",\"email\":\"s' || (i % 7) || '@example.com\"}}]', i "
                        "FROM n",
                        extra));
    // Interrupted after the first chunk: what it indexed stays committed.
    ASSERT_TRUE(migrate(c, migrations()));
    struct Stop {};
    std::vector<int> heard;
    try {
      (void)writer::rebuild_index(c, [&](int percent) {
        heard.push_back(percent);
        if (heard.size() == 2) throw Stop{};
      });
    } catch (const Stop&) {
    }
    EXPECT_EQ(heard, (std::vector<int>{0, 2000 * 100 / (extra + 2)}));
    EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_map"), 2000);
  }
  std::vector<int> heard;
  Store::OpenOptions options;
  options.on_upgrade = [&](int percent) { heard.push_back(percent); };
  EXPECT_TRUE(Store::upgrade_due(dir.db())) << "the build is unfinished";
  { ASSERT_TRUE(Store::open(dir.db(), options)); }
  EXPECT_FALSE(Store::upgrade_due(dir.db()));
  EXPECT_EQ(heard, (std::vector<int>{2000 * 100 / (extra + 2), 4000 * 100 / (extra + 2), 100}));
  auto c = raw_connection(dir.db());
  test::writes::expect_index_matches_texts(c);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM meta WHERE key = 'store.index_rebuild'"), 0);
  // Newest first: row ids fall as the times rise.
  EXPECT_EQ(query_value<std::int64_t>(c,
                                      "SELECT count(*) FROM fts_map a JOIN fts_map b ON b.rowid = a.rowid + 1 "
                                      "JOIN emails ea ON ea.account_id = a.account_id AND ea.id = a.email_id "
                                      "JOIN emails eb ON eb.account_id = b.account_id AND eb.id = b.email_id WHERE "
                                      "eb.received_at > ea.received_at"),
            0);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM addresses"), 7 + 2);
  // A later open finds nothing to do and says nothing.
  heard.clear();
  { ASSERT_TRUE(Store::open(dir.db(), options)); }
  EXPECT_EQ(heard, std::vector<int>{});
}

// Builds the index of a file of `version` with this program's writer, which
// lists the new map rows in the flag lists: a file from before the lists
// gets tables of the connection's own for them, which go with it (the
// upgrade makes the file's own and fills them from the mail).
void build_index_at(Connection& c, int version) {
  if (version < 21) exec(c, "CREATE TEMP TABLE fts_flagged (entry INTEGER PRIMARY KEY)");
  if (version < mail_work_version) exec(c, "CREATE TEMP TABLE fts_unread (entry INTEGER PRIMARY KEY)");
  ASSERT_TRUE(writer::rebuild_index(c, {}));
}

// An index built in the form before (case folded only for Latin, accents
// removed only from Latin, a run of Japanese one word, address pieces of
// the text as written) is built again by the upgrade, in chunks with its
// progress: every word of every script is found, and a sender by any
// folding of the name.
TEST(StoreMigrations, AnIndexOfTheFormBeforeIsBuiltAgainWithEveryWordOfEveryScript) {
  using Ids = std::vector<std::string>;
  TempDir dir;
  make_file_at(dir.db(), index_form_version - 1);
  {
    auto c = raw_connection(dir.db());
    exec(c, R"sql(
      INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, received_at)
        VALUES ('a1', 'e3', 't3', 'b3', '東京出張の件 σίσυφος',
                '[{"name":"José Müller","email":"jose@example.com"}]', 1700000200);
      INSERT INTO threads (account_id, id, email_ids, newest_at, email_count) VALUES ('a1', 't3', '["e3"]', 1700000200, 1);
    )sql");
    build_index_at(c, index_form_version - 1);
    EXPECT_EQ(indexed_matches(c, "東京*"), Ids{"e3"});
    EXPECT_EQ(indexed_matches(c, "出張"), Ids{}) << "the form before";
  }
  EXPECT_TRUE(Store::upgrade_due(dir.db()));
  std::vector<int> heard;
  Store::OpenOptions options;
  options.on_upgrade = [&](int percent) { heard.push_back(percent); };
  {
    auto store = Store::open(dir.db(), options);
    ASSERT_TRUE(store);
    for (const char* name : {"muller", "JOSÉ"}) {
      ParsedQuery q;
      q.from = {name};
      auto page = test::run_await(store->search(q, std::string("a1"), std::nullopt, 5));
      ASSERT_TRUE(page);
      ASSERT_EQ(page->items.size(), 1u) << name;
      EXPECT_EQ(page->items[0].thread_id, "t3");
    }
  }
  EXPECT_EQ(heard, (std::vector<int>{0, 100}));
  EXPECT_FALSE(Store::upgrade_due(dir.db()));
  auto c = raw_connection(dir.db());
  EXPECT_EQ(indexed_matches(c, "出張"), Ids{"e3"});
  EXPECT_EQ(indexed_matches(c, "件"), Ids{"e3"});
  EXPECT_EQ(indexed_matches(c, "σισυφος"), Ids{"e3"});
  EXPECT_EQ(indexed_matches(c, "quarterly"), (Ids{"e1", "e2"}));
  test::writes::expect_index_matches_texts(c);
}

// A file whose index was built in its current form keeps its links where
// they are, its open builds nothing, and the links read as before.
TEST(StoreMigrations, AFileWithItsIndexBuiltKeepsItsLinksThroughTheUpgrade) {
  TempDir dir;
  make_file_at(dir.db(), index_form_version);
  std::int64_t links = 0;
  {
    auto c = raw_connection(dir.db());
    writer::set_address_links_fold(c, 0);  // the file has no other table for them
    build_index_at(c, index_form_version);
    links = query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses");
    // A flag the upgrade lists, and one read e-mail its unread list leaves out.
    exec(c, "UPDATE emails SET is_flagged = 1 WHERE id = 'e1'");
    exec(c, "UPDATE emails SET is_seen = 1 WHERE id = 'e1'");
  }
  EXPECT_EQ(links, 2);  // e1's sender and recipient
  // Due for the later steps' tables, which the open fills from the mail,
  // though the index is not built again.
  EXPECT_TRUE(Store::upgrade_due(dir.db()));
  std::vector<int> heard;
  Store::OpenOptions options;
  options.on_upgrade = [&](int percent) { heard.push_back(percent); };
  {
    auto store = Store::open(dir.db(), options);
    ASSERT_TRUE(store);
    ParsedQuery q;
    q.from = {"hopper"};
    auto page = test::run_await(store->search(q, std::string("a1"), std::nullopt, 5));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].thread_id, "t1");
  }
  EXPECT_EQ(heard, std::vector<int>{});
  auto c = raw_connection(dir.db());
  EXPECT_EQ(*read_user_version(c), schema_version);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses"), links);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM email_addresses_new"), 0);
  EXPECT_EQ(query_value<std::string>(
                c, "SELECT group_concat(m.email_id) FROM fts_flagged f JOIN fts_map m ON m.rowid = f.entry"),
            "e1");
  const auto unread = query_value<std::string>(
      c,
      "SELECT group_concat(email_id) FROM (SELECT m.email_id FROM fts_unread f JOIN fts_map m "
      "ON m.rowid = f.entry ORDER BY f.entry)");
  EXPECT_EQ(unread, query_value<std::string>(c,
                                             "SELECT group_concat(email_id) FROM (SELECT email_id FROM fts_map "
                                             "WHERE email_id <> 'e1' ORDER BY rowid)"));
  EXPECT_FALSE(unread.empty());
  test::writes::expect_index_matches_texts(c);
}

// The steps after the index's form fill their tables and indexes from the
// stored mail in the upgrade's own transaction: a file of any of their
// versions with its index built is due for them until it is opened, and
// one without mail never is.
TEST(StoreMigrations, AnUpgradeWhoseStepsFillTablesFromTheMailIsDue) {
  for (int version = index_form_version; version < mail_work_version; ++version) {
    for (const bool mail : {true, false}) {
      SCOPED_TRACE(fmt::format("from version {}, {}", version, mail ? "with mail" : "without mail"));
      TempDir dir;
      make_file_at(dir.db(), version);
      {
        auto c = raw_connection(dir.db());
        if (!mail) exec(c, "DELETE FROM emails");
        writer::set_address_links_fold(c, 0);
        build_index_at(c, version);
        EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM meta WHERE key = 'store.index_rebuild'"), 0);
      }
      EXPECT_EQ(Store::upgrade_due(dir.db()), mail);
      { ASSERT_TRUE(Store::open(dir.db())); }
      EXPECT_FALSE(Store::upgrade_due(dir.db()));
    }
  }
}

// The words of an index are those of the rules and the ICU that cut them;
// a removal cuts the e-mail's text again and must meet them. A file whose
// index was cut otherwise (by an earlier program, before the version was
// kept, or by another ICU or Unicode) is due for an upgrade and has its
// index built anew at its open, in chunks with its progress, so that no
// entry keeps a word today's rules do not give; the same file with its
// words' version unchanged builds nothing.
TEST(StoreMigrations, AnIndexCutByOtherWordsIsBuiltAnewAtTheOpen) {
  using Ids = std::vector<std::string>;
  const std::string today = search_text_version();
  EXPECT_NE(today.find(std::string("ICU ") + U_ICU_VERSION), std::string::npos) << today;
  EXPECT_NE(today.find(std::string("Unicode ") + U_UNICODE_VERSION), std::string::npos) << today;
  struct Case {
    const char* name;
    std::optional<std::string> kept;  // the version the file says its index has; absent: none
    bool built_anew;
  };
  const Case cases[] = {
      {"the same words", today, false},
      {"built before the version was kept", std::nullopt, true},
      {"another ICU", "rules 2; ICU 73.2; Unicode 15.0; ICU data 73.2; SQLite 3.40.1", true},
      {"other rules", "rules 1" + today.substr(today.find(';')), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    make_file_at(dir.db(), schema_version);
    { ASSERT_TRUE(Store::open(dir.db())); }
    {
      auto c = raw_connection(dir.db());
      EXPECT_EQ(query_value<std::string>(c, "SELECT value FROM meta WHERE key = 'store.index_words'"), today);
      // A word the entry holds that today's words of its text do not give.
      exec(c,
           "INSERT INTO emails_fts (rowid, subject, from_text, to_text, body) "
           "SELECT rowid, 'stale', '', '', '' FROM fts_map WHERE email_id = 'e1'");
      exec(c, "DELETE FROM meta WHERE key = 'store.index_words'");
      if (k.kept) {
        auto st = c.prepare("INSERT INTO meta (key, value) VALUES ('store.index_words', :v)");
        ASSERT_TRUE(st && st->bind(":v", *k.kept).run());
      }
    }
    EXPECT_EQ(Store::upgrade_due(dir.db()), k.built_anew);
    std::vector<int> heard;
    Store::OpenOptions options;
    options.on_upgrade = [&](int percent) { heard.push_back(percent); };
    { ASSERT_TRUE(Store::open(dir.db(), options)); }
    EXPECT_EQ(heard, k.built_anew ? (std::vector<int>{0, 100}) : std::vector<int>{});
    EXPECT_FALSE(Store::upgrade_due(dir.db()));
    auto c = raw_connection(dir.db());
    EXPECT_EQ(query_value<std::string>(c, "SELECT value FROM meta WHERE key = 'store.index_words'"), today);
    EXPECT_EQ(indexed_matches(c, "stale"), k.built_anew ? Ids{} : Ids{"e1"});
    EXPECT_EQ(indexed_matches(c, "quarterly"), (Ids{"e1", "e2"}));
    EXPECT_EQ(indexed_matches(c, "hopper"), Ids{"e1"});
    if (k.built_anew) test::writes::expect_index_matches_texts(c);
  }
}

TEST(StoreMigrations, AnUpgradeOfAFileWithoutMailIsNotDue) {
  TempDir dir;
  {
    auto c = raw_connection(dir.db());
    ASSERT_TRUE(migrate(c, migrations().first(static_cast<std::size_t>(schema_version - 1))));
  }
  EXPECT_FALSE(Store::upgrade_due(dir.db()));
  { ASSERT_TRUE(Store::open(dir.db())); }
  EXPECT_FALSE(Store::upgrade_due(dir.db()));
}

// A store opened without the index leaves it empty and alone; the next
// ordinary open builds it whole.
TEST(StoreMigrations, AStoreOpenedWithoutTheIndexGetsItBackAtTheNextOpen) {
  using Ids = std::vector<std::string>;
  TempDir dir;
  make_file_at(dir.db(), schema_version - 1);
  Store::OpenOptions off;
  off.text_index = false;
  {
    auto store = Store::open(dir.db(), off);
    ASSERT_TRUE(store);
    auto c = raw_connection(dir.db());
    EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM fts_map"), 0);
    exec(c, R"sql(
      INSERT INTO emails (account_id, id, thread_id, blob_id, subject, received_at) VALUES ('a1', 'e3', 't3', 'b3', 'Later', 5);
    )sql");
  }
  { ASSERT_TRUE(Store::open(dir.db())); }
  auto c = raw_connection(dir.db());
  EXPECT_EQ(indexed_matches(c, "quarterly"), (Ids{"e1", "e2"}));
  EXPECT_EQ(indexed_matches(c, "later"), Ids{"e3"});
  test::writes::expect_index_matches_texts(c);
}

TEST(StoreMigrations, CurrentFileOpensWithoutAnyChange) {
  TempDir dir;
  make_file_at(dir.db(), schema_version);
  std::vector<SchemaRow> before;
  {
    auto c = raw_connection(dir.db());
    before = schema_of(c);
  }
  { ASSERT_TRUE(Store::open(dir.db())); }
  auto c = raw_connection(dir.db());
  EXPECT_EQ(schema_of(c), before);
  EXPECT_EQ(*read_user_version(c), schema_version);
}

TEST(StoreMigrations, NewerFileIsRefusedAndLeftByteForByte) {
  TempDir dir;
  {
    auto c = raw_connection(dir.db());
    exec(c, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); CREATE TABLE future (x)");
    exec(c, fmt::format("INSERT INTO meta VALUES ('k', 'v'); PRAGMA user_version = {}", schema_version + 1));
  }
  const std::string bytes = file_bytes(dir.db());
  auto store = Store::open(dir.db());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::migration);
  EXPECT_EQ(store.error().message(),
            fmt::format("migration error: database schema version {} is newer than the supported version {}",
                        schema_version + 1, schema_version));
  EXPECT_EQ(live_store_threads(), 0);
  EXPECT_EQ(file_bytes(dir.db()), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.db().string() + "-wal"));
}

TEST(StoreMigrations, FailingStepLeavesThePreviousVersion) {
  TempDir dir;
  make_file_at(dir.db(), 5);
  {
    // Something else made a table that step 6 creates.
    auto c = raw_connection(dir.db());
    exec(c, "CREATE TABLE contacts (x)");
  }
  auto store = Store::open(dir.db());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "migration error: migration to version 6 failed: table contacts already exists");
  ASSERT_NE(store.error().migration(), nullptr);
  ASSERT_TRUE(store.error().migration()->cause);
  EXPECT_EQ(store.error().migration()->cause->text, "table contacts already exists");
  EXPECT_EQ(live_store_threads(), 0);
  auto c = raw_connection(dir.db());
  EXPECT_EQ(*read_user_version(c), 5);
  EXPECT_EQ(query_value<std::int64_t>(
                c, "SELECT count(*) FROM sqlite_master WHERE name IN ('calendars', 'fts_map', 'idx_threads_recency')"),
            0);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM emails"), 2);
}

std::expected<void, StoreError> failing_completion(Connection&) {
  return std::unexpected(SqliteError{1, "injected failure"});
}

TEST(StoreMigrations, FailureInAStepsOwnWorkRollsBackTheWholeRun) {
  TempDir dir;
  auto c = raw_connection(dir.db());
  const Migration steps[] = {
      {1, "CREATE TABLE first_step (x); INSERT INTO first_step VALUES (1);"},
      {2, "CREATE TABLE second_step (x);", failing_completion},
      {3, "CREATE TABLE third_step (x);"},
  };
  auto r = migrate(c, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "migration to version 2 failed: injected failure");
  EXPECT_EQ(*read_user_version(c), 0);
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM sqlite_master"), 0);
  EXPECT_TRUE(c.autocommit());
}

TEST(StoreMigrations, AutoincrementKeysAreNeverReused) {
  TempDir dir;
  { ASSERT_TRUE(Store::open(dir.db())); }
  auto c = raw_connection(dir.db());
  struct Case {
    const char* table;
    const char* key;
    const char* insert;
  };
  const Case cases[] = {
      {"outbox", "id",
       "INSERT INTO outbox (account_id, draft_local_id, state, not_before, idempotency_key, created_at) "
       "VALUES ('a', 'd', 'scheduled', 0, 'k', 0)"},
      {"pending_ops", "id",
       "INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('a', 'destroy', '{}', 0)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.table);
    exec(c, k.insert);
    exec(c, k.insert);
    const auto highest = c.last_insert_rowid();
    exec(c, fmt::format("DELETE FROM {} WHERE {} = {}", k.table, k.key, highest));
    exec(c, k.insert);
    EXPECT_EQ(c.last_insert_rowid(), highest + 1);
  }
}

}  // namespace
}  // namespace vantle::store
