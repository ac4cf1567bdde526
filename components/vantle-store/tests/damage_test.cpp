// A damaged file: a real vantle.db whose pages are overwritten, the store
// that meets them, the marker, setting the file aside and what the salvage
// keeps of the user's own data.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <vantle/store/store.hpp>

#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

namespace fs = std::filesystem;
using test::ok;
using test::raw_connection;
using test::run_await;
using test::TempDir;
using test::writes::email;

constexpr const char* kAccount = "acc-1";

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page numbers SQLite's own page statistics give for `table`'s pages
// of `type` ("leaf", "internal"), in page order.
std::vector<std::int64_t> pages_of(const fs::path& db, const std::string& table, const std::string& type) {
  auto c = raw_connection(db);
  auto st = c.prepare_uncached("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = ?2 ORDER BY pageno");
  EXPECT_TRUE(st);
  st->bind(1, table).bind(2, type);
  std::vector<std::int64_t> out;
  auto rows = st->all<std::int64_t>();
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& [p] : *rows) out.push_back(p);
  return out;
}

// Overwrites whole pages of the closed file with a pattern no b-tree page has.
void damage_pages(const fs::path& db, const std::vector<std::int64_t>& pages) {
  auto c = raw_connection(db);
  auto size = c.prepare_uncached("PRAGMA page_size");
  const std::int64_t page_size = *size->next_value<std::int64_t>().value();
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(static_cast<std::size_t>(page_size), '\xA5');
  for (std::int64_t p : pages) {
    f.seekp((p - 1) * page_size);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

// A store with mail and with everything of the user's own: the sign-in's
// settings, the mark of a sign-out not yet finished, a queued change, drafts and an outbox entry. Closed when it returns, its log folded
// into the file.
void fill(const fs::path& db, int drafts) {
  auto store = ok(Store::open(db));
  run_await([](Store s, int drafts) -> boost::asio::awaitable<void> {
    // Temporaries inside a co_await trip this compiler: everything is named first.
    Account account{kAccount, "Ada <ada@example.com>", true, false};
    ok(co_await s.upsert_account(std::move(account)));
    ok(co_await s.set_meta("account.host", "https://mail.example"));
    ok(co_await s.set_meta("account.email", "ada@example.com"));
    ok(co_await s.set_meta("account.sign_out_pending", "1"));
    const std::string passed = account_meta_key(AccountMeta::pass_completed_at, kAccount);
    ok(co_await s.set_meta(passed, "1700000000"));
    std::vector<EmailRow> rows;
    for (int i = 0; i < 400; ++i) rows.push_back(email(fmt::format("e{:04}", i), fmt::format("t{}", i / 2), 1000 + i));
    ok(co_await s.upsert_emails(kAccount, std::move(rows)));
    std::vector<std::string> ids{"e0001"}, add{"$flagged"};
    ok(co_await s.set_keywords(kAccount, std::move(ids), std::move(add), {}));
    for (int i = 0; i < drafts; ++i) {
      DraftRow d;
      d.local_id = fmt::format("draft-{:04}", i);
      d.account_id = kAccount;
      // Long enough that the drafts span many pages.
      d.payload = fmt::format(R"({{"subject":"draft {}","textBody":"{}"}})", i, std::string(600, 'x'));
      ok(co_await s.save_draft(std::move(d)));
    }
    ok(co_await s.enqueue_outbox(kAccount, "draft-0000", "key-1", 2000));
  }(store, drafts));
  ok(run_await(store.write([](Connection& c) -> std::expected<void, StoreError> {
    if (auto r = c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(StoreError(r.error()));
    return {};
  })));
}

TEST(StoreDamage, FaultsNameWhatIsWrongWithTheFile) {
  struct Case {
    int code;
    StoreFault fault;
  };
  const Case cases[] = {
      {SQLITE_FULL, StoreFault::disk_full},
      {SQLITE_CORRUPT, StoreFault::damaged},
      {SQLITE_CORRUPT_INDEX, StoreFault::damaged},
      {SQLITE_NOTADB, StoreFault::damaged},
      {SQLITE_CORRUPT_VTAB, StoreFault::index_damaged},
      {SQLITE_READONLY, StoreFault::read_only},
      {SQLITE_READONLY_DBMOVED, StoreFault::read_only},
      {SQLITE_IOERR_WRITE, StoreFault::io_error},
      {SQLITE_CONSTRAINT, StoreFault::none},
      {SQLITE_BUSY, StoreFault::none},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(StoreError(SqliteError{c.code, "x"})), c.fault) << c.code;
  EXPECT_EQ(fault_of(StoreError::closed()), StoreFault::none);
  EXPECT_EQ(fault_of(StoreError::unknown_outbox_state("paused")), StoreFault::none);
  EXPECT_EQ(fault_of(StoreError(MigrationError{"step 3", SqliteError{SQLITE_FULL, "database or disk is full"}})),
            StoreFault::disk_full);
}

// The reads of the mail meet the damaged pages: the store says it is
// damaged from then on and leaves the marker; a store that reads fine
// says nothing and leaves none.
TEST(StoreDamage, AReadThatMeetsDamagedPagesMarksTheStoreAndLeavesTheMarker) {
  TempDir dir;
  fill(dir.db(), 3);
  {
    auto healthy = ok(Store::open(dir.db()));
    EXPECT_TRUE(run_await(healthy.query_threads(kAccount, "inbox", std::nullopt, 50)));
    EXPECT_EQ(healthy.damage(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));

  auto pages = pages_of(dir.db(), "emails", "leaf");
  ASSERT_GT(pages.size(), 4u);
  damage_pages(dir.db(), {pages[pages.size() / 2]});
  auto store = ok(Store::open(dir.db()));
  EXPECT_EQ(store.damage(), std::nullopt);
  auto read = run_await(store.list_messages(kAccount, "inbox", std::nullopt, 500, false));
  ASSERT_FALSE(read);
  EXPECT_EQ(fault_of(read.error()), StoreFault::damaged) << read.error().message();
  ASSERT_TRUE(store.damage());
  EXPECT_EQ(*store.damage(), read.error().message());
  EXPECT_TRUE(fs::exists(Store::damage_marker(dir.db())));
  EXPECT_EQ(fs::status(Store::damage_marker(dir.db())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The handle's copies share it; the drafts still read.
  Store copy = store;
  EXPECT_EQ(copy.damage(), store.damage());
  EXPECT_TRUE(run_await(store.get_draft("draft-0001")));
}

TEST(StoreDamage, WithoutTheMarkerOrTheFileNothingIsSetAside) {
  TempDir dir;
  fill(dir.db(), 1);
  const std::string before = bytes_of(dir.db());
  auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, std::nullopt);
  EXPECT_EQ(bytes_of(dir.db()), before);
  // The user moved the file away themselves: the marker goes with nothing renamed.
  fs::rename(dir.db(), dir.path() / "moved.db");
  std::ofstream(Store::damage_marker(dir.db())) << "x";
  aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, std::nullopt);
  EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));
  EXPECT_EQ(bytes_of(dir.path() / "moved.db"), before);
}

// The next start: the file goes aside by its new name, untouched, and the
// new file gets the user's own rows back; the mail, its states and the
// time of the last pass do not come back, so the sync fetches them anew.
TEST(StoreDamage, TheFileSetAsideStaysAsItWasAndTheSalvageKeepsTheUsersOwnData) {
  TempDir dir;
  fill(dir.db(), 3);
  damage_pages(dir.db(), pages_of(dir.db(), "emails", "leaf"));
  {
    auto store = ok(Store::open(dir.db()));
    ASSERT_FALSE(run_await(store.list_messages(kAccount, "inbox", std::nullopt, 500, false)));
  }
  const std::string damaged = bytes_of(dir.db());

  auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(aside);
  ASSERT_TRUE(*aside);
  EXPECT_EQ(**aside, dir.path() / "vantle.db.damaged-20231114-221320");
  EXPECT_FALSE(fs::exists(dir.db()));
  EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));
  EXPECT_EQ(bytes_of(**aside), damaged);

  std::vector<Store::SalvagedTable> report;
  Store::OpenOptions options;
  options.salvage_from = **aside;
  options.on_salvage = [&](const std::vector<Store::SalvagedTable>& r) { report = r; };
  auto store = ok(Store::open(dir.db(), options));
  EXPECT_EQ(report, (std::vector<Store::SalvagedTable>{{"meta", 3, true},
                                                       {"accounts", 1, true},
                                                       {"pending_ops", 1, true},
                                                       {"drafts", 3, true},
                                                       {"outbox", 1, true}}));
  EXPECT_EQ(ok(run_await(store.get_meta("account.host"))), "https://mail.example");
  EXPECT_EQ(ok(run_await(store.get_meta("account.email"))), "ada@example.com");
  EXPECT_EQ(ok(run_await(store.get_meta("account.sign_out_pending"))), "1");
  EXPECT_EQ(ok(run_await(store.get_meta(account_meta_key(AccountMeta::pass_completed_at, kAccount)))), std::nullopt);
  EXPECT_EQ(ok(run_await(store.list_accounts())).size(), 1u);
  auto ops = ok(run_await(store.list_pending_ops(kAccount)));
  ASSERT_EQ(ops.size(), 1u);
  auto draft = ok(run_await(store.get_draft("draft-0002")));
  ASSERT_TRUE(draft);
  EXPECT_NE(draft->payload.find("draft 2"), std::string::npos);
  auto outbox = ok(run_await(store.list_outbox(std::nullopt)));
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].draft_local_id, "draft-0000");
  EXPECT_EQ(ok(run_await(store.query_threads(kAccount, "inbox", std::nullopt, 50))).items.size(), 0u);
  EXPECT_EQ(store.damage(), std::nullopt);
  // A new entry does not take an id the old file gave.
  EXPECT_GT(ok(run_await(store.enqueue_outbox(kAccount, "draft-0001", "key-2", 3000))), outbox[0].id);
  EXPECT_EQ(bytes_of(**aside), damaged);
}

