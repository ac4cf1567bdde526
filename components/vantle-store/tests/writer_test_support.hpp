// Test support for the write path: row builders, a store with a raw
// connection beside it, and the two oracles that recompute what the writers
// keep (thread aggregates, the index) another way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vantle/store/store.hpp>

#include <vantle/test/store.hpp>
#include "fts.hpp"

// A namespace of its own: every test file of the component links into one
// binary, beside other developers' helpers.
namespace vantle::store::test::writes {

using test::exec;
using test::ok;
using test::query_value;
using test::raw_connection;
using test::run_await;
using test::TempDir;

inline EmailRow email(std::string id, std::string thread, std::int64_t received_at,
                      std::vector<std::string> mailboxes = {"inbox"}) {
  EmailRow e;
  e.id = std::move(id);
  e.thread_id = std::move(thread);
  e.blob_id = "blob-" + e.id;
  e.subject = "Subject of " + e.id;
  e.preview = "preview";
  e.from = {jmap::EmailAddress{"Grace Hopper", "grace@example.com"}};
  e.to = {jmap::EmailAddress{std::nullopt, "ada@example.com"}};
  e.received_at = received_at;
  e.mailbox_ids = std::move(mailboxes);
  return e;
}

inline AttachmentRow attachment(std::string part, std::string name = "file.pdf") {
  return AttachmentRow{std::move(part), "blob-" + name, std::move(name), "application/pdf", 1024, false, std::nullopt};
}

inline std::vector<std::string> strings(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->all<std::string>();
  if (!rows) throw std::runtime_error(rows.error().text + " in: " + std::string(sql));
  std::vector<std::string> out;
  for (auto& [s] : *rows) out.push_back(std::move(s));
  return out;
}

inline std::int64_t count(Connection& c, std::string_view sql) { return query_value<std::int64_t>(c, sql); }

// A store in a temporary folder, and a connection of its own to inspect the
// file (write-ahead logging lets it read what the store committed).
class WriteStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir.db(), options);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    db.emplace(raw_connection(dir.db()));
  }
  void TearDown() override {
    db.reset();
    store.reset();
  }

  template <class T>
  T sync(boost::asio::awaitable<std::expected<T, StoreError>> call) {
    return ok(run_await(std::move(call)));
  }
  void sync(boost::asio::awaitable<std::expected<void, StoreError>> call) { ok(run_await(std::move(call))); }

  Store::OpenOptions options;  // what SetUp opens the store with
  TempDir dir;
  std::optional<Store> store;
  std::optional<Connection> db;
};

// Every `threads` row of the account as a GROUP BY over its e-mails would
// give it, and the e-mail ids of each thread as a set.
using ThreadAggregate = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>;

inline std::vector<ThreadAggregate> aggregates(Connection& c, std::string_view sql, std::string_view account) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->bind(":account", account).all<std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>();
  if (!rows) throw std::runtime_error(rows.error().text);
  std::vector<ThreadAggregate> out;
  for (auto& [id, count, newest, unread, flagged, attachment] : *rows) {
    out.emplace_back(id, count, newest, unread, flagged, attachment);
  }
  return out;
}

// The aggregate oracle: the thread rows are exactly the threads that have
// e-mails, each with the aggregates and the id set its e-mails give.
inline void expect_threads_match_emails(Connection& c, std::string_view account) {
  const auto stored = aggregates(
      c,
      "SELECT id, email_count, newest_at, unread_count, any_flagged, any_attachment FROM threads "
      "WHERE account_id = :account ORDER BY id",
      account);
  const auto grouped = aggregates(
      c,
      "SELECT thread_id, COUNT(*), MAX(received_at), SUM(is_seen = 0), MAX(is_flagged), MAX(has_attachment) "
      "FROM emails WHERE account_id = :account GROUP BY thread_id ORDER BY thread_id",
      account);
  EXPECT_EQ(stored, grouped) << "account " << account;
  for (const auto& row : stored) {
    const std::string& thread = std::get<0>(row);
    auto st = c.prepare(
        "SELECT (SELECT group_concat(value, ',') FROM (SELECT DISTINCT j.value FROM threads t, json_each(t.email_ids) "
        "j "
        "WHERE t.account_id = :account AND t.id = :thread ORDER BY 1)), "
        "(SELECT group_concat(id, ',') FROM (SELECT id FROM emails WHERE account_id = :account AND thread_id = :thread "
        "ORDER BY 1))");
    if (!st) throw std::runtime_error(st.error().text);
    auto ids = st->bind(":account", account).bind(":thread", thread).next<std::string, std::string>();
    ASSERT_TRUE(ids && *ids) << thread;
    EXPECT_EQ(std::get<0>(**ids), std::get<1>(**ids)) << "e-mail ids of thread " << thread;
  }
}

