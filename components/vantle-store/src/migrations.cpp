// The migration steps of vantle.db, the connection settings and the
// runner. The schema is written up in docs/store-schema.md; a step, once
// released, never changes: a new change of the schema is a new step.
#include "migrations.hpp"

#include <array>

#include <fmt/format.h>

#include <vantle/store/transaction.hpp>

#include "fts.hpp"

namespace vantle::store {

namespace {

constexpr std::string_view step1 = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view step2 = R"sql(
CREATE TABLE accounts (
  id           TEXT PRIMARY KEY,
  name         TEXT NOT NULL,
  is_personal  INTEGER NOT NULL DEFAULT 1,
  is_read_only INTEGER NOT NULL DEFAULT 0,
  sort_order   INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE mailboxes (
  account_id    TEXT NOT NULL,
  id            TEXT NOT NULL,
  parent_id     TEXT,
  name          TEXT NOT NULL,
  role          TEXT,
  sort_order    INTEGER NOT NULL DEFAULT 0,
  total_emails  INTEGER NOT NULL DEFAULT 0,
  unread_emails INTEGER NOT NULL DEFAULT 0,
  is_subscribed INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (account_id, id)
);
CREATE TABLE emails (
  account_id     TEXT NOT NULL,
  id             TEXT NOT NULL,
  thread_id      TEXT NOT NULL,
  blob_id        TEXT NOT NULL,
  message_id     TEXT,
  in_reply_to    TEXT,
  subject        TEXT NOT NULL DEFAULT '',
  preview        TEXT NOT NULL DEFAULT '',
  from_json      TEXT NOT NULL DEFAULT '[]',
  to_json        TEXT NOT NULL DEFAULT '[]',
  cc_json        TEXT NOT NULL DEFAULT '[]',
  sent_at        INTEGER,
  received_at    INTEGER NOT NULL,
  size           INTEGER NOT NULL DEFAULT 0,
  has_attachment INTEGER NOT NULL DEFAULT 0,
  keywords       TEXT NOT NULL DEFAULT '{}',
  is_seen        INTEGER NOT NULL DEFAULT 0,
  is_flagged     INTEGER NOT NULL DEFAULT 0,
  is_draft       INTEGER NOT NULL DEFAULT 0,
  body_state     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id)
);
CREATE INDEX idx_emails_thread ON emails (account_id, thread_id);
CREATE TABLE email_bodies (
  account_id         TEXT NOT NULL,
  email_id           TEXT NOT NULL,
  text_body          TEXT NOT NULL DEFAULT '',
  html_sanitized     TEXT,
  has_blocked_remote INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, email_id)
);
CREATE TABLE email_mailboxes (
  account_id  TEXT NOT NULL,
  email_id    TEXT NOT NULL,
  mailbox_id  TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, email_id, mailbox_id)
);
CREATE INDEX idx_em_mailbox_date ON email_mailboxes (account_id, mailbox_id, received_at DESC);
CREATE TABLE threads (
  account_id     TEXT NOT NULL,
  id             TEXT NOT NULL,
  email_ids      TEXT NOT NULL DEFAULT '[]',
  newest_at      INTEGER NOT NULL DEFAULT 0,
  email_count    INTEGER NOT NULL DEFAULT 0,
  unread_count   INTEGER NOT NULL DEFAULT 0,
  any_flagged    INTEGER NOT NULL DEFAULT 0,
  any_attachment INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id)
);
CREATE TABLE attachments (
  account_id TEXT NOT NULL,
  email_id   TEXT NOT NULL,
  part_id    TEXT NOT NULL,
  blob_id    TEXT NOT NULL,
  name       TEXT,
  mime_type  TEXT NOT NULL,
  size       INTEGER NOT NULL DEFAULT 0,
  is_inline  INTEGER NOT NULL DEFAULT 0,
  cid        TEXT,
  PRIMARY KEY (account_id, email_id, part_id)
);
CREATE TABLE sync_state (
  account_id      TEXT NOT NULL,
  object_type     TEXT NOT NULL,
  state           TEXT,
  backfill_cursor TEXT,
  last_synced_at  INTEGER,
  PRIMARY KEY (account_id, object_type)
);
)sql";

