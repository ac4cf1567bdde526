// The plans of the statements the store runs on its hot paths (sync writes,
// local changes, the page and thread reads, the sync side's id lookups):
// every statement is caught as the store runs it, and its plan may not scan
// a table that grows with the mail stored, however the planner's statistics
// read. A plan that depends on statistics can turn into a scan of the whole
// account the day an ANALYZE (or its absence) says otherwise.
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include <vantle/store/stored_ids.hpp>

#include "fts.hpp"
#include "ops_test_support.hpp"
#include "reader.hpp"

namespace vantle::store {
namespace {

using namespace test::local;
using test::exec;

// Every statement text run on a connection opened while the capture is on.
class StatementCapture {
 public:
  StatementCapture() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
  }
  ~StatementCapture() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    instance_ = nullptr;
  }
  StatementCapture(const StatementCapture&) = delete;
  StatementCapture& operator=(const StatementCapture&) = delete;

  void clear() {
    std::lock_guard lock(mutex_);
    statements_.clear();
  }
  std::set<std::string> taken() {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  static int on_open(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* stmt, void*) {
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)); sql && instance_) {
      std::lock_guard lock(instance_->mutex_);
      instance_->statements_.insert(sql);
    }
    return 0;
  }

  static inline StatementCapture* instance_ = nullptr;
  std::mutex mutex_;
  std::set<std::string> statements_;
};

// Tables whose size follows the mail, contacts and events stored.
const std::set<std::string> kGrowingTables = {"emails",
                                              "email_bodies",
                                              "email_mailboxes",
                                              "attachments",
                                              "threads",
                                              "mailbox_threads",
                                              "fts_map",
                                              "contacts",
                                              "contact_emails",
                                              "calendar_events",
                                              "calendar_occurrences",
                                              "addresses",
                                              "email_addresses",
                                              "email_addresses_new",
                                              "fts_words",
                                              "fts_flagged",
                                              "fts_unread"};

// Whether `name`, as a plan line names what it reads, is a growing table:
// the plan names a table by its alias where the statement gives one.
bool reads_growing_table(const std::string& sql, const std::string& name) {
  if (kGrowingTables.contains(name)) return true;
  static const std::regex named("(?:FROM|JOIN)\\s+(\\w+)\\s+(?:AS\\s+)?(\\w+)", std::regex::icase);
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), named); it != std::sregex_iterator(); ++it)
    if ((*it)[2].str() == name && kGrowingTables.contains((*it)[1].str())) return true;
  return false;
}

class StoreQueryPlans : public LocalStoreFixture {
 protected:
  void SetUp() override {
    capture.emplace();
    // New address links folded every few links, so the hot paths fold too.
    options.address_links_fold = 8;
    LocalStoreFixture::SetUp();
    // What opening ran (the schema and its migrations) is not a hot path.
    capture->clear();
  }
  void TearDown() override {
    LocalStoreFixture::TearDown();
    capture.reset();
  }