// What a start does with the file, as the core opens it: sets a damaged
// file aside (or finds the one a start before set aside) and salvages from it.
std::expected<Store, StoreError> start(const fs::path& db) {
  auto aside = Store::set_aside_if_damaged(db, 1'700'000'000);
  EXPECT_TRUE(aside) << aside.error().message();
  Store::OpenOptions options;
  if (aside && *aside) options.salvage_from = **aside;
  return Store::open(db, options);
}

// The user's own rows that fill() wrote are all there.
void expect_salvaged(const Store& store) {
  EXPECT_EQ(ok(run_await(store.get_meta("account.host"))), "https://mail.example");
  EXPECT_EQ(ok(run_await(store.list_accounts())).size(), 1u);
  EXPECT_EQ(ok(run_await(store.list_pending_ops(kAccount))).size(), 1u);
  for (const char* id : {"draft-0000", "draft-0001", "draft-0002"})
    EXPECT_TRUE(ok(run_await(store.get_draft(id)))) << id;
  EXPECT_EQ(ok(run_await(store.list_outbox(std::nullopt))).size(), 1u);
}

// Runs `work` in a child process that is killed with SIGKILL: by `work`
// itself, or after `delay` when it is still running then.
void killed(const std::function<void()>& work, std::optional<std::chrono::microseconds> delay = std::nullopt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    ::_exit(0);
  }
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) || (delay && WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
}