constexpr std::string_view step3 = R"sql(
CREATE TABLE pending_ops (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  op_type    TEXT NOT NULL,
  payload    TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  state      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_pending_ops_account ON pending_ops (account_id, state);
CREATE TABLE drafts (
  local_id        TEXT PRIMARY KEY,
  account_id      TEXT NOT NULL,
  server_email_id TEXT,
  payload         TEXT NOT NULL,
  dirty           INTEGER NOT NULL DEFAULT 1,
  updated_at      INTEGER NOT NULL
);
)sql";

constexpr std::string_view step4 = R"sql(
CREATE TABLE outbox (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id      TEXT NOT NULL,
  draft_local_id  TEXT NOT NULL,
  state           TEXT NOT NULL,
  not_before      INTEGER NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  last_error      TEXT,
  idempotency_key TEXT NOT NULL,
  created_at      INTEGER NOT NULL
);
CREATE INDEX idx_outbox_due ON outbox (state, not_before);
)sql";

constexpr std::string_view step5 = R"sql(
ALTER TABLE mailboxes ADD COLUMN my_rights TEXT NOT NULL DEFAULT '{}';
)sql";

constexpr std::string_view step6 = R"sql(
CREATE TABLE contacts (
  account_id      TEXT NOT NULL,
  id              TEXT NOT NULL,
  address_book_id TEXT,
  jscontact       TEXT NOT NULL,
  display_name    TEXT NOT NULL DEFAULT '',
  org             TEXT,
  PRIMARY KEY (account_id, id)
);
CREATE TABLE contact_emails (
  account_id TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  email      TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, contact_id, email)
);
CREATE INDEX idx_contact_email ON contact_emails (email);
CREATE INDEX idx_contact_name ON contacts (account_id, display_name);
)sql";

constexpr std::string_view step7 = R"sql(
CREATE TABLE calendars (
  account_id TEXT NOT NULL,
  id         TEXT NOT NULL,
  name       TEXT NOT NULL,
  color      TEXT,
  is_visible INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (account_id, id)
);
CREATE TABLE calendar_events (
  account_id     TEXT NOT NULL,
  id             TEXT NOT NULL,
  calendar_id    TEXT NOT NULL,
  jscalendar     TEXT NOT NULL,
  title          TEXT NOT NULL DEFAULT '',
  start_utc      INTEGER,
  is_all_day     INTEGER NOT NULL DEFAULT 0,
  has_recurrence INTEGER NOT NULL DEFAULT 0,
  location       TEXT,
  PRIMARY KEY (account_id, id)
);
CREATE TABLE calendar_occurrences (
  account_id TEXT NOT NULL,
  event_id   TEXT NOT NULL,
  start_utc  INTEGER NOT NULL,
  end_utc    INTEGER NOT NULL,
  PRIMARY KEY (account_id, event_id, start_utc)
);
CREATE INDEX idx_occ_range ON calendar_occurrences (account_id, start_utc);
)sql";

// The e-mails of a file upgraded from before the index existed are indexed
// by the rebuild that step 17 asks for (its steps 8, 15 and 16 once indexed
// them in their own transaction; step 17 drops what they made).
constexpr std::string_view step8 = R"sql(
CREATE TABLE fts_map (
  rowid      INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  email_id   TEXT NOT NULL,
  UNIQUE (account_id, email_id)
);
CREATE VIRTUAL TABLE emails_fts USING fts5(
  subject, from_text, to_text, body,
  content='',
  tokenize='unicode61 remove_diacritics 2'
);
)sql";

constexpr std::string_view step9 = R"sql(
CREATE INDEX idx_threads_recency ON threads (account_id, newest_at DESC, id);
)sql";

// What re-expanding a recurring event for a later window needs, kept with
// the event by the sync engine; NULL for events stored before the column
// existed, until they are fetched again.
constexpr std::string_view step10 = R"sql(
ALTER TABLE calendar_events ADD COLUMN recurrence TEXT;
)sql";