  // What the store's hot paths run, on a small account.
  void run_hot_paths() {
    std::vector<EmailRow> emails;
    for (int i = 0; i < 40; ++i) {
      auto e = email("e" + std::to_string(i), "t" + std::to_string(i % 7), 1000 + i,
                     {i % 3 ? "inbox" : "A", i % 5 ? "B" : "junk"});
      if (i % 4 == 0) e.keywords["$seen"] = true;
      e.attachments = {test::writes::attachment("1")};
      emails.push_back(std::move(e));
    }
    seed({mailbox("inbox", jmap::MailboxRole::Inbox), mailbox("A"), mailbox("B"),
          mailbox("junk", jmap::MailboxRole::Junk)},
         emails);
    sync(store->store_body(account, "e1", BodyRow{"quarterly report", std::nullopt, false, {}}));

    // A sync batch that changes, adds and deletes e-mails and threads.
    SyncBatch batch;
    batch.emails = {with_keywords(emails[2], {{"$flagged", true}}), email("n1", "t1", 5000, {"A"})};
    // Marks of stored e-mails: one new keyword, one a mailbox more, one
    // unchanged, one left in one mailbox fewer.
    batch.email_marks = {{.id = "e13", .keywords = {{"$flagged", true}}, .mailbox_ids = {"inbox", "B"}},
                         {.id = "e14", .keywords = {}, .mailbox_ids = {"inbox", "B", "A"}},
                         {.id = "e15", .keywords = {}, .mailbox_ids = {"A", "junk"}},
                         {.id = "e16", .keywords = {{"$seen", true}}, .mailbox_ids = {"B"}}};
    batch.email_deletes = {"e3"};
    batch.threads = {{"t2", {"e2", "e9"}}};
    batch.thread_deletes = {"t4"};
    batch.recompute_threads = {"t5"};
    batch.sync_states = {{ObjectType::Email, "s2", std::nullopt}};
    sync(store->apply_batch(account, std::move(batch)));
    sync(store->upsert_emails(account, {emails[5]}));
    sync(store->delete_emails(account, {"e6"}));

    // Local changes and their push.
    const auto flag = sync(store->set_keywords(account, {"e7", "e8"}, {"$seen"}, {}));
    sync(store->move_emails(account, {"e9"}, "inbox", "A"));
    sync(store->set_spam(account, {"e10"}, "inbox", "junk", true));
    sync(store->destroy_emails(account, {"e11", "e11"}));
    sync(store->mark_ops_inflight({flag}));
    sync(store->list_pending_ops(account));
    std::vector<EmailRow> rows = {emails[7]};
    sync(store->overlay_pending_ops(account, rows));
    sync(store->settle_refused_push(account, {flag}, rows, {"e12"}));
    sync(store->requeue_inflight(account));

    // The reads of the interface.
    sync(store->list_mailboxes(account));
    auto page = sync(store->query_threads(account, "inbox", std::nullopt, 5));
    if (page.next_cursor) sync(store->query_threads(account, "inbox", *page.next_cursor, 5));
    auto messages = sync(store->list_messages(account, "inbox", std::nullopt, 5, false));
    if (messages.next_cursor) sync(store->list_messages(account, "inbox", *messages.next_cursor, 5, true));
    sync(store->get_thread(account, "t1"));
    sync(store->get_message(account, "e1"));
    sync(store->get_body(account, "e1"));

    // Searches of each plan: by the index's few matches, by the threads
    // for a common word, and by filters alone.
    for (auto [word, kind] : {std::pair{"subject", SearchTermKind::Word}, {"quarterly", SearchTermKind::Phrase}}) {
      ParsedQuery q;
      q.terms = {SearchTerm{kind, word}};
      sync(store->search(q, std::string(account), std::nullopt, 5));
      q.unread = true;
      q.in = "inbox";
      sync(store->search(q, std::nullopt, std::nullopt, 5));
    }
    // The newest-first plan's walk, which the store takes once a text's
    // matches name more threads than this account holds; one e-mail from a
    // sender of its own.
    auto other = email("x1", "t1", 6000, {"inbox"});
    other.from = {jmap::EmailAddress{"Ann Lee", "ann@example.com"}};
    sync(store->upsert_emails(account, {other}));
    for (const auto& tuning : {reader::SearchTuning{1, 1000, 1000}, reader::SearchTuning{1, 0, 1}}) {
      ParsedQuery q;
      q.terms = {SearchTerm{SearchTermKind::Word, "subj"}};
      q.unread = true;
      sync(store->read([&](Connection& c) {
        return reader::search(c, q, std::string(account), std::nullopt, 2, reader::SearchPlan::newest_first, tuning);
      }));
      q.terms = {SearchTerm{SearchTermKind::Phrase, "subject"}};
      sync(store->read([&](Connection& c) {
        return reader::search(c, q, std::nullopt, std::nullopt, 2, reader::SearchPlan::newest_first, tuning);
      }));
      // A sender looked up in the address index.
      ParsedQuery sender;
      sender.from = {"hopper"};
      sender.in = "inbox";
      sync(store->read([&](Connection& c) {
        return reader::search(c, sender, std::string(account), std::nullopt, 2, reader::SearchPlan::newest_first,
                              tuning);
      }));
      // ... with a text that more e-mails hold, which each one found must hold too.
      sender.from = {"ann lee"};
      sender.terms = {SearchTerm{SearchTermKind::Word, "o"}};
      sync(store->read([&](Connection& c) {
        return reader::search(c, sender, std::string(account), std::nullopt, 2, reader::SearchPlan::newest_first,
                              tuning);
      }));
    }
    // A word, a sender, and both, each with a flag: the flag's list keeps
    // the entries read (every e-mail is from Grace Hopper, and its subject
    // holds "subject", so the word and the sender are read side by side).
    for (const bool flagged : {true, false}) {
      for (const auto& [word, from] :
           {std::pair<const char*, const char*>{"subject", nullptr}, {nullptr, "grace"}, {"subject", "grace"}}) {
        ParsedQuery q;
        if (word) q.terms = {SearchTerm{SearchTermKind::Word, word}};
        if (from) q.from = {from};
        (flagged ? q.flagged : q.unread) = true;
        sync(store->read([&](Connection& c) {
          return reader::search(c, q, std::string(account), std::nullopt, 2, reader::SearchPlan::newest_first,
                                reader::SearchTuning{1, 0, 1});
        }));
      }
    }
    // Each plan the store takes, a first page and the page after it: the
    // newest-first plan's matches and walk from a cursor's time, the checked
    // walk of a prefix too short to read as words, the threads walked for a
    // text's matches (where that walk gave up), a folder's and the
    // account's threads for filters alone.
    {
      ParsedQuery word;
      word.terms = {SearchTerm{SearchTermKind::Word, "subject"}};
      ParsedQuery short_prefix;
      short_prefix.terms = {SearchTerm{SearchTermKind::Word, "s"}};
      ParsedQuery in_folder;
      in_folder.in = "inbox";
      ParsedQuery unread;
      unread.unread = true;
      for (const auto& [q, plan] : {std::pair{word, reader::SearchPlan::newest_first},
                                    {short_prefix, reader::SearchPlan::automatic},
                                    {word, reader::SearchPlan::by_threads},
                                    {in_folder, reader::SearchPlan::automatic},
                                    {unread, reader::SearchPlan::automatic}}) {
        std::optional<std::string> cursor;
        for (int page = 0; page < 2; ++page) {
          auto found = sync(store->read([&](Connection& c) {
            return reader::search(c, q, std::string(account), cursor, 2, plan, reader::SearchTuning{1, 2, 2});
          }));
          if (!found.next_cursor) break;
          cursor = found.next_cursor;
        }
        EXPECT_TRUE(cursor) << "a search of one page only";
      }
    }
    // A folder's threads alone.
    ParsedQuery folder;
    folder.in = "inbox";
    folder.unread = true;
    sync(store->search(folder, std::string(account), std::nullopt, 5));
    ParsedQuery filters;
    filters.from = {"grace"};
    filters.flagged = true;
    sync(store->search(filters, std::string(account), std::nullopt, 5));

    // The sync side's lookups.
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) ids.push_back("e" + std::to_string(i));
    sync(stored_mailboxes_of_emails(*store, account, ids));
    sync(stored_email_marks(*store, account, ids));
    sync(stored_emails_among(*store, account, ids));
    // The threads of e-mails and the e-mails of threads, as the repairs and
    // the local changes read them.
    sync(email_thread_links(*store, account, ids));
    std::vector<std::string> threads;
    for (int i = 0; i < 9; ++i) threads.push_back("t" + std::to_string(i));
    sync(thread_email_links(*store, account, threads));
    sync(stored_thread_email_ids(*store, account, threads));
    // The full fetches' walk of the stored mail: first and later pages.
    for (std::optional<std::string> after : {std::optional<std::string>(), std::optional<std::string>("e2")}) {
      sync(stored_email_ids_page(*store, account, after, 10));
      sync(stored_thread_ids_page(*store, account, after, 10));
    }
    // A mailbox the server deleted, with its links and thread entries.
    SyncBatch gone;
    gone.mailbox_deletes = {"no-such-mailbox"};
    sync(store->apply_batch(std::string(account), std::move(gone)));
  }

  // The plan's lines for `sql`, with its parameters unbound.
  std::vector<std::string> plan(const std::string& sql) { return plan_on(*db, sql); }
  static std::vector<std::string> plan_on(Connection& c, const std::string& sql) {
    auto st = c.prepare_uncached("EXPLAIN QUERY PLAN " + sql);
    if (!st) throw std::runtime_error(st.error().text + " in: " + sql);
    auto rows = st->all<std::int64_t, std::int64_t, std::int64_t, std::string>();
    if (!rows) throw std::runtime_error(rows.error().text + " in: " + sql);
    std::vector<std::string> out;
    for (auto& row : *rows) out.push_back(std::get<3>(row));
    return out;
  }

  // The plans of `statements` on each connection of the store that plans
  // them: the writer and the two readers.
  using Plans = std::map<std::string, std::vector<std::string>>;
  std::map<std::string, Plans> store_plans(const std::set<std::string>& statements) {
    const auto plans_on = [&](Connection& c) -> std::expected<Plans, StoreError> {
      Plans out;
      for (const std::string& sql : statements) out[sql] = plan_on(c, sql);
      return out;
    };
    std::map<std::string, Plans> out;
    out["the writer"] = sync(store->write(plans_on));
    // The first read holds its reader until the second has run, so the two
    // are planned by the two readers.
    std::latch second_done(1);
    auto first = store->read([&](Connection& c) {
      auto plans = plans_on(c);
      second_done.wait();
      return plans;
    });
    out["a reader"] = sync(store->read([&](Connection& c) {
      auto plans = plans_on(c);
      second_done.count_down();
      return plans;
    }));
    out["the other reader"] = sync(std::move(first));
    return out;
  }

  // Each captured statement whose plan reads a whole growing table, or all
  // of an account's rows of one: a scan, or a search by the account alone.
  // A read by the account alone is sound only for a page that walks an
  // index in its own order and stops at its limit.
  // So is a range of row ids that the statement bounds on both sides read
  // by one bound only: from there to the table's end.
  void expect_no_scans(const std::set<std::string>& statements, const std::string& stats) {
    static const std::regex scan("^SCAN (\\w+)");
    static const std::regex search("^SEARCH (\\w+) ");
    static const std::regex bounded_range(">= :lo AND .* < :hi");
    static const std::regex by_account("^SEARCH (\\w+) .*\\(account_id=\\?\\)$");
    static const std::regex control("^\\s*(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|PRAGMA)", std::regex::icase);
    static const std::regex limit("\\bLIMIT\\b", std::regex::icase);
    static const std::regex where("\\bWHERE\\b", std::regex::icase);
    for (const std::string& sql : statements) {
      if (std::regex_search(sql, control)) continue;
      const auto lines = plan(sql);
      const bool sorts = std::ranges::any_of(lines,
                                             [](const std::string& l) { return l.find("TEMP B-TREE") != l.npos; });
      const bool page = std::regex_search(sql, limit) && !sorts;
      for (const std::string& line : lines) {
        std::smatch m;
        if (line.find("VIRTUAL TABLE") != std::string::npos) continue;
        // The new links are at most the few the fold leaves apart: counting
        // and folding them reads them all, and nothing else may.
        const bool bounded = std::regex_search(line, m, scan) && m[1].str() == "email_addresses_new" &&
                             !std::regex_search(sql, where);
        const bool whole = !bounded && std::regex_search(line, m, scan) && reads_growing_table(sql, m[1].str());
        const bool account = !page && std::regex_search(line, m, by_account) && reads_growing_table(sql, m[1].str());
        const bool one_bound = std::regex_search(sql, bounded_range) && std::regex_search(line, m, search) &&
                               reads_growing_table(sql, m[1].str()) &&
                               (line.find(">?") == line.npos) != (line.find("<?") == line.npos);
        if (whole || account || one_bound) ADD_FAILURE() << "with " << stats << ": " << line << "\n  in: " << sql;
      }
    }
  }

  // The flag lists' statistics as ANALYZE leaves them for lists of `rows`
  // entries each.
  void set_list_statistics(const std::string& rows) {
    exec(*db, "DELETE FROM sqlite_stat1 WHERE tbl IN ('fts_flagged', 'fts_unread')");
    exec(*db,
         "INSERT INTO sqlite_stat1 VALUES ('fts_flagged', NULL, '" + rows + "'), ('fts_unread', NULL, '" + rows + "')");
    exec(*db, "ANALYZE sqlite_schema");
  }
  // What ANALYZE leaves for a store whose flag lists held one, two or five
  // entries (a few flagged or unread e-mails, or a small account), and for
  // one whose lists are large. A rowid table of one or two rows is read by
  // a scan, one of a few from a range's start to its end, in a planner's
  // eyes the cheaper.
  static constexpr const char* list_sizes[] = {"1", "2", "5", "1000000"};

  // The statements run that take a list of ids: a JSON array read by
  // json_each, the writer's chunk of keys, or a list of parameters.
  std::vector<std::string> id_list_statements() {
    static const std::regex list("json_each\\((\\?|:ids)\\)|WITH keys\\(key\\) AS \\(VALUES|IN \\(\\?");
    std::vector<std::string> out;
    for (const std::string& sql : capture->taken())
      if (std::regex_search(sql, list)) out.push_back(sql);
    return out;
  }

  // Each statement whose plan does not start from its id list: a table that
  // grows with the mail read before the list (the list then looked through
  // for each of its rows), or read by the account alone. The walks of a
  // search page, which take threads newest first up to their limit and
  // test each against a set built once from the list, are the one
  // exception, and only where the list is that set.
  void expect_driven_by_ids(const std::vector<std::string>& statements, const std::string& stats) {
    static const std::regex table("^(SCAN|SEARCH) (\\w+)");
    static const std::regex by_account("\\(account_id=\\?\\)$");
    static const std::regex page_walk("ORDER BY t\\.newest_at DESC, t\\.id ASC LIMIT \\?$");
    static const std::regex list_joined("FROM json_each\\((\\?|:ids)\\) \\w|FROM keys CROSS JOIN");
    for (const std::string& sql : statements) {
      const bool walk = std::regex_search(sql, page_walk) && !std::regex_search(sql, list_joined);
      const auto lines = plan(sql);
      std::string shown;
      for (const auto& l : lines) shown += "\n    " + l;
      bool list_read = false;
      for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, table)) continue;
        const std::string name = m[2].str();
        if (!reads_growing_table(sql, name)) {
          // json_each, the chunk's keys, a list subquery's set.
          list_read = true;
          continue;
        }
        const bool keyed = line.find("=?") != std::string::npos && !std::regex_search(line, by_account);
        if (walk && line.starts_with("SEARCH t ") && std::regex_search(line, by_account)) continue;
        if (m[1].str() == "SCAN" || !keyed) {
          ADD_FAILURE() << "with " << stats << ": " << line << "\n  in: " << sql << shown;
        } else if (!list_read && line.find("AND") == std::string::npos && !walk) {
          // A first read by a key of one column only: the account's.
          ADD_FAILURE() << "with " << stats << ", before the ids: " << line << "\n  in: " << sql << shown;
        }
      }
    }
  }

  std::optional<StatementCapture> capture;
};