// The index oracle: a content-storing FTS5 table with the same tokenizer,
// filled under the same row ids from the current texts of every stored
// e-mail, must hold exactly the index's vocabulary, term by term, document
// by document, position by position. (The integrity check of a contentless
// table does not see an entry that was never removed.)
inline void expect_index_matches_texts(Connection& c) {
  exec(c, R"sql(
    DROP TABLE IF EXISTS temp.fts_ref;
    DROP TABLE IF EXISTS temp.vocab_ref;
    DROP TABLE IF EXISTS temp.vocab_live;
    DROP TABLE IF EXISTS temp.links_ref;
    DROP TABLE IF EXISTS temp.addresses_ref;
    DROP TABLE IF EXISTS temp.addresses_vocab_ref;
    DROP TABLE IF EXISTS temp.addresses_vocab_live;
    DROP TABLE IF EXISTS temp.address_words_ref;
    DROP TABLE IF EXISTS temp.address_words_vocab;
    CREATE VIRTUAL TABLE temp.fts_ref USING fts5(subject, from_text, to_text, body,
                                                tokenize='vantle_words');
    CREATE VIRTUAL TABLE temp.vocab_ref USING fts5vocab(temp, fts_ref, instance);
    CREATE VIRTUAL TABLE temp.vocab_live USING fts5vocab(main, emails_fts, instance);
    CREATE TABLE temp.links_ref (name TEXT NOT NULL, email TEXT, field INTEGER, entry INTEGER, UNIQUE (name, email, field, entry));
    CREATE VIRTUAL TABLE temp.addresses_ref USING fts5(name, email, detail=none, tokenize='trigram');
    CREATE VIRTUAL TABLE temp.addresses_vocab_ref USING fts5vocab(temp, addresses_ref, instance);
    CREATE VIRTUAL TABLE temp.addresses_vocab_live USING fts5vocab(main, addresses_fts, instance);
    CREATE VIRTUAL TABLE temp.address_words_ref USING fts5(name, email, tokenize='vantle_words');
    CREATE VIRTUAL TABLE temp.address_words_vocab USING fts5vocab(temp, address_words_ref, row);
  )sql");
  // Every e-mail is in the map exactly once, and nothing else is.
  EXPECT_EQ(
      count(c, "SELECT count(*) FROM emails e JOIN fts_map m ON m.account_id = e.account_id AND m.email_id = e.id"),
      count(c, "SELECT count(*) FROM emails"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM fts_map"), count(c, "SELECT count(*) FROM emails"));
  // Every entry's thread is its e-mail's.
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM fts_map m JOIN emails e ON e.account_id = m.account_id AND e.id = m.email_id "
                  "WHERE m.thread_id IS NOT e.thread_id"),
            0);
  // The flagged list holds exactly the entries of the flagged e-mails.
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM (SELECT m.rowid FROM fts_map m JOIN emails e ON e.account_id = m.account_id "
                  "AND e.id = m.email_id WHERE e.is_flagged = 1 EXCEPT SELECT entry FROM fts_flagged)"),
            0);
  EXPECT_EQ(
      count(c,
            "SELECT count(*) FROM (SELECT entry FROM fts_flagged EXCEPT SELECT m.rowid FROM fts_map m JOIN emails "
            "e ON e.account_id = m.account_id AND e.id = m.email_id WHERE e.is_flagged = 1)"),
      0);
  // So does the unread list, of the unread ones.
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM (SELECT m.rowid FROM fts_map m JOIN emails e ON e.account_id = m.account_id "
                  "AND e.id = m.email_id WHERE e.is_seen = 0 EXCEPT SELECT entry FROM fts_unread)"),
            0);
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM (SELECT entry FROM fts_unread EXCEPT SELECT m.rowid FROM fts_map m JOIN emails "
                  "e ON e.account_id = m.account_id AND e.id = m.email_id WHERE e.is_seen = 0)"),
            0);
  // Every e-mail's time lies within its block's.
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM fts_map m JOIN emails e ON e.account_id = m.account_id AND e.id = m.email_id "
                  "LEFT JOIN fts_blocks b ON b.block = m.rowid >> 10 "
                  "WHERE b.block IS NULL OR e.received_at < b.min_time OR e.received_at > b.max_time"),
            0);

  auto st = c.prepare("SELECT m.rowid, m.account_id, m.email_id FROM fts_map m ORDER BY m.rowid");
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->all<std::int64_t, std::string, std::string>();
  if (!rows) throw std::runtime_error(rows.error().text);
  for (const auto& [rowid, account, id] : *rows) {
    auto text = writer::fts_text(c, account, id);
    ASSERT_TRUE(text && *text) << id;
    auto insert = c.prepare(
        "INSERT INTO temp.fts_ref (rowid, subject, from_text, to_text, body) VALUES (:rowid, :s, :f, :t, :b)");
    if (!insert) throw std::runtime_error(insert.error().text);
    insert->bind(":rowid", rowid)
        .bind(":s", (*text)->subject)
        .bind(":f", (*text)->from_text)
        .bind(":t", (*text)->to_text)
        .bind(":b", (*text)->body);
    ASSERT_TRUE(insert->run());
    for (int field : {0, 1}) {
      for (const auto& a : field == 0 ? (*text)->from : (*text)->to) {
        auto link = c.prepare(
            "INSERT OR IGNORE INTO temp.links_ref (name, email, field, entry) VALUES (quote(:name), :email, :field, "
            ":entry)");
        if (!link) throw std::runtime_error(link.error().text);
        link->bind(":name", a.name).bind(":email", a.email).bind(":field", field).bind(":entry", rowid);
        ASSERT_TRUE(link->run());
      }
    }
  }
  const char* vocab =
      "SELECT term || ' ' || doc || ' ' || col || ' ' || offset FROM temp.{} ORDER BY term, doc, col, offset";
  EXPECT_EQ(strings(c, fmt::format(fmt::runtime(vocab), "vocab_live")),
            strings(c, fmt::format(fmt::runtime(vocab), "vocab_ref")));
  // Every word long enough to stand for a prefix is listed, whichever
  // field holds it: the subject, the body, or a sender's or recipient's
  // name or address (the stored addresses' words among them). The words
  // are the copy's, cut from the texts, not the index's own.
  EXPECT_EQ(strings(c, fmt::format("SELECT DISTINCT term FROM temp.vocab_ref WHERE length(term) >= {} AND term NOT IN "
                                   "(SELECT word FROM fts_words) ORDER BY 1",
                                   fts_word_prefix_min)),
            std::vector<std::string>{});
  exec(c,
       "INSERT INTO temp.address_words_ref (rowid, name, email) SELECT id, coalesce(name, ''), email FROM addresses");
  EXPECT_EQ(strings(c, fmt::format("SELECT DISTINCT term FROM temp.address_words_vocab WHERE length(term) >= {} AND "
                                   "term NOT IN (SELECT word FROM fts_words) ORDER BY 1",
                                   fts_word_prefix_min)),
            std::vector<std::string>{});
  // Each address the e-mails carry is held once, with exactly its links,
  // folded or new; no link is in both tables.
  EXPECT_EQ(strings(c,
                    "SELECT quote(name) || ' ' || email || ' ' || field || ' ' || entry FROM "
                    "(SELECT * FROM email_addresses UNION ALL SELECT * FROM email_addresses_new) l "
                    "JOIN addresses a ON a.id = l.address_id ORDER BY 1"),
            strings(c, "SELECT name || ' ' || email || ' ' || field || ' ' || entry FROM temp.links_ref ORDER BY 1"));
  EXPECT_EQ(
      count(c, "SELECT count(*) FROM email_addresses_new n JOIN email_addresses l USING (address_id, field, entry)"),
      0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM addresses"),
            count(c, "SELECT count(*) FROM (SELECT DISTINCT name, email FROM temp.links_ref)"));
  EXPECT_EQ(
      count(c, "SELECT count(*) FROM (SELECT email, name FROM addresses GROUP BY email, name HAVING count(*) > 1)"), 0);
  // The pieces are of the folded text, as a filter's value is folded.
  exec(c,
       "INSERT INTO temp.addresses_ref (rowid, name, email) "
       "SELECT id, vantle_fold(coalesce(name, '')), vantle_fold(email) FROM addresses");
  // The pieces' table keeps no positions: each piece once per address.
  const char* pieces = "SELECT term || ' ' || doc FROM temp.{} ORDER BY term, doc";
  EXPECT_EQ(strings(c, fmt::format(fmt::runtime(pieces), "addresses_vocab_live")),
            strings(c, fmt::format(fmt::runtime(pieces), "addresses_vocab_ref")));
}

}  // namespace vantle::store::test::writes