// A start killed between setting the file aside and its salvage: the next
// start salvages from the file set aside, and the mark goes once the
// salvage has committed; then nothing more is salvaged.
TEST(StoreDamage, AStartKilledBeforeItsSalvageCommittedIsSalvagedByTheNext) {
  TempDir dir;
  fill(dir.db(), 3);
  std::ofstream(Store::damage_marker(dir.db())) << "found by a test";
  killed([&] {
    auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
    if (!aside || !*aside) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_FALSE(fs::exists(dir.db()));
  ASSERT_TRUE(fs::exists(Store::salvage_marker(dir.db())));
  {
    auto store = ok(start(dir.db()));
    expect_salvaged(store);
    EXPECT_FALSE(fs::exists(Store::salvage_marker(dir.db())));
    // What the user does from here on is not overwritten by a later start.
    ok(run_await(store.delete_draft("draft-0001")));
  }
  auto store = ok(start(dir.db()));
  EXPECT_FALSE(ok(run_await(store.get_draft("draft-0001"))));
}

// Killed anywhere in the set-aside, the open and its salvage (a start takes
// some 130 to 220 ms here), the next start has the user's own data.
TEST(StoreDamage, AStartKilledAnywhereLosesNothingOfTheUsersOwnData) {
  TempDir seed;
  fill(seed.db(), 3);
  for (int kill_after_ms : {5, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 250}) {
    SCOPED_TRACE(kill_after_ms);
    TempDir dir;
    fs::copy_file(seed.db(), dir.db());
    std::ofstream(Store::damage_marker(dir.db())) << "found by a test";
    killed([&] { (void)start(dir.db()); }, std::chrono::milliseconds(kill_after_ms));
    auto store = ok(start(dir.db()));
    expect_salvaged(store);
    EXPECT_FALSE(fs::exists(Store::salvage_marker(dir.db())));
    EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));
  }
}