// Each mailbox's threads by the threads' recency, so that a thread page of
// any mailbox is one index range however thinly the mailbox is spread over
// the account. One row for each mailbox holding at least one e-mail of the
// thread, with the thread's newest_at (its newest e-mail in any mailbox);
// kept by the thread recompute. Filled from the stored links; the index is
// built after the rows.
constexpr std::string_view step11 = R"sql(
CREATE TABLE mailbox_threads (
  account_id TEXT NOT NULL,
  thread_id  TEXT NOT NULL,
  mailbox_id TEXT NOT NULL,
  newest_at  INTEGER NOT NULL,
  PRIMARY KEY (account_id, thread_id, mailbox_id)
) WITHOUT ROWID;
INSERT INTO mailbox_threads (account_id, thread_id, mailbox_id, newest_at)
  SELECT DISTINCT t.account_id, t.id, em.mailbox_id, t.newest_at
  FROM threads t
  JOIN emails e ON e.account_id = t.account_id AND e.thread_id = t.id
  JOIN email_mailboxes em ON em.account_id = e.account_id AND em.email_id = e.id;
CREATE INDEX idx_mailbox_threads_recency ON mailbox_threads (account_id, mailbox_id, newest_at DESC, thread_id);
)sql";

// A thread's e-mails by date: the newest of a long thread is one lookup,
// and its e-mails come oldest first without a sort. It serves every lookup
// of a thread's e-mails, so it takes the place of the thread-only index.
constexpr std::string_view step12 = R"sql(
DROP INDEX idx_emails_thread;
CREATE INDEX idx_emails_thread_date ON emails (account_id, thread_id, received_at, id);
)sql";

// Whether a stored body was cut short by the fetch's size limit, so that the
// reader can say the message goes on; bodies stored before were whole as far
// as anyone knows.
constexpr std::string_view step13 = R"sql(
ALTER TABLE email_bodies ADD COLUMN is_truncated INTEGER NOT NULL DEFAULT 0;
)sql";

// What an outbox entry shows once its draft is gone (deleted after the send,
// or purged with its account): the subject and recipients it was queued and
// sent with. Entries of older files have neither and show the draft's, as
// they did.
constexpr std::string_view step14 = R"sql(
ALTER TABLE outbox ADD COLUMN subject TEXT;
ALTER TABLE outbox ADD COLUMN recipients TEXT;
)sql";

// The full-text index again, with row ids in the e-mails' recency (a search
// takes its matches newest first and stops at a full page) and an index of
// every word's first two and three letters (a short prefix reads one list,
// not the lists of all the words it begins). The map rows are derived from
// the e-mails and made again with them; no e-mail, body or link changes.
constexpr std::string_view step15 = R"sql(
DROP TABLE emails_fts;
DELETE FROM fts_map;
CREATE VIRTUAL TABLE emails_fts USING fts5(
  subject, from_text, to_text, body,
  content='',
  tokenize='unicode61 remove_diacritics 2',
  prefix='2 3'
);
)sql";

// The senders and "to" recipients of every e-mail by three-letter pieces
// (the index's row ids are the map's), so that a sender or recipient
// filter, which matches any part of a name or address, looks the address
// up first instead of reading every e-mail. Step 17 replaced it.
constexpr std::string_view step16 = R"sql(
CREATE VIRTUAL TABLE email_addresses_fts USING fts5(
  from_text, to_text,
  content='',
  tokenize='trigram'
);
)sql";

