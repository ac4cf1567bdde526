// Sync batches through the store handle: their order, their atomicity,
// sync states, accounts and the account purge.
#include <chrono>
#include <thread>

#include "writer.hpp"
#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::writes;
using Ids = std::vector<std::string>;

class StoreWriteBatch : public WriteStoreFixture {
 protected:
  // Runs `sql` on the store's own writer connection (a temporary trigger
  // there injects a failure into the next writes).
  void on_writer(std::string sql) {
    sync(store->write([sql](Connection& c) -> std::expected<void, StoreError> {
      if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
      return {};
    }));
  }

  std::vector<std::string> thread_rows() {
    return strings(*db, "SELECT id || ' ' || email_ids || ' ' || email_count FROM threads ORDER BY id");
  }
};

TEST_F(StoreWriteBatch, AnEmptyBatchWritesNothing) {
  sync(store->apply_batch("a1", SyncBatch{}));
  sync(store->upsert_emails("a1", {}));
  sync(store->delete_emails("a1", {}));
  for (const char* table : {"emails", "threads", "mailboxes", "sync_state", "contacts", "calendar_events"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
}

// The word index writes what a write gave it once, at its end: a segment
// of its own for each write, merged later. SQLite's full-text tables write
// out what they hold at every savepoint, which a statement of several rows
// that may fail partway opens; such statements come before the index's
// writes or after the first one that writes it out.
TEST_F(StoreWriteBatch, AWriteGivesTheWordIndexOneSegment) {
  const auto segments = [&] {
    // A row id of the index's pages holds its segment above bit 37 (0 for
    // the index's own records).
    return count(*db, "SELECT count(DISTINCT id >> 37) FROM emails_fts_data WHERE id >> 37 > 0");
  };
  SyncBatch b;
  for (int i = 0; i < 300; ++i) {
    auto e = email("e" + std::to_string(i), "t" + std::to_string(i % 40), 1000 - i,
                   {"inbox", "m" + std::to_string(i % 3)});
    e.subject = "report " + std::to_string(i);
    e.attachments = {attachment("1")};
    b.emails.push_back(std::move(e));
  }
  b.sync_states = {{ObjectType::Email, "s1", std::nullopt}};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(segments(), 1);
}

// A large write (a window of a first sync) leaves its segment unmerged:
// five of them are five segments, which the writer merges into one once it
// has been idle a while, and a search finds what it found before.
TEST_F(StoreWriteBatch, LargeWritesLeaveTheirSegmentsForTheIdleWriterToMerge) {
  const auto segments = [](Connection& c) {
    return count(c, "SELECT count(DISTINCT id >> 37) FROM emails_fts_data WHERE id >> 37 > 0");
  };
  const int writes = 5;
  const auto written = sync(store->write_tx([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
    for (int w = 0; w < writes; ++w) {
      std::vector<EmailRow> rows;
      for (std::size_t i = 0; i < writer::unmerged_flush_entries; ++i) {
        const int n = w * 1000 + static_cast<int>(i);
        auto e = email("e" + std::to_string(n), "t" + std::to_string(n % 40), 100000 - n);
        e.subject = "report " + std::to_string(n);
        rows.push_back(std::move(e));
      }
      if (auto r = writer::upsert_email(c, "a1", rows); !r) return std::unexpected(r.error());
    }
    // Counted before the commit, so before the writer is ever idle.
    return segments(c);
  }));
  EXPECT_EQ(written, writes);
  const auto found = test::indexed_matches(*db, "report");
  EXPECT_EQ(found.size(), writes * writer::unmerged_flush_entries);
  for (int waited = 0; segments(*db) > 1 && waited < 1000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(segments(*db), 1);
  EXPECT_EQ(test::indexed_matches(*db, "report"), found);
  expect_index_matches_texts(*db);

  // Closed before its writer idled, the store leaves the segments of its
  // large writes, which the next open's writer merges once idle.
  sync(store->write_tx([&](Connection& c) -> std::expected<void, StoreError> {
    for (int w = 0; w < writes; ++w) {
      std::vector<EmailRow> rows;
      for (std::size_t i = 0; i < writer::unmerged_flush_entries; ++i) {
        const int n = (writes + w) * 1000 + static_cast<int>(i);
        auto e = email("e" + std::to_string(n), "t" + std::to_string(n % 40), 100000 - n);
        e.subject = "report " + std::to_string(n);
        rows.push_back(std::move(e));
      }
      if (auto r = writer::upsert_email(c, "a1", rows); !r) return std::unexpected(r.error());
    }
    return {};
  }));
  store.reset();
  EXPECT_EQ(segments(*db), 1 + writes);
  auto reopened = Store::open(dir.db(), options);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store.emplace(std::move(*reopened));
  // The new five merge into one beside the first five's.
  for (int waited = 0; segments(*db) > 2 && waited < 1000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(segments(*db), 2);
  EXPECT_EQ(test::indexed_matches(*db, "report").size(), 2 * writes * writer::unmerged_flush_entries);
  expect_index_matches_texts(*db);
}

TEST_F(StoreWriteBatch, ThreadsEndAsTheirStoredEmailsSay) {
  sync(store->upsert_emails("a1", {email("e1", "t1", 10), email("e2", "t1", 20), email("e3", "t3", 5)}));
  EXPECT_EQ(thread_rows(), (Ids{R"(t1 ["e1","e2"] 2)", R"(t3 ["e3"] 1)"}));

  SyncBatch b;
  b.emails = {email("e2", "t2", 20)};                   // moved from t1 to t2
  b.threads = {{"t4", {"e40"}}, {"t3", {"e9", "e3"}}};  // t4: none of its e-mails is stored
  b.thread_deletes = {"t3"};                            // deleted and listed again, its e-mail stays
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(thread_rows(), (Ids{R"(t1 ["e1"] 1)", R"(t2 ["e2"] 1)", R"(t3 ["e3"] 1)"}));

  SyncBatch moved_away;
  moved_away.emails = {email("e1", "t2", 30)};
  sync(store->apply_batch("a1", std::move(moved_away)));
  EXPECT_EQ(thread_rows(), (Ids{R"(t2 ["e2","e1"] 2)", R"(t3 ["e3"] 1)"}));
  expect_threads_match_emails(*db, "a1");
}

// A thread the server deleted whose e-mails are still stored keeps its row,
// written again from those e-mails; the thread list reads only `threads`,
// so dropping it would hide the e-mails until something touched the thread.
TEST_F(StoreWriteBatch, ADeletedThreadWithStoredEmailsIsWrittenAgain) {
  sync(store->upsert_emails("a1", {email("e1", "t1", 10), email("e2", "t2", 10)}));
  SyncBatch b;
  b.thread_deletes = {"t1", "t2"};
  b.email_deletes = {"e2"};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(thread_rows(), Ids{R"(t1 ["e1"] 1)"});
  expect_threads_match_emails(*db, "a1");
}

TEST_F(StoreWriteBatch, RecomputeThreadsRepairsAggregates) {
  sync(store->upsert_emails("a1", {email("e1", "t1", 10)}));
  exec(*db,
       "UPDATE threads SET email_count = 7, email_ids = 'garbage'; "
       "INSERT INTO threads (account_id, id, email_count) VALUES ('a1', 'ghost', 3)");
  SyncBatch b;
  b.recompute_threads = {"t1", "ghost"};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(thread_rows(), Ids{R"(t1 ["e1"] 1)"});
}

// A burst of marks is written a chunk of e-mails at a time, only what
// differs, and each thread recomputed once: the result is the one the same
// marks give written one batch each. Thread t1 has more e-mails than a
// chunk; among the marks are unchanged ones, an id listed twice (its last
// row stays), a mailbox listed twice, an e-mail left in no mailbox and an
// id that is not stored.
TEST_F(StoreWriteBatch, MarksInOneBatchEndAsMarksWrittenOneByOne) {
  std::vector<EmailMarksRow> marks;
  for (const char* account : {"a1", "a2"}) {
    std::vector<EmailRow> rows;
    for (int i = 0; i < 150; ++i) {
      auto e = email("e" + std::to_string(i), i < 140 ? "t1" : "t2", 1000 + i, {"inbox", "m" + std::to_string(i % 3)});
      if (i % 4 == 0) e.keywords = {{"$seen", true}};
      rows.push_back(std::move(e));
    }
    sync(store->upsert_emails(account, std::move(rows)));
  }
  for (int i = 0; i < 150; i += 2) {
    EmailMarksRow m{
        .id = "e" + std::to_string(i), .keywords = {}, .mailbox_ids = {"inbox", "m" + std::to_string(i % 3)}};
    if (i % 4 == 0) m.keywords = {{"$seen", true}};  // unchanged unless below
    if (i % 6 == 0) m.keywords = {{"$flagged", true}, {"$seen", false}};
    if (i % 10 == 0) m.mailbox_ids = {"archive", "m1", "archive"};
    if (i % 14 == 0) m.mailbox_ids = {};
    marks.push_back(std::move(m));
  }
  marks.push_back({.id = "e3", .keywords = {{"$draft", true}}, .mailbox_ids = {"inbox"}});
  marks.push_back({.id = "e3", .keywords = {{"$seen", true}}, .mailbox_ids = {"m2"}});
  marks.push_back({.id = "missing", .keywords = {{"$seen", true}}, .mailbox_ids = {"inbox"}});

  SyncBatch all;
  all.email_marks = marks;
  sync(store->apply_batch("a1", std::move(all)));
  for (const EmailMarksRow& m : marks) {
    SyncBatch one;
    one.email_marks = {m};
    sync(store->apply_batch("a2", std::move(one)));
  }

  for (std::string_view sql :
       {"SELECT id || ' ' || keywords || is_seen || is_flagged || is_draft FROM emails WHERE account_id = '{}' ORDER "
        "BY id",
        "SELECT email_id || ' ' || mailbox_id || ' ' || received_at FROM email_mailboxes WHERE account_id = '{}' "
        "ORDER BY email_id, mailbox_id",
        "SELECT id || ' ' || email_ids || ' ' || newest_at || ' ' || email_count || ' ' || unread_count || ' ' || "
        "any_flagged || any_attachment FROM threads WHERE account_id = '{}' ORDER BY id",
        "SELECT thread_id || ' ' || mailbox_id || ' ' || newest_at FROM mailbox_threads WHERE account_id = '{}' "
        "ORDER BY thread_id, mailbox_id"}) {
    SCOPED_TRACE(sql);
    const auto batched = strings(*db, fmt::format(fmt::runtime(sql), "a1"));
    EXPECT_FALSE(batched.empty());
    EXPECT_EQ(batched, strings(*db, fmt::format(fmt::runtime(sql), "a2")));
  }
  EXPECT_EQ(strings(*db,
                    "SELECT keywords || ' ' || (SELECT group_concat(mailbox_id) FROM email_mailboxes m "
                    "WHERE m.account_id = e.account_id AND m.email_id = e.id) FROM emails e "
                    "WHERE account_id = 'a1' AND id = 'e3'"),
            Ids{R"({"$seen":true} m2)"});
  EXPECT_EQ(count(*db, "SELECT count(*) FROM email_mailboxes WHERE account_id = 'a1' AND email_id = 'e14'"), 0);
  expect_threads_match_emails(*db, "a1");
}

TEST_F(StoreWriteBatch, AFailureLateInTheBatchLeavesNoTrace) {
  sync(store->upsert_emails("a1", {email("e0", "t0", 1)}));
  sync(store->put_sync_state("a1", ObjectType::Email, "s1", std::nullopt));
  const auto before = strings(*db, "SELECT state FROM sync_state");
  on_writer(
      "CREATE TEMP TRIGGER fail_events BEFORE INSERT ON calendar_occurrences "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  jmap::Mailbox inbox;
  inbox.id = "m1";
  inbox.name = "Inbox";
  SyncBatch b;
  b.mailboxes = {inbox};
  b.emails = {email("e1", "t1", 10), email("e0", "t1", 2)};
  b.email_deletes = {"e0"};
  b.threads = {{"t1", {"e1"}}};
  b.contacts = {ContactRow{"c1", "{}", "Ada", {{"ada@example.com", true}}, std::nullopt, std::nullopt}};
  b.calendars = {CalendarRow{"k1", "Work", std::nullopt, true}};
  b.events = {EventRow{"v1", "k1", "{}", "Stand-up", 100, false, false, std::nullopt, std::nullopt, {{100, 200}}}};
  b.sync_states = {{ObjectType::Email, "s2", std::nullopt}, {ObjectType::CalendarEvent, "c9", std::nullopt}};
  auto r = run_await(store->apply_batch("a1", std::move(b)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::sqlite);
  EXPECT_NE(r.error().message().find("injected failure"), std::string::npos) << r.error().message();

  EXPECT_EQ(strings(*db, "SELECT id || thread_id FROM emails"), Ids{"e0t0"});
  EXPECT_EQ(thread_rows(), Ids{R"(t0 ["e0"] 1)"});
  EXPECT_EQ(strings(*db, "SELECT state FROM sync_state"), before);
  for (const char* table : {"mailboxes", "contacts", "contact_emails", "calendars", "calendar_events"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
  expect_index_matches_texts(*db);

  // The writer goes on serving once the fault is gone.
  on_writer("DROP TRIGGER temp.fail_events");
  sync(store->put_sync_state("a1", ObjectType::Email, "s3", std::nullopt));
  EXPECT_EQ(strings(*db, "SELECT state FROM sync_state"), Ids{"s3"});
}

TEST_F(StoreWriteBatch, SyncStatesAreReplacedWholeAndTheLaterOneWins) {
  sync(store->put_sync_state("a1", ObjectType::Email, "s1", R"({"anchor":"s0","position":500})"));
  EXPECT_EQ(strings(*db, "SELECT object_type || ' ' || state || ' ' || backfill_cursor FROM sync_state"),
            Ids{R"(Email s1 {"anchor":"s0","position":500})"});
  EXPECT_GT(count(*db, "SELECT last_synced_at FROM sync_state"), 1'600'000'000);

  SyncBatch b;
  b.sync_states = {{ObjectType::Email, "s2", std::nullopt},
                   {ObjectType::ContactCard, std::nullopt, std::nullopt},
                   {ObjectType::Email, "s3", std::nullopt}};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(strings(*db,
                    "SELECT object_type || ' ' || COALESCE(state, 'NULL') || ' ' || "
                    "COALESCE(backfill_cursor, 'NULL') FROM sync_state ORDER BY 1"),
            (Ids{"ContactCard NULL NULL", "Email s3 NULL"}));
}

TEST_F(StoreWriteBatch, AccountsKeepTheirPlaceAndPurgedPlacesAreNotReused) {
  sync(store->upsert_account(Account{"a", "Ada <ada@example.com>", true, false}));
  sync(store->upsert_account(Account{"b", "shared@example.com", false, true}));
  sync(store->upsert_account(Account{"a", "Ada L. <ada@example.com>", false, true}));
  sync(store->upsert_account(Account{"c", "c@example.com", false, false}));
  EXPECT_EQ(strings(*db,
                    "SELECT id || ' ' || name || ' ' || is_personal || is_read_only || ' ' || sort_order "
                    "FROM accounts ORDER BY sort_order"),
            (Ids{"a Ada L. <ada@example.com> 01 0", "b shared@example.com 01 1", "c c@example.com 00 2"}));
  sync(store->purge_account("b"));
  sync(store->upsert_account(Account{"d", "d@example.com", false, false}));
  EXPECT_EQ(strings(*db, "SELECT id || sort_order FROM accounts ORDER BY sort_order"), (Ids{"a0", "c2", "d3"}));
}

TEST_F(StoreWriteBatch, PurgeRemovesTheAccountAndCancelsWhatItCanNoLongerSend) {
  for (const char* account : {"a1", "a2"}) {
    sync(store->upsert_account(Account{account, account, true, false}));
    auto e = email(std::string(account) + "-e1", "t1", 10);
    e.subject = fmt::format("Report from {}", account);
    e.attachments = {attachment("2")};
    SyncBatch b;
    jmap::Mailbox m;
    m.id = "inbox";
    m.name = "Inbox";
    b.mailboxes = {m};
    b.emails = {e, email(std::string(account) + "-e2", "t2", 20)};
    b.contacts = {ContactRow{"c1", "{}", "Ada", {{"ada@example.com", true}}, std::nullopt, std::nullopt}};
    b.calendars = {CalendarRow{"k1", "Work", std::nullopt, true}};
    b.events = {EventRow{"v1", "k1", "{}", "Stand-up", 100, false, false, std::nullopt, std::nullopt, {{100, 200}}}};
    b.sync_states = {{ObjectType::Email, "s1", std::nullopt}};
    sync(store->apply_batch(account, std::move(b)));
    sync(store->store_body(account, std::string(account) + "-e1",
                           BodyRow{"body", std::nullopt, false, {attachment("2")}}));
    exec(*db, fmt::format(R"sql(
      INSERT INTO pending_ops (account_id, op_type, payload, created_at) VALUES ('{0}', 'destroy', '{{"email_ids":[]}}', 1);
      INSERT INTO drafts (local_id, account_id, payload, updated_at) VALUES ('{0}-d', '{0}', '{{}}', 1);
    )sql",
                          account));
    for (AccountMeta which : kAccountMetas) sync(store->set_meta(account_meta_key(which, account), "1700000000"));
    for (const char* state : {"scheduled", "queued", "sending", "sent", "failed_retryable", "failed", "cancelled"}) {
      exec(*db, fmt::format("INSERT INTO outbox (account_id, draft_local_id, state, not_before, idempotency_key, "
                            "created_at) VALUES ('{0}', '{0}-d', '{1}', 0, '{0}-{1}', 1)",
                            account, state));
    }
  }
  sync(store->purge_account("a1"));

  for (const char* table : {"emails", "email_bodies", "email_mailboxes", "attachments", "threads", "mailboxes",
                            "contacts", "contact_emails", "calendars", "calendar_events", "calendar_occurrences",
                            "pending_ops", "drafts", "sync_state", "fts_map"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM {} WHERE account_id = 'a1'", table)), 0);
    EXPECT_GT(count(*db, fmt::format("SELECT count(*) FROM {} WHERE account_id = 'a2'", table)), 0);
  }
  EXPECT_EQ(strings(*db, "SELECT id FROM accounts"), Ids{"a2"});
  // The account's own settings go with it; a key of another account whose
  // id ends like it stays.
  EXPECT_EQ(strings(*db, "SELECT key FROM meta WHERE key LIKE 'sync.%' ORDER BY key"),
            (Ids{"sync.mail_comparison_owed.a2", "sync.mail_reconciled_at.a2", "sync.pass_completed_at.a2"}));
  // Nothing of what the account sent or meant to send stays on the machine.
  EXPECT_EQ(strings(*db, "SELECT state FROM outbox WHERE account_id = 'a1' ORDER BY id"), Ids{});
  EXPECT_EQ(strings(*db, "SELECT state FROM outbox WHERE account_id = 'a2' ORDER BY id"),
            (Ids{"scheduled", "queued", "sending", "sent", "failed_retryable", "failed", "cancelled"}));
  EXPECT_EQ(test::indexed_matches(*db, "a1"), Ids{});
  EXPECT_EQ(test::indexed_matches(*db, "report"), Ids{"a2-e1"});
  expect_index_matches_texts(*db);
  sync(store->purge_account("never-there"));
}

TEST_F(StoreWriteBatch, ContactAddressesAreNormalisedAndMerged) {
  ContactRow card{"c1", R"({"name":{"full":"Ada"}})", "Ada", {}, "book1", "Analytical Engines"};
  card.emails = {{"  Ada@Example.COM\t", false},
                 {"ada@example.com", true},
                 {" \u2003 ", true},  // white space only
                 {"ÉMILE@exemple.fr", false}};
  sync(store->upsert_contacts("a1", {card}));
  EXPECT_EQ(strings(*db, "SELECT email || ' ' || is_default FROM contact_emails ORDER BY email"),
            (Ids{"ada@example.com 1", "émile@exemple.fr 0"}));
  EXPECT_EQ(
      strings(*db, "SELECT jscontact || ' ' || display_name || ' ' || address_book_id || ' ' || org FROM contacts"),
      Ids{R"({"name":{"full":"Ada"}} Ada book1 Analytical Engines)"});

  card.emails = {};
  card.org.reset();
  sync(store->upsert_contacts("a1", {card}));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contact_emails"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contacts WHERE org IS NULL"), 1);
  card.emails = {{"new@example.com", false}};
  sync(store->upsert_contacts("a1", {card}));
  EXPECT_EQ(strings(*db, "SELECT email FROM contact_emails"), Ids{"new@example.com"});

  // Upserted and deleted in one batch: deleted.
  SyncBatch b;
  b.contacts = {card};
  b.contact_deletes = {"c1", "never"};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contacts") + count(*db, "SELECT count(*) FROM contact_emails"), 0);
}

TEST_F(StoreWriteBatch, EventsReplaceTheirOccurrencesAndKeepTheirRecurrence) {
  EventRow weekly{"v1",
                  "k1",
                  R"({"title":"Stand-up"})",
                  "Stand-up",
                  1000,
                  false,
                  true,
                  "Room 1",
                  R"({"start":1000,"recurrenceRules":[{"frequency":"weekly"}]})",
                  {{1000, 1900, 1000}, {2000, 2900, 2000}, {1000, 1500, 1000}, {3000, 3900, 3000}, {2000, 2600, 2500}}};
  sync(store->upsert_events("a1", {weekly}));
  // An instance given twice keeps its first occurrence; two instances at
  // one start (one moved onto the other's time) are both kept.
  EXPECT_EQ(strings(*db,
                    "SELECT start_utc || '-' || end_utc || '@' || instance_utc FROM calendar_occurrences "
                    "ORDER BY start_utc, instance_utc"),
            (Ids{"1000-1900@1000", "2000-2900@2000", "2000-2600@2500", "3000-3900@3000"}));
  EXPECT_EQ(strings(*db,
                    "SELECT calendar_id || ' ' || title || ' ' || start_utc || ' ' || is_all_day || has_recurrence "
                    "|| ' ' || location || ' ' || recurrence FROM calendar_events"),
            Ids{R"(k1 Stand-up 1000 01 Room 1 {"start":1000,"recurrenceRules":[{"frequency":"weekly"}]})"});

  EventRow once{"v1", "k2", "{}", "Moved", std::nullopt, true, false, std::nullopt, std::nullopt, {{5000, 5000, 5000}}};
  sync(store->upsert_events("a1", {once}));
  EXPECT_EQ(strings(*db, "SELECT start_utc || '-' || end_utc FROM calendar_occurrences"), Ids{"5000-5000"});
  EXPECT_EQ(count(*db,
                  "SELECT count(*) FROM calendar_events WHERE start_utc IS NULL AND location IS NULL "
                  "AND recurrence IS NULL AND is_all_day = 1"),
            1);

  // Deleting its calendar leaves the event; deleting the event takes its occurrences.
  SyncBatch b;
  b.calendars = {CalendarRow{"k2", "Home", "#ff0000", false}};
  b.calendar_deletes = {"k2"};
  sync(store->apply_batch("a1", std::move(b)));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM calendars"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM calendar_occurrences"), 1);
  SyncBatch d;
  d.events = {weekly};
  d.event_deletes = {"v1"};
  sync(store->apply_batch("a1", std::move(d)));
  EXPECT_EQ(
      count(*db, "SELECT count(*) FROM calendar_events") + count(*db, "SELECT count(*) FROM calendar_occurrences"), 0);
}

TEST_F(StoreWriteBatch, CalendarsAreUpdatedInPlace) {
  SyncBatch b;
  b.calendars = {CalendarRow{"k1", "Work", "#00ff00", false}};
  sync(store->apply_batch("a1", std::move(b)));
  SyncBatch again;
  again.calendars = {CalendarRow{"k1", "Office", std::nullopt, true}};
  sync(store->apply_batch("a1", std::move(again)));
  EXPECT_EQ(strings(*db, "SELECT name || ' ' || COALESCE(color, 'NULL') || ' ' || is_visible FROM calendars"),
            Ids{"Office NULL 1"});
}

}  // namespace
}  // namespace vantle::store