TEST_F(StoreQueryPlans, NoHotStatementScansAGrowingTableWhateverTheStatisticsSay) {
  run_hot_paths();
  const auto statements = capture->taken();
  ASSERT_GT(statements.size(), 40u);
  ASSERT_TRUE(std::ranges::any_of(statements, [](const std::string& sql) {
    return sql.find("SELECT address_id, field, entry FROM email_addresses_new ORDER BY") != std::string::npos;
  })) << "the hot paths fold the new address links";

  expect_no_scans(statements, "no statistics");

  // What ANALYZE finds in this small account.
  exec(*db, "ANALYZE");
  exec(*db, "ANALYZE sqlite_schema");
  expect_no_scans(statements, "the statistics of a small account");

  // The statistics of a large account whose e-mails are in few mailboxes,
  // and of one whose e-mails each sit in many: the two ends that move a
  // planner between the primary key and the mailbox index.
  for (const char* stats : {"1000000 1000000 1 1|1000000 1000000 200000 3", "1000000 10 10 1|1000000 10 1 1"}) {
    const std::string text(stats);
    const auto bar = text.find('|');
    exec(*db, "DELETE FROM sqlite_stat1 WHERE tbl = 'email_mailboxes'");
    exec(*db, "INSERT INTO sqlite_stat1 VALUES ('email_mailboxes', 'sqlite_autoindex_email_mailboxes_1', '" +
                  text.substr(0, bar) + "'), ('email_mailboxes', 'idx_em_mailbox_date', '" + text.substr(bar + 1) +
                  "')");
    exec(*db, "ANALYZE sqlite_schema");
    expect_no_scans(statements, std::string("the statistics ") + stats);
  }
  for (const char* rows : list_sizes) {
    set_list_statistics(rows);
    expect_no_scans(statements, std::string("flag lists of ") + rows + " entries");
  }
}