// The index in the form it has since: the tables of the steps before are
// dropped, and Store::open builds the new ones from the stored e-mails in
// chunks (the rebuild marker in `meta`), reporting its progress. Every row
// id is dense: an entry's id costs the index a byte or two, where ids that
// held the receipt time cost four or five. The receipt times of each block
// of 1,024 row ids bound where a search may stop; the map holds each
// entry's thread, so a search names a match's thread without reading the
// e-mail. A sender or recipient is
// held once however many e-mails carry it, with its three-letter pieces,
// and mapped to the entries that carry it. The prefix lists of step 15 go
// (they tripled the index's size and its writes), and so do the token
// counts of every entry (for a ranking the search never asks for): every
// word of three or more letters is listed instead, so a prefix reads the
// lists of the few words it begins as they come, and a prefix that begins
// many words is checked e-mail by e-mail on the e-mails' own text.
constexpr std::string_view step17 = R"sql(
DROP TABLE email_addresses_fts;
DROP TABLE emails_fts;
DROP TABLE fts_map;
CREATE TABLE fts_map (
  rowid      INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  email_id   TEXT NOT NULL,
  thread_id  TEXT NOT NULL,
  UNIQUE (account_id, email_id)
);
CREATE TABLE fts_blocks (
  block    INTEGER PRIMARY KEY,
  min_time INTEGER NOT NULL,
  max_time INTEGER NOT NULL
);
CREATE VIRTUAL TABLE emails_fts USING fts5(
  subject, from_text, to_text, body,
  content='',
  columnsize=0,
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE fts_words (
  word TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE addresses (
  id    INTEGER PRIMARY KEY,
  name  TEXT,
  email TEXT NOT NULL
);
CREATE INDEX idx_addresses ON addresses (email, name);
CREATE VIRTUAL TABLE addresses_fts USING fts5(
  name, email,
  content='',
  columnsize=0,
  tokenize='trigram'
);
CREATE TABLE email_addresses (
  address_id INTEGER NOT NULL,
  field      INTEGER NOT NULL,
  entry      INTEGER NOT NULL,
  PRIMARY KEY (address_id, field, entry)
) WITHOUT ROWID;
INSERT INTO meta (key, value) VALUES ('store.index_rebuild', '1')
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
)sql";

// New links of e-mails to their senders and recipients, gathered apart from
// `email_addresses` and folded into it in one sorted pass once they are
// many: a link written straight into the large table lands on a page of its
// own (the table is ordered by address, the new mail's links are spread
// over all of it), so a batch of links would touch about as many pages as
// it has links. Nothing moves: a file of the step before has every link in
// `email_addresses`, which is where a fold puts them too.
constexpr std::string_view step18 = R"sql(
CREATE TABLE email_addresses_new (
  address_id INTEGER NOT NULL,
  field      INTEGER NOT NULL,
  entry      INTEGER NOT NULL,
  PRIMARY KEY (address_id, field, entry)
) WITHOUT ROWID;
)sql";

// The search index folded and cut as the search reads text since: full
// Unicode case folding and the removal of accents in every script (the
// tokenizer before folded only Latin accents, and only letter case beyond
// ASCII), words of Chinese, Japanese and Thai cut by the word breaker (it
// held a run of them as one word), and the addresses' three-letter pieces
// of their folded text. Every entry, word and address piece is made again:
// the index tables are emptied and Store::open builds them anew from the
// stored e-mails in chunks, as after step 17.
constexpr std::string_view step19 = R"sql(
DROP TABLE emails_fts;
DROP TABLE addresses_fts;
DELETE FROM fts_map;
DELETE FROM fts_blocks;
DELETE FROM fts_words;
DELETE FROM email_addresses;
DELETE FROM email_addresses_new;
DELETE FROM addresses;
CREATE VIRTUAL TABLE emails_fts USING fts5(
  subject, from_text, to_text, body,
  content='',
  columnsize=0,
  tokenize='vantle_words'
);
CREATE VIRTUAL TABLE addresses_fts USING fts5(
  name, email,
  content='',
  columnsize=0,
  tokenize='trigram'
);
INSERT INTO meta (key, value) VALUES ('store.index_rebuild', '1')
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
)sql";

// The addresses' three-letter pieces without their positions: a sender or
// recipient filter asks for addresses holding every piece of its value and
// compares their folded text with the value itself, so the positions (three
// quarters of the table) answered nothing the comparison does not. The
// table is filled again from the addresses as the writer folds them; the
// e-mails' index stays as it is.
constexpr std::string_view step20 = R"sql(
DROP TABLE addresses_fts;
CREATE VIRTUAL TABLE addresses_fts USING fts5(
  name, email,
  content='',
  columnsize=0,
  detail=none,
  tokenize='trigram'
);
INSERT INTO addresses_fts (rowid, name, email)
  SELECT id, vantle_fold(coalesce(name, '')), vantle_fold(email) FROM addresses ORDER BY id;
)sql";

// The flagged e-mails' index entries, listed apart: a search for a word
// with is:flagged read three pages for each of the word's matches (its map
// row, its e-mail, its thread) to keep the few in a hundred that are
// flagged; it reads this list beside the word's, a range of row ids at a
// time, and looks only at the entries both hold. The triggers keep the list
// through every writer: a new map row of a flagged e-mail comes into it, a
// map row removed leaves it, an e-mail stored again or whose flag changed
// brings its map row in or takes it out. A row of its own for each entry
// (not a column of the map rows): a change of flags writes a page of this
// small list instead of the map row's page. Filled from the e-mails once.
constexpr std::string_view step21 = R"sql(
CREATE TABLE fts_flagged (
  entry INTEGER PRIMARY KEY
);
INSERT INTO fts_flagged (entry)
  SELECT m.rowid FROM emails e CROSS JOIN fts_map m ON m.account_id = e.account_id AND m.email_id = e.id
  WHERE e.is_flagged = 1 ORDER BY 1;