// Damage amid the drafts costs only the drafts on the damaged page: the
// ones before it and after it are read.
TEST(StoreDamage, DamageAmidATableCostsOnlyTheRowsOnItsPages) {
  TempDir dir;
  fill(dir.db(), 60);
  auto leaves = pages_of(dir.db(), "drafts", "leaf");
  ASSERT_GT(leaves.size(), 6u);
  damage_pages(dir.db(), {leaves[leaves.size() / 2]});
  const std::int64_t total = 60;
  std::ofstream(Store::damage_marker(dir.db())) << "found by a test";
  auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
  ASSERT_TRUE(aside && *aside);
  std::vector<Store::SalvagedTable> report;
  Store::OpenOptions options;
  options.salvage_from = **aside;
  options.on_salvage = [&](const std::vector<Store::SalvagedTable>& r) { report = r; };
  auto store = ok(Store::open(dir.db(), options));
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[3].table, "drafts");
  EXPECT_FALSE(report[3].complete);
  EXPECT_GT(report[3].rows, static_cast<std::size_t>(total / 2));
  EXPECT_LT(report[3].rows, static_cast<std::size_t>(total));
  EXPECT_TRUE(ok(run_await(store.get_draft("draft-0000"))));
  EXPECT_TRUE(ok(run_await(store.get_draft("draft-0059"))));
  EXPECT_TRUE(report[4].complete);
}

// A file that is not a database at all gives nothing to salvage, and the
// new store opens empty.
TEST(StoreDamage, AForeignFileSetAsideGivesNothingAndTheNewStoreOpens) {
  TempDir dir;
  std::ofstream(dir.db(), std::ios::binary) << std::string(8192, 'z');
  std::ofstream(Store::damage_marker(dir.db())) << "x";
  auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
  ASSERT_TRUE(aside && *aside);
  std::vector<Store::SalvagedTable> report;
  Store::OpenOptions options;
  options.salvage_from = **aside;
  options.on_salvage = [&](const std::vector<Store::SalvagedTable>& r) { report = r; };
  auto store = ok(Store::open(dir.db(), options));
  ASSERT_EQ(report.size(), 5u);
  for (const auto& t : report) EXPECT_EQ(t.rows, 0u) << t.table;
  EXPECT_EQ(bytes_of(**aside), std::string(8192, 'z'));
  EXPECT_TRUE(ok(run_await(store.list_accounts())).empty());
}

}  // namespace
}  // namespace vantle::store