// A statement over ids a caller names costs what the ids cost, whatever
// the account holds and whatever the statistics say: the repairs hand the
// store tens of thousands of ids at a time, and a plan that walks the
// account once (or once for each id) turns a repair of a few e-mails into
// minutes of a reader's time.
TEST_F(StoreQueryPlans, EveryStatementOverACallersIdsIsDrivenByThem) {
  run_hot_paths();
  const auto statements = id_list_statements();
  for (const char* must :
       {"e.id = j.value", "FROM json_each(:ids) j GROUP BY j.value", "FROM threads t INDEXED BY",
        "FROM keys CROSS JOIN emails e", "CROSS JOIN fts_map fm ON fm.rowid = f.value",
        "WHERE value IN (SELECT entry FROM fts_unread)", "WHERE value IN (SELECT entry FROM fts_flagged)"}) {
    EXPECT_TRUE(std::ranges::any_of(statements, [&](const std::string& sql) { return sql.find(must) != sql.npos; }))
        << "no statement run holds: " << must;
  }
  expect_driven_by_ids(statements, "no statistics");
  exec(*db, "ANALYZE");
  exec(*db, "ANALYZE sqlite_schema");
  expect_driven_by_ids(statements, "the statistics of a small account");
  // A large account's: many e-mails a thread, or one each; few mailboxes.
  for (const char* threads : {"1000000 1000000 3 1 1", "1000000 1000000 1 1 1"}) {
    exec(*db, "DELETE FROM sqlite_stat1 WHERE idx = 'idx_emails_thread_date'");
    exec(*db, std::string("INSERT INTO sqlite_stat1 VALUES ('emails', 'idx_emails_thread_date', '") + threads + "')");
    exec(*db, "UPDATE sqlite_stat1 SET stat = '1000000 1000000 1' WHERE idx = 'sqlite_autoindex_emails_1'");
    exec(*db, "ANALYZE sqlite_schema");
    expect_driven_by_ids(statements, std::string("the thread statistics ") + threads);
  }
  for (const char* rows : list_sizes) {
    set_list_statistics(rows);
    expect_driven_by_ids(statements, std::string("flag lists of ") + rows + " entries");
  }
}