CREATE TRIGGER fts_flagged_new AFTER INSERT ON fts_map
BEGIN
  INSERT OR IGNORE INTO fts_flagged (entry) SELECT new.rowid FROM emails e
    WHERE e.account_id = new.account_id AND e.id = new.email_id AND e.is_flagged = 1;
END;
CREATE TRIGGER fts_flagged_gone AFTER DELETE ON fts_map
BEGIN
  DELETE FROM fts_flagged WHERE entry = old.rowid;
END;
CREATE TRIGGER fts_flagged_stored AFTER INSERT ON emails
BEGIN
  DELETE FROM fts_flagged WHERE NOT new.is_flagged
    AND entry IN (SELECT rowid FROM fts_map WHERE account_id = new.account_id AND email_id = new.id);
  INSERT OR IGNORE INTO fts_flagged (entry) SELECT rowid FROM fts_map
    WHERE new.is_flagged AND account_id = new.account_id AND email_id = new.id;
END;
CREATE TRIGGER fts_flagged_marks AFTER UPDATE OF is_flagged ON emails
  WHEN new.is_flagged IS NOT old.is_flagged
BEGIN
  DELETE FROM fts_flagged WHERE NOT new.is_flagged
    AND entry IN (SELECT rowid FROM fts_map WHERE account_id = new.account_id AND email_id = new.id);
  INSERT OR IGNORE INTO fts_flagged (entry) SELECT rowid FROM fts_map
    WHERE new.is_flagged AND account_id = new.account_id AND email_id = new.id;
END;
)sql";

// A thread's recency beside its key: a search names each match's thread
// by the account and id its map row holds and needs only the thread's
// newest_at, which took two pages (the key's index, then the row); this
// index answers it from one (the search names it: the planner would take
// the unique key). Built from the thread rows once (0.5 to 0.7 s for
// 625,000 threads; a search for a word of 1,500 e-mails in a million reads
// 3,000 pages instead of 4,300).
constexpr std::string_view step22 = R"sql(
CREATE INDEX idx_threads_newest ON threads (account_id, id, newest_at);
)sql";

// The unread e-mails' index entries, listed apart as the flagged ones are:
// a search for a word with is:unread read three pages for each of the
// word's matches (its map row, its e-mail, its thread) to keep the unread
// ones, and more than that where few are unread (a word of 10,000 e-mails
// in a million: 23,000 pages); it reads this list beside the word's, a
// range of row ids at a time, and looks only at the entries both hold. The
// same triggers as the flagged list's keep it through every writer; a row
// of its own for each entry, so that reading mail, the most frequent change
// of all, writes a page of this list and not the map row's. Filled from the
// e-mails once.
constexpr std::string_view step23 = R"sql(
CREATE TABLE fts_unread (
  entry INTEGER PRIMARY KEY
);
INSERT INTO fts_unread (entry)
  SELECT m.rowid FROM emails e CROSS JOIN fts_map m ON m.account_id = e.account_id AND m.email_id = e.id
  WHERE e.is_seen = 0 ORDER BY 1;
CREATE TRIGGER fts_unread_new AFTER INSERT ON fts_map
BEGIN
  INSERT OR IGNORE INTO fts_unread (entry) SELECT new.rowid FROM emails e
    WHERE e.account_id = new.account_id AND e.id = new.email_id AND e.is_seen = 0;
END;
CREATE TRIGGER fts_unread_gone AFTER DELETE ON fts_map
BEGIN
  DELETE FROM fts_unread WHERE entry = old.rowid;
END;
CREATE TRIGGER fts_unread_stored AFTER INSERT ON emails
BEGIN
  DELETE FROM fts_unread WHERE new.is_seen
    AND entry IN (SELECT rowid FROM fts_map WHERE account_id = new.account_id AND email_id = new.id);
  INSERT OR IGNORE INTO fts_unread (entry) SELECT rowid FROM fts_map
    WHERE NOT new.is_seen AND account_id = new.account_id AND email_id = new.id;