namespace vantle::store {
namespace {

// Overwrites the records of the search index's own table (its leaves, or
// with `structure` the record that says where they are), as FTS5 keeps
// them, and leaves every page of the file sound.
void damage_index(const fs::path& db, bool structure) {
  auto c = raw_connection(db);
  test::exec(c, structure ? "UPDATE emails_fts_data SET block = x'00ff00ff00ff' WHERE id = 10"
                          : "UPDATE emails_fts_data SET block = x'00ff00ff00ff' WHERE id > 10");
}

std::expected<Page<ThreadSummary>, StoreError> search_word(const Store& store, std::string word) {
  ParsedQuery q;
  q.terms = {{SearchTermKind::Word, std::move(word)}};
  return run_await(store.search(std::move(q), std::string(kAccount), std::nullopt, 500));
}

// A search that meets a damaged index marks the index, not the file: the
// file is not set aside, and the next open builds the index anew from the
// stored mail, with its progress, before anything reads it; the mail and
// the user's own rows stay as they were.
TEST(StoreIndexDamage, ADamagedIndexIsBuiltAnewAtTheNextOpenAndTheFileStays) {
  TempDir dir;
  fill(dir.db(), 3);
  damage_index(dir.db(), false);
  {
    auto store = ok(Store::open(dir.db()));
    auto found = search_word(store, "subject");
    ASSERT_FALSE(found);
    EXPECT_EQ(fault_of(found.error()), StoreFault::index_damaged) << found.error().message();
    EXPECT_EQ(store.damage(), std::nullopt);
    EXPECT_EQ(store.index_damage(), found.error().message());
    EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));
    EXPECT_TRUE(fs::exists(Store::index_damage_marker(dir.db())));
    EXPECT_EQ(fs::status(Store::index_damage_marker(dir.db())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Everything else reads.
    auto listed = run_await(store.query_threads(kAccount, "inbox", std::nullopt, 500));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->items.size(), 200u);
  }
  EXPECT_TRUE(Store::upgrade_due(dir.db()));
  auto aside = Store::set_aside_if_damaged(dir.db(), 1'700'000'000);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, std::nullopt);

  std::vector<int> heard;
  Store::OpenOptions options;
  options.on_upgrade = [&](int percent) { heard.push_back(percent); };
  {
    auto store = ok(Store::open(dir.db(), options));
    EXPECT_EQ(store.index_damage(), std::nullopt);
    auto found = search_word(store, "subject");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->items.size(), 200u);
    EXPECT_TRUE(run_await(store.get_draft("draft-0002")));
  }
  EXPECT_EQ(heard, (std::vector<int>{0, 100}));
  EXPECT_FALSE(fs::exists(Store::index_damage_marker(dir.db())));
  EXPECT_FALSE(Store::upgrade_due(dir.db()));
  auto c = raw_connection(dir.db());
  test::writes::expect_index_matches_texts(c);
}

// Damage that the open's own build meets (a build under way writes into
// an index whose records are damaged) has the open empty the index and
// build it whole, rather than fail the start.
TEST(StoreIndexDamage, DamageTheOpenMeetsIsBuiltAnewThereAndThen) {
  TempDir dir;
  fill(dir.db(), 1);
  damage_index(dir.db(), true);
  {
    auto c = raw_connection(dir.db());
    // A build under way: one e-mail still to be indexed.
    test::exec(c,
               "DELETE FROM fts_map WHERE email_id = 'e0007'; "
               "INSERT INTO meta (key, value) VALUES ('store.index_rebuild', '1')");
    ASSERT_EQ(fault_of(writer::rebuild_index(c, {}).error()), StoreFault::index_damaged);
  }
  std::vector<int> heard;
  Store::OpenOptions options;
  options.on_upgrade = [&](int percent) { heard.push_back(percent); };
  {
    auto store = ok(Store::open(dir.db(), options));
    auto found = search_word(store, "e0007");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->items.size(), 1u);
  }
  EXPECT_EQ(heard.back(), 100);
  EXPECT_FALSE(fs::exists(Store::damage_marker(dir.db())));
  EXPECT_FALSE(fs::exists(Store::index_damage_marker(dir.db())));
  auto c = raw_connection(dir.db());
  test::writes::expect_index_matches_texts(c);
}

}  // namespace
}  // namespace vantle::store