// The flagged and the unread entries' lists keep a search's entries by
// their key, one lookup each, whatever their statistics say: their range
// read beside a word's, planned by statistics a small store left, read a
// list of 30,000 entries whole for each window of a flagged search.
TEST_F(StoreQueryPlans, TheFlagListsAreReadByTheirKeyWhateverTheirStatisticsSay) {
  run_hot_paths();
  static const std::regex list("fts_(flagged|unread)");
  std::vector<std::string> reading;
  for (const std::string& sql : capture->taken())
    if (std::regex_search(sql, list)) reading.push_back(sql);
  // Each list beside a word's matches and beside the links, or the two.
  ASSERT_GE(reading.size(), 4u);
  exec(*db, "ANALYZE");
  for (const char* rows : list_sizes) {
    set_list_statistics(rows);
    for (const std::string& sql : reading) {
      for (const std::string& line : plan(sql)) {
        std::smatch m;
        if (!std::regex_search(line, m, list)) continue;
        EXPECT_EQ(line, "USING ROWID SEARCH ON TABLE " + m[0].str() + " FOR IN-OPERATOR")
            << "with lists of " << rows << " entries, in: " << sql;
      }
    }
  }
}

// A word beside a sender whose one address holds many times its matches:
// from the second range of row ids on, each match is looked up among the
// address's links by their whole key, whatever the statistics say, where
// reading the links would cost what the address holds.
TEST_F(StoreQueryPlans, AFrequentAddressBesideARareWordIsLookedUpByItsKey) {
  std::vector<EmailRow> emails;
  for (int i = 0; i < 4400; ++i) {
    auto e = email("f" + std::to_string(i), "f" + std::to_string(i), 1000 + i);
    if (i % 50 == 0) e.subject = "rare news";
    emails.push_back(std::move(e));
  }
  seed({mailbox("inbox", jmap::MailboxRole::Inbox)}, emails);
  capture->clear();
  ParsedQuery q;
  q.terms = {SearchTerm{SearchTermKind::Word, "rare"}};
  q.from = {"grace"};
  const auto page = sync(store->read([&](Connection& c) {
    return reader::search(c, q, std::string(account), std::nullopt, 100, reader::SearchPlan::newest_first,
                          reader::SearchTuning{1, 0, 1'000'000'000});
  }));
  EXPECT_EQ(page.items.size(), 88u);
  const auto statements = capture->taken();
  const auto probe = std::ranges::find_if(
      statements, [](const std::string& sql) { return sql.find("a.address_id = :address") != sql.npos; });
  ASSERT_NE(probe, statements.end()) << "the address's links were read, not looked up";
  const auto expect_key = [&](const std::string& stats) {
    const auto lines = plan(*probe);
    EXPECT_TRUE(std::ranges::find(lines, "SEARCH a USING PRIMARY KEY (address_id=? AND field=? AND entry=?)") !=
                lines.end())
        << "with " << stats << ", in: " << *probe;
    expect_no_scans(statements, stats);
  };
  expect_key("no statistics");
  exec(*db, "ANALYZE");
  exec(*db, "ANALYZE sqlite_schema");
  expect_key("the statistics of this account");
  // One link, and a million of few addresses.
  for (const char* links : {"1 1 1 1", "1000000 500000 500000 1"}) {
    exec(*db, std::string("UPDATE sqlite_stat1 SET stat = '") + links + "' WHERE tbl = 'email_addresses'");
    exec(*db, "ANALYZE sqlite_schema");
    expect_key(std::string("the link statistics ") + links);
  }
}

// Statistics another program left in the file (an ANALYZE by a tool, or a
// PRAGMA optimize run on a young store) are gone once the store has opened
// it: every statement the tests above check is planned, on the writer and
// on both readers, as in a file without statistics. One row in every table
// and index (what ANALYZE writes while an account holds an e-mail or two),
// with the samples a library built with them writes beside; and what
// ANALYZE finds in this small account.
TEST_F(StoreQueryPlans, AFileIsPlannedAsWithoutStatisticsWhateverStatisticsItCarried) {
  run_hot_paths();
  static const std::regex control("^\\s*(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|PRAGMA)", std::regex::icase);
  std::set<std::string> statements;
  for (const std::string& sql : capture->taken())
    if (!std::regex_search(sql, control)) statements.insert(sql);
  ASSERT_GT(statements.size(), 40u);
  const auto without = store_plans(statements);
  const Plans& expected = without.at("the writer");
  for (const auto& [connection, plans] : without) EXPECT_EQ(plans, expected) << connection;

  const auto one_row = [&] {
    exec(*db, "ANALYZE");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const std::string& row : strings(*db, "SELECT rowid || ' ' || stat FROM sqlite_stat1")) {
      std::istringstream in(row);
      std::string rowid, number, ones;
      in >> rowid;
      while (in >> number) ones += ones.empty() ? "1" : " 1";
      rows.emplace_back(rowid, ones);
    }
    for (const auto& [rowid, ones] : rows)
      exec(*db, "UPDATE sqlite_stat1 SET stat = '" + ones + "' WHERE rowid = " + rowid);
    // This library writes no samples, and no table of SQLite's own can be
    // created: one is renamed into place.
    exec(*db,
         "CREATE TABLE stat4(tbl, idx, neq, nlt, ndlt, sample);"
         "INSERT INTO stat4 VALUES ('emails', 'idx_emails_thread_date', '1 1 1', '0 0 0', '0 0 0', x'00');"
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET name = 'sqlite_stat4', tbl_name = 'sqlite_stat4',"
         " sql = 'CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)' WHERE name = 'stat4';"
         "PRAGMA writable_schema = OFF;");
  };
  const auto small = [&] { exec(*db, "ANALYZE"); };
  for (const auto& [stats, write] :
       {std::pair<const char*, std::function<void()>>{"one row in every table", one_row},
        {"the statistics of a small account", small}}) {
    SCOPED_TRACE(stats);
    store.reset();
    // The store writes none: not in its work, nor at its close.
    ASSERT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sqlite_stat%'"), 0);
    write();
    ASSERT_GT(count("SELECT count(*) FROM sqlite_stat1"), 10);
    store.emplace(ok(Store::open(dir.db(), options)));
    for (const auto& [connection, plans] : store_plans(statements)) {
      for (const auto& [sql, lines] : plans)
        EXPECT_EQ(lines, expected.at(sql)) << "on " << connection << ", in: " << sql;
    }
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sqlite_stat%'"), 0);
  }
}

TEST_F(StoreQueryPlans, TheMailboxesOfStoredEmailsAreLookedUpByTheirKey) {
  run_hot_paths();
  // The lookup of many ids must walk the key of each, never every link of
  // the account, also when the statistics say an account is small.
  exec(*db, "ANALYZE");
  exec(*db, "UPDATE sqlite_stat1 SET stat = '1000000 10 10 1' WHERE idx = 'sqlite_autoindex_email_mailboxes_1'");
  exec(*db, "UPDATE sqlite_stat1 SET stat = '1000000 10 1 1' WHERE idx = 'idx_em_mailbox_date'");
  exec(*db, "ANALYZE sqlite_schema");
  bool found = false;
  for (const std::string& sql : capture->taken()) {
    if (!sql.starts_with("SELECT") || sql.find("FROM email_mailboxes INDEXED BY") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(plan(sql), std::vector<std::string>{"SEARCH email_mailboxes USING COVERING INDEX "
                                                  "sqlite_autoindex_email_mailboxes_1 (account_id=? AND email_id=?)"});
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantle::store