END;
CREATE TRIGGER fts_unread_marks AFTER UPDATE OF is_seen ON emails
  WHEN new.is_seen IS NOT old.is_seen
BEGIN
  DELETE FROM fts_unread WHERE new.is_seen
    AND entry IN (SELECT rowid FROM fts_map WHERE account_id = new.account_id AND email_id = new.id);
  INSERT OR IGNORE INTO fts_unread (entry) SELECT rowid FROM fts_map
    WHERE NOT new.is_seen AND account_id = new.account_id AND email_id = new.id;
END;
)sql";

// Occurrences by instance: each names the start the event's rules gave it
// (its recurrence id), so that two instances an override moved onto one time
// are two rows (they were keyed by their start, and the second was lost).
// The stored rows name their own start. The events are fetched again at the
// next sync (their state forgotten): every occurrence stored before was
// expanded with a day of 86,400 seconds, which ends an all-day event an
// hour late on the day the clocks change, and an event without rules is not
// expanded again otherwise.
constexpr std::string_view step24 = R"sql(
ALTER TABLE calendar_occurrences RENAME TO calendar_occurrences_old;
CREATE TABLE calendar_occurrences (
  account_id   TEXT NOT NULL,
  event_id     TEXT NOT NULL,
  start_utc    INTEGER NOT NULL,
  end_utc      INTEGER NOT NULL,
  instance_utc INTEGER NOT NULL,
  PRIMARY KEY (account_id, event_id, instance_utc)
);
INSERT INTO calendar_occurrences (account_id, event_id, start_utc, end_utc, instance_utc)
  SELECT account_id, event_id, start_utc, end_utc, start_utc FROM calendar_occurrences_old;
DROP TABLE calendar_occurrences_old;
CREATE INDEX idx_occ_range ON calendar_occurrences (account_id, start_utc);
UPDATE sync_state SET state = NULL WHERE object_type = 'CalendarEvent';
)sql";

// A new map row joins the flag lists from the index writer, which lists a
// flush's new rows by ranges of their row ids, one statement a list, where
// the two triggers ran a program of their own for each map row. The index
// writer is the only one that adds map rows; the other triggers stay.
constexpr std::string_view step25 = R"sql(
DROP TRIGGER fts_flagged_new;
DROP TRIGGER fts_unread_new;
)sql";

// A map row left behind by an e-mail no longer stored follows the flags of
// the e-mail that takes it over from the index writer, which meets such a
// row when it writes the new e-mail's map row. The two triggers ran a
// program of their own for every new e-mail row, with a list of the map
// rows to delete built each time, though a new e-mail has no map row yet
// but for that rare case: most of the writing of a first sync's rows.
constexpr std::string_view step26 = R"sql(
DROP TRIGGER fts_flagged_stored;
DROP TRIGGER fts_unread_stored;
)sql";

constexpr std::array<Migration, schema_version> steps{{
    {1, step1},   {2, step2},   {3, step3},   {4, step4},   {5, step5},   {6, step6},   {7, step7},   {8, step8},
    {9, step9},   {10, step10}, {11, step11}, {12, step12}, {13, step13}, {14, step14}, {15, step15}, {16, step16},
    {17, step17}, {18, step18}, {19, step19}, {20, step20}, {21, step21}, {22, step22}, {23, step23}, {24, step24},
    {25, step25}, {26, step26},
}};

MigrationError newer_schema(int found, int supported) {
  if (found < 0) return MigrationError{fmt::format("database schema version {} is not valid", found), std::nullopt};
  return MigrationError{
      fmt::format("database schema version {} is newer than the supported version {}", found, supported), std::nullopt};
}

MigrationError step_failed(int version, const StoreError& e) {
  if (const auto* s = e.sqlite())
    return MigrationError{fmt::format("migration to version {} failed: {}", version, s->text), *s};
  return MigrationError{fmt::format("migration to version {} failed: {}", version, e.message()), std::nullopt};
}

}  // namespace

std::span<const Migration> migrations() { return steps; }

std::expected<int, SqliteError> read_user_version(Connection& c) {
  auto st = c.prepare_uncached("PRAGMA user_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto v = st->next_value<std::int64_t>();
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int>(v->value_or(0));
}

std::expected<void, StoreError> refuse_newer_schema(Connection& c) {
  auto version = read_user_version(c);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > schema_version || *version < 0) return std::unexpected(newer_schema(*version, schema_version));
  return {};
}

std::expected<void, SqliteError> configure_connection(Connection& c) {
  if (auto r = c.set_busy_timeout(busy_timeout_ms); !r) return r;
  // SQLite's default page cache (2 MiB) is smaller than what one page of a
  // sparse folder touches in a large account, whose e-mails lie all over
  // the file: each such page would read them from the disk again. 16 MiB
  // per connection keeps them (a sparse folder's page: 4 ms -> 1 ms).
  // The log is copied into the file once it holds 8,192 pages (32 MiB)
  // rather than SQLite's 1,000: a sync batch writes several hundred pages,
  // most of them the same pages as the batch before (the ends of the
  // indexes), and each copy writes every page of the log once and waits
  // for the disk twice.
  for (std::string_view pragma :
       {"PRAGMA journal_mode = 'WAL'", "PRAGMA synchronous = 'NORMAL'", "PRAGMA foreign_keys = 'ON'",
        "PRAGMA cache_size = -16384", "PRAGMA wal_autocheckpoint = 8192"}) {
    if (auto r = c.execute(pragma); !r) return r;
  }
  return {};
}

std::expected<void, SqliteError> configure_reader(Connection& c) {
  if (auto r = c.execute("PRAGMA query_only = 'ON'"); !r) return r;
  // A search for a word of a thousand or so e-mails in a large account
  // visits some thousand pages, three for each match (its map row, its
  // thread's key and row): 4,300 pages, more than the 16 MiB of the other
  // connections hold, so each search read all of them from the file again
  // (31 ms warm at 1,000,000 e-mails; 10 ms once they stay). 64 MiB per
  // reader keeps what the largest searches visit (some 10,000 pages); the
  // cache only grows as far as the reads take it. A memory map of the file
  // was measured in its place and left: it spares the copies of a warm
  // search as well, but every page a connection touches first costs a page
  // fault, which on a virtual machine costs more than the read it replaces
  // (the first search of a session 33 ms -> 89 ms).
  return c.execute("PRAGMA cache_size = -65536");
}

std::expected<void, SqliteError> drop_statistics(Connection& c, const std::filesystem::path& file) {
  {
    // Its statement ends here, before the other connection writes.
    auto found = c.prepare_uncached(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('sqlite_stat1', 'sqlite_stat4')");
    if (!found) return std::unexpected(std::move(found.error()));
    auto tables = found->next_value<std::int64_t>();
    if (!tables) return std::unexpected(std::move(tables.error()));
    if (tables->value_or(0) == 0) return {};
  }
  auto other = Connection::open(file);
  if (!other) return std::unexpected(std::move(other.error()));
  if (auto r = other->set_busy_timeout(busy_timeout_ms); !r) return r;
  auto dropped =
      other->execute("BEGIN IMMEDIATE; DROP TABLE IF EXISTS sqlite_stat1; DROP TABLE IF EXISTS sqlite_stat4; COMMIT");
  if (!dropped) other->rollback_if_open();
  return dropped;
}

std::expected<void, MigrationError> migrate(Connection& c, std::span<const Migration> to_run) {
  if (to_run.empty()) return {};
  const int target = to_run.back().version;
  auto current = read_user_version(c);
  if (!current)
    return std::unexpected(MigrationError{"cannot read the schema version: " + current.error().text, current.error()});
  if (*current == target) return {};
  if (*current > target || *current < 0) return std::unexpected(newer_schema(*current, target));

  auto run = [&](Connection& conn) -> std::expected<void, StoreError> {
    for (const Migration& step : to_run) {
      if (step.version <= *current) continue;
      if (auto r = conn.execute(step.script); !r) return std::unexpected(step_failed(step.version, r.error()));
      if (step.complete) {
        if (auto r = step.complete(conn); !r) return std::unexpected(step_failed(step.version, r.error()));
      }
    }
    // The version is a constant of this program, never outside input.
    if (auto r = conn.execute(fmt::format("PRAGMA user_version = {}", target)); !r) {
      return std::unexpected(step_failed(target, r.error()));
    }
    return {};
  };
  auto done = in_tx(c, run);
  if (done) return {};
  if (const auto* m = done.error().migration()) return std::unexpected(*m);
  // BEGIN or COMMIT failed.
  return std::unexpected(step_failed(target, done.error()));
}

}  // namespace vantle::store
