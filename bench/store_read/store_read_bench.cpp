// The store's reads on a generated account (200,000 threads, 320,000
// e-mails by default): thread pages at the top, deep by cursor, of a sparse
// and a thinly spread folder and around a 5,000-e-mail thread, and the
// inbox's first page through a store opened cold just before (with and
// without the read-ahead, `_ColdOpen`); a deep
// message page; searches for a rare word, a common prefix (its first page
// and a page at half the account's depth), a phrase, a frequent and an absent
// sender (alone and beside the common prefix), a recipient, flags and a
// folder, and what users type (a common word typed out, a mid-frequency
// word, the common word with each flag and with a short and a long sender,
// a phrase of common words), and words that 300, 1,500, 3,000 and 10,000
// of a million e-mails hold (alone, flagged, unread, from a short sender;
// each also as the first call of a session, and after a cold start with
// the file dropped from the operating system's cache: on a connection of
// its own, the same once the store's read-ahead of the open has ended
// (`_ColdStartWarmed`), and through a store opened cold just before, with
// and without the read-ahead, `_ColdOpen`), a run of every
// search class mixed (BM_SearchMixedRun, the file read into the operating
// system's cache first), and the threads of N e-mails a
// repair looks up (BM_EmailThreadLinks). A search counts the distinct pages of
// the file it visits (`pages`, measured once on a fresh connection) and
// the pages it read from the file (`pages_read`: not in the connection's
// cache, each a read of the file), which a loaded machine leaves as they
// are. The database's size per
// 1,000 e-mails is printed first. Each `_Reference` is the bare SQLite work below it: the indexed
// range of the same mailbox's threads from the same position plus the
// summary lookups of the same threads (every e-mail of each), or the raw
// enumeration of the index's matches.
// The search classes without a text are measured against the index's
// column matches (senders, recipients) or a page of thread rows where an
// index or the threads' aggregates hold the condition (folder, flags).
//   bench_store_read [--store_read_db=FILE] [--store_read_threads=N] [--store_read_emails=N]
//                    [--store_read_large]   (625,000 threads, 1,000,000 e-mails)
//                    [--store_read_explain[=CLASS]]   (each search's statements: runs, time, steps, reads)
//   bench_store_read --store_read_upgrade=FILE   (the upgrade of an older store, measured)
//                    [--store_read_links_fold=N]   (the new address links its build gathers before a fold)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <vantle/store/sqlite.hpp>
#include <vantle/store/store.hpp>
#include <vantle/store/stored_ids.hpp>

#include "support/store_wait.hpp"

#include "fts.hpp"
#include "generator.hpp"
#include "migrations.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"
#include "warm.hpp"

namespace {

using namespace vantle;
using store::Connection;

template <class T>
T must(std::expected<T, store::StoreError> r) {
  if (!r) {
    std::fprintf(stderr, "store error: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
template <class T>
T must(std::expected<T, store::SqliteError> r) {
  if (!r) {
    std::fprintf(stderr, "sqlite error: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::string db_path;
// The search's bounds, as the store's own.
store::reader::SearchTuning tuning;

// A reader's settings, as the store's own reader connections have them.
std::expected<void, store::SqliteError> set_up_reader(Connection& c) {
  if (auto r = store::configure_connection(c); !r) return r;
  return store::configure_reader(c);
}

Connection& conn() {
  static Connection c = [] {
    auto opened = must(Connection::open(db_path));
    if (auto r = set_up_reader(opened); !r) {
      std::fprintf(stderr, "sqlite error: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    return opened;
  }();
  return c;
}

constexpr const char* page_columns =
    "SELECT t.id, t.email_ids, mt.newest_at, t.email_count, t.unread_count, t.any_flagged, t.any_attachment "
    "FROM mailbox_threads mt CROSS JOIN threads t WHERE mt.account_id = :a AND mt.mailbox_id = :m ";
constexpr const char* page_join = " AND t.account_id = mt.account_id AND t.id = mt.thread_id ";

// The cursor of the mailbox's thread at `depth` (0 is the newest): the page
// after it starts `depth + 1` threads down.
std::string cursor_at(const char* mailbox, std::int64_t depth) {
  auto st = must(conn().prepare_uncached(
      "SELECT newest_at, thread_id FROM mailbox_threads WHERE account_id = :a AND mailbox_id = :m "
      "ORDER BY newest_at DESC, thread_id LIMIT 1 OFFSET :n"));
  auto row = must(
      st.bind(":a", bench::account_id).bind(":m", mailbox).bind(":n", depth).next<std::int64_t, std::string>());
  if (!row) {
    std::fprintf(stderr, "%s has fewer than %lld threads\n", mailbox, static_cast<long long>(depth + 1));
    std::exit(1);
  }
  return store::encode_cursor(std::get<0>(*row), std::get<1>(*row));
}

// The cursor of the inbox thread just above the huge thread.
std::string cursor_above_huge_thread() {
  auto st = must(conn().prepare_uncached(
      "SELECT mt.newest_at, mt.thread_id FROM mailbox_threads mt, threads h WHERE h.account_id = :a AND h.id = :h "
      "AND mt.account_id = :a AND mt.mailbox_id = 'inbox' AND (mt.newest_at > h.newest_at OR (mt.newest_at = "
      "h.newest_at AND mt.thread_id < h.id)) ORDER BY mt.newest_at ASC, mt.thread_id DESC LIMIT 1"));
  auto row = must(st.bind(":a", bench::account_id).bind(":h", bench::huge_thread_id).next<std::int64_t, std::string>());
  return store::encode_cursor(std::get<0>(*row), std::get<1>(*row));
}

std::string message_cursor_at(std::int64_t depth) {
  auto st = must(conn().prepare_uncached(
      "SELECT received_at, email_id FROM email_mailboxes WHERE account_id = :a AND mailbox_id = 'inbox' "
      "ORDER BY received_at DESC, email_id LIMIT 1 OFFSET :n"));
  auto row = must(st.bind(":a", bench::account_id).bind(":n", depth).next<std::int64_t, std::string>());
  return store::encode_cursor(std::get<0>(*row), std::get<1>(*row));
}

constexpr std::uint32_t page_size = 50;

std::int64_t count_rows(const std::string& table) {
  auto st = must(conn().prepare_uncached("SELECT count(*) FROM " + table));
  return must(st.next_value<std::int64_t>()).value_or(0);
}

// Moves every gathered address link into the large table, on a writer
// connection of its own.
void fold_all_links() {
  auto c = must(Connection::open(db_path));
  const auto check = [](auto r) {
    if (!r) {
      std::fprintf(stderr, "fold failed\n");
      std::exit(1);
    }
  };
  check(store::configure_connection(c));
  check(c.execute("BEGIN IMMEDIATE"));
  check(store::writer::fold_address_links(c));
  check(c.execute("COMMIT"));
}

// --- Thread pages ------------------------------------------------------------------

struct ThreadCase {
  std::string mailbox;
  std::optional<std::string> cursor;
  std::vector<std::string> shown;  // the page's threads, for the reference's lookups
};

void run_thread_page(benchmark::State& state, const ThreadCase& c) {
  std::size_t emails = 0;
  for (auto _ : state) {
    auto page = must(store::reader::query_threads(conn(), bench::account_id, c.mailbox, c.cursor, page_size));
    benchmark::DoNotOptimize(page);
    emails = 0;
    for (const auto& t : page.items) emails += t.email_count;
  }
  state.counters["emails_on_page"] = static_cast<double>(emails);
}

// The indexed range of the mailbox's threads from the same position, then
// the e-mails of the threads the page shows, every column read.
void run_thread_reference(benchmark::State& state, const ThreadCase& c) {
  const auto position = c.cursor ? store::decode_cursor(*c.cursor) : std::nullopt;
  const std::string order = " ORDER BY mt.newest_at DESC, mt.thread_id LIMIT 51";
  const std::string first = page_columns + std::string(page_join) + order;
  const std::string next = page_columns +
                           std::string("AND mt.newest_at <= :at AND (mt.newest_at < :at OR mt.thread_id > :id)") +
                           page_join + order;
  for (auto _ : state) {
    {
      auto st = must(conn().prepare(position ? next : first));
      st.bind(":a", bench::account_id).bind(":m", c.mailbox);
      if (position) st.bind(":at", position->at).bind(":id", position->id);
      benchmark::DoNotOptimize(
          must(st.all<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>()));
    }
    for (const auto& id : c.shown) {
      auto st = must(
          conn().prepare("SELECT id, subject, preview, from_json, received_at FROM emails "
                         "WHERE account_id = :a AND thread_id = :t"));
      st.bind(":a", bench::account_id).bind(":t", id);
      benchmark::DoNotOptimize(must(st.all<std::string, std::string, std::string, std::string, std::int64_t>()));
    }
  }
}

// The single statement with the cursor condition as one OR over "no cursor":
// the form that gives the planner no range. Page rows only, no summaries.
void run_or_form(benchmark::State& state, const ThreadCase& c) {
  const auto position = store::decode_cursor(*c.cursor);
  for (auto _ : state) {
    auto st = must(conn().prepare(
        page_columns +
        std::string("AND (:cursor_at IS NULL OR mt.newest_at < :cursor_at OR (mt.newest_at = :cursor_at AND "
                    "mt.thread_id > :cursor_id))") +
        page_join + "ORDER BY mt.newest_at DESC, mt.thread_id LIMIT :limit"));
    st.bind(":a", bench::account_id).bind(":m", c.mailbox).bind(":limit", 51);
    st.bind(":cursor_at", position->at).bind(":cursor_id", position->id);
    benchmark::DoNotOptimize(
        must(st.all<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool>()));
  }
}

// --- Message pages -----------------------------------------------------------------

void run_message_page(benchmark::State& state, const std::string& cursor) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(store::reader::list_messages(conn(), bench::account_id, bench::inbox, cursor, page_size, false)));
  }
}

void run_message_reference(benchmark::State& state, const std::string& cursor) {
  const auto position = store::decode_cursor(cursor);
  for (auto _ : state) {
    auto st = must(conn().prepare(
        "SELECT e.id, e.thread_id, e.subject, e.preview, e.from_json, e.to_json, e.cc_json, em.received_at, "
        "e.is_seen, e.is_flagged, e.is_draft, e.has_attachment FROM email_mailboxes em CROSS JOIN emails e "
        "WHERE em.account_id = :a AND em.mailbox_id = 'inbox' AND e.account_id = em.account_id AND e.id = "
        "em.email_id AND em.received_at <= :at AND (em.received_at < :at OR em.email_id > :id) "
        "ORDER BY em.received_at DESC, em.email_id LIMIT 51"));
    st.bind(":a", bench::account_id).bind(":at", position->at).bind(":id", position->id);
    benchmark::DoNotOptimize(must(st.all<std::string, std::string, std::string, std::string, std::string, std::string,
                                         std::string, std::int64_t, bool, bool, bool, bool>()));
  }
}

// --- Search ------------------------------------------------------------------------

struct SearchCase {
  store::ParsedQuery query;
  std::string raw_match;  // what the reference enumerates
  // For a filter the index does not serve: the reference reads a page of
  // thread rows newest first where an index or the threads' aggregates
  // hold the same condition (binds :a).
  std::string thread_page = {};
  std::optional<std::string> cursor = {};  // a page deep down, after this position
};

// The pages the connection read from the file (not found in its cache)
// since the last call.
std::int64_t pages_read(Connection& c) {
  int now = 0, peak = 0;
  sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &peak, 1);
  return now;
}

// The distinct pages of the file a search visits: its reads on a connection
// of its own whose cache holds every page it reads once.
std::int64_t pages_of(const SearchCase& c) {
  auto fresh = must(Connection::open(db_path));
  if (!store::configure_connection(fresh) || !fresh.execute("PRAGMA cache_size = -1048576")) {
    std::fprintf(stderr, "cannot open the account\n");
    std::exit(1);
  }
  pages_read(fresh);
  benchmark::DoNotOptimize(must(store::reader::search(fresh, c.query, std::string(bench::account_id), c.cursor,
                                                      page_size, store::reader::SearchPlan::automatic, tuning)));
  return pages_read(fresh);
}

void run_search(benchmark::State& state, const SearchCase& c) {
  std::size_t found = 0;
  state.counters["pages"] = static_cast<double>(pages_of(c));
  pages_read(conn());
  for (auto _ : state) {
    auto page = must(store::reader::search(conn(), c.query, std::string(bench::account_id), c.cursor, page_size,
                                           store::reader::SearchPlan::automatic, tuning));
    found = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["threads_on_page"] = static_cast<double>(found);
  state.counters["pages_read"] = benchmark::Counter(static_cast<double>(pages_read(conn())),
                                                    benchmark::Counter::kAvgIterations);
}

void run_search_reference(benchmark::State& state, const SearchCase& c) {
  if (!c.thread_page.empty()) {
    for (auto _ : state) {
      auto st = must(conn().prepare(c.thread_page));
      st.bind(":a", bench::account_id);
      benchmark::DoNotOptimize(must(st.all<std::string, std::string, std::int64_t>()));
    }
    return;
  }
  std::size_t matches = 0;
  for (auto _ : state) {
    auto st = must(conn().prepare("SELECT rowid FROM emails_fts(:q)"));
    st.bind(":q", c.raw_match);
    matches = must(st.all<std::int64_t>()).size();
  }
  state.counters["index_matches"] = static_cast<double>(matches);
}

std::vector<std::string> thread_ids(const ThreadCase& c) {
  std::vector<std::string> ids;
  for (const auto& t :
       must(store::reader::query_threads(conn(), bench::account_id, c.mailbox, c.cursor, page_size)).items) {
    ids.push_back(t.thread_id);
  }
  return ids;
}

// How many e-mails hold a word beginning with `w` (as the search reads a
// word typed out).
std::int64_t emails_holding(const std::string& w) {
  auto st = must(conn().prepare("SELECT count(*) FROM emails_fts(:q)"));
  st.bind(":q", store::reader::match_text(std::vector{store::SearchTerm{store::SearchTermKind::Word, w}}));
  return must(st.next_value<std::int64_t>()).value_or(0);
}

// The word of the vocabulary whose e-mails come nearest `wanted`, with
// their count: the ranks about where the draws give as many, looked up by
// halves (the counts fall with the rank), and the neighbours of the one
// found.
std::pair<std::string, std::int64_t> word_held_by(const std::vector<std::string>& words, std::int64_t wanted) {
  std::size_t lo = 0, hi = words.size() - 1;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (emails_holding(words[mid]) > wanted) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::pair<std::string, std::int64_t> best{words[lo], emails_holding(words[lo])};
  for (std::size_t r = lo >= 150 ? lo - 150 : 0; r < std::min(words.size(), lo + 150); ++r) {
    const std::int64_t n = emails_holding(words[r]);
    if (std::abs(n - wanted) < std::abs(best.second - wanted)) best = {words[r], n};
  }
  return best;
}

// Drops the account's file from the operating system's cache (its pages
// are clean: nothing writes it here), as after a restart of the machine:
// every page a search then reads comes from the disk.
void evict_from_os_cache() {
  for (const std::string& file : {db_path, db_path + "-wal"}) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Reads the account's file into the operating system's cache, as a running
// client's file stays there when the machine has the memory for it: the
// warm figures must not depend on what an earlier cold case dropped or
// what other files pushed out.
void load_into_os_cache() {
  for (const std::string& file : {db_path, db_path + "-wal"}) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// Each iteration a search on a connection of its own, opened (untimed) just
// before: the first call of a session, its statements prepared and its
// pages read into the connection's cache for the first time; `cold`: with
// the file dropped from the operating system's cache too, the first search
// after a cold start. `before` runs untimed ahead of each connection's
// open.
void run_first_search(benchmark::State& state, const SearchCase& c, bool cold = false,
                      const std::function<void()>& before = {}) {
  std::int64_t read = 0;
  state.counters["pages"] = static_cast<double>(pages_of(c));
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) evict_from_os_cache();
    if (before) before();
    auto fresh = must(Connection::open(db_path));
    if (!set_up_reader(fresh)) {
      std::fprintf(stderr, "cannot open the account\n");
      std::exit(1);
    }
    pages_read(fresh);
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(store::reader::search(fresh, c.query, std::string(bench::account_id), c.cursor,
                                                        page_size, store::reader::SearchPlan::automatic, tuning)));
    state.PauseTiming();
    read += pages_read(fresh);
    { auto gone = std::move(fresh); }
    state.ResumeTiming();
  }
  state.counters["pages_read"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
}

// What a user sees after a cold start: the file dropped from the
// operating system's cache, the store opened as the application opens it
// and at once the first call (`first`), through the store's own reader;
// the time runs from the open to the answer (`open_ms` of it the open).
// With `warm_bytes` the store reads ahead what a search reads, beside the
// call (warm.hpp); 0 reads nothing ahead.
void run_cold_open(benchmark::State& state, std::size_t warm_bytes, const std::function<void(store::Store&)>& first) {
  store::Store::OpenOptions options;
  options.warm_bytes = warm_bytes;
  double open_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    evict_from_os_cache();
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    auto opened = store::Store::open(db_path, options);
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    open_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    first(*opened);
    state.PauseTiming();
    { auto gone = std::move(*opened); }
    state.ResumeTiming();
  }
  // The open alone, of the time above.
  state.counters["open_ms"] = benchmark::Counter(open_ms, benchmark::Counter::kAvgIterations);
}

void run_cold_open(benchmark::State& state, const SearchCase& c, std::size_t warm_bytes) {
  run_cold_open(state, warm_bytes, [&c](store::Store& s) {
    benchmark::DoNotOptimize(bench::wait(s.search(c.query, std::string(bench::account_id), c.cursor, page_size)));
  });
}

// The first search once the read-ahead has ended (a search typed some
// seconds after a cold start): the file dropped from the cache, the
// read-ahead run to its end (its time is `warm_ms`, untimed here), then
// the search on a connection of its own.
void run_search_after_warming(benchmark::State& state, const SearchCase& c) {
  std::vector<store::detail::WarmTree> plan;
  {
    auto opened = must(Connection::open(db_path));
    plan = must(store::detail::warm_plan(opened));
  }
  double warm_ms = 0;
  std::uint64_t warmed = 0;
  const std::atomic<bool> go_on{false};
  run_first_search(state, c, true, [&] {
    const auto began = std::chrono::steady_clock::now();
    // It returns once its last window is read.
    warmed = store::detail::warm_file(db_path, plan, store::Store::OpenOptions{}.warm_bytes, go_on).pages;
    warm_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  });
  state.counters["warm_ms"] = benchmark::Counter(warm_ms, benchmark::Counter::kAvgIterations);
  state.counters["warmed_pages"] = static_cast<double>(warmed);
}

// The threads and mailboxes of N e-mails spread over the account, as a
// repair of N e-mails (or a flag right's check) reads them: the store's
// own call, through a store opened on the same file. Its cost must grow
// with N alone (it grew with N times the account while the plan walked
// every e-mail stored for the ids).
store::Store& opened_store() {
  static store::Store s = [] {
    auto opened = store::Store::open(db_path);
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    return std::move(*opened);
  }();
  return s;
}

void run_email_thread_links(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto st = must(conn().prepare_uncached(
      "SELECT id FROM emails WHERE account_id = :a AND rowid % :step = 0 ORDER BY rowid LIMIT :n"));
  const std::int64_t total = count_rows("emails");
  auto rows = must(st.bind(":a", bench::account_id)
                       .bind(":step", std::max<std::int64_t>(total / std::max<std::int64_t>(n, 1), 1))
                       .bind(":n", n)
                       .all<std::string>());
  std::vector<std::string> ids;
  for (auto& [id] : rows) ids.push_back(std::move(id));
  std::size_t links = 0;
  for (auto _ : state) links = bench::wait(store::email_thread_links(opened_store(), bench::account_id, ids)).size();
  state.counters["ids"] = static_cast<double>(ids.size());
  state.counters["emails_of_their_threads"] = static_cast<double>(links);
  state.counters["stored"] = static_cast<double>(total);
}

void run_mixed_searches(benchmark::State& state, const std::vector<std::pair<std::string, SearchCase>>& cases) {
  std::vector<std::vector<double>> took(cases.size());
  // The pages each search read from the file (not in the connection's
  // cache): what the others left it, whatever the machine's load.
  std::vector<std::vector<double>> read(cases.size());
  std::vector<std::size_t> order(cases.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(7);
  load_into_os_cache();
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      pages_read(conn());
      const auto began = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(
          must(store::reader::search(conn(), cases[i].second.query, std::string(bench::account_id),
                                     cases[i].second.cursor, page_size, store::reader::SearchPlan::automatic, tuning)));
      took[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      read[i].push_back(static_cast<double>(pages_read(conn())));
    }
  }
  double all_read = 0;
  for (const auto& r : read)
    for (double n : r) all_read += n;
  state.counters["pages_read_per_round"] = all_read / static_cast<double>(state.iterations());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& t = took[i];
    if (t.empty()) continue;
    std::sort(t.begin(), t.end());
    state.counters[cases[i].first] = t[t.size() / 2];
    std::sort(read[i].begin(), read[i].end());
    state.counters[cases[i].first + "_pages_read"] = read[i][read[i].size() / 2];
  }
  state.counters["queries_per_round"] = static_cast<double>(cases.size());
}

// Where a search's time goes, statement by statement: each class searched
// on a warm connection after every other class (as in a mixed run), each
// statement's runs, time, virtual machine steps and the pages read from
// the file while it ran (statements that interleave share the reads).
struct StatementCost {
  int runs = 0;
  double ms = 0;
  std::int64_t steps = 0;
  std::int64_t misses = 0;
};
struct Profile {
  std::map<std::string, StatementCost> by_statement;
  int last_misses = 0;
};
Profile* profile = nullptr;

int on_profile(unsigned, void* db, void* stmt, void* ns) {
  if (!profile) return 0;
  auto* st = static_cast<sqlite3_stmt*>(stmt);
  std::string sql = sqlite3_sql(st) ? sqlite3_sql(st) : "";
  // Statements that differ only in their bound lists are one.
  if (sql.size() > 150) sql = sql.substr(0, 150);
  int now = 0, peak = 0;
  sqlite3_db_status(static_cast<sqlite3*>(db), SQLITE_DBSTATUS_CACHE_MISS, &now, &peak, 0);
  auto& cost = profile->by_statement[sql];
  ++cost.runs;
  cost.ms += static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
  cost.steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
  cost.misses += now - profile->last_misses;
  profile->last_misses = now;
  return 0;
}

void explain_searches(const std::vector<std::pair<std::string, SearchCase>>& cases, const std::string& only) {
  auto& c = conn();
  sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, &on_profile, c.handle());
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, sc] : cases) {
      if (!only.empty() && name.find(only) == std::string::npos) continue;
      // The other classes first, so that the cache holds what a mixed run leaves.
      for (const auto& [other, oc] : cases) {
        if (other != name)
          benchmark::DoNotOptimize(
              must(store::reader::search(c, oc.query, std::string(bench::account_id), oc.cursor, page_size,
                                         store::reader::SearchPlan::automatic, tuning)));
      }
      Profile p;
      {
        int peak = 0;
        sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &p.last_misses, &peak, 0);
      }
      profile = &p;
      const auto began = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(must(store::reader::search(c, sc.query, std::string(bench::account_id), sc.cursor,
                                                          page_size, store::reader::SearchPlan::automatic, tuning)));
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      profile = nullptr;
      if (round == 0) continue;
      std::printf("== %s: %.2f ms\n", name.c_str(), took);
      for (const auto& [sql, cost] : p.by_statement) {
        std::printf("  %4d runs %8.2f ms %9lld steps %6lld misses  %s\n", cost.runs, cost.ms,
                    static_cast<long long>(cost.steps), static_cast<long long>(cost.misses), sql.c_str());
      }
    }
  }
  sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
}
std::optional<std::string> explain_only;

void register_all(const bench::AccountShape& shape) {
  // 10,000 and 100,000 for the full account.
  const std::int64_t shallow = shape.threads / 20, deep = shape.threads / 2;
  static std::vector<std::pair<std::string, ThreadCase>> pages = {
      {"InboxFirstPage", {bench::inbox, std::nullopt, {}}},
      {"InboxDepth" + std::to_string(shallow), {bench::inbox, cursor_at(bench::inbox, shallow - 1), {}}},
      {"InboxDepth" + std::to_string(deep), {bench::inbox, cursor_at(bench::inbox, deep - 1), {}}},
      {"SparseFolder", {bench::sparse_folder, std::nullopt, {}}},
      {"ThinFolder", {bench::mid_folder, std::nullopt, {}}},
      {"ThinFolderDepth1000", {bench::mid_folder, cursor_at(bench::mid_folder, 999), {}}},
      {"PageWithHugeThread", {bench::inbox, cursor_above_huge_thread(), {}}},
  };
  for (auto& [name, c] : pages) {
    c.shown = thread_ids(c);
    benchmark::RegisterBenchmark(("BM_" + name).c_str(), [&c](benchmark::State& s) {
      run_thread_page(s, c);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_" + name + "_Reference").c_str(), [&c](benchmark::State& s) {
      run_thread_reference(s, c);
    })->Unit(benchmark::kMillisecond);
  }
  // The inbox's first page at once after a cold open: what the read-ahead
  // lets go first.
  for (const std::size_t warm : {std::size_t{0}, store::Store::OpenOptions{}.warm_bytes}) {
    benchmark::RegisterBenchmark(("BM_InboxFirstPage_ColdOpen/warm_mib:" + std::to_string(warm >> 20)).c_str(),
                                 [warm](benchmark::State& s) {
                                   run_cold_open(s, warm, [](store::Store& opened) {
                                     benchmark::DoNotOptimize(bench::wait(opened.query_threads(
                                         bench::account_id, bench::inbox, std::nullopt, page_size)));
                                   });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(("BM_" + pages[2].first + "_OrCursorForm").c_str(), [](benchmark::State& s) {
    run_or_form(s, pages[2].second);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("BM_EmailThreadLinks", run_email_thread_links)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);

  static const std::string deep_messages = message_cursor_at(deep - 1);
  const std::string messages = "BM_MessagesDepth" + std::to_string(deep);
  benchmark::RegisterBenchmark(messages.c_str(), [](benchmark::State& s) {
    run_message_page(s, deep_messages);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((messages + "_Reference").c_str(), [](benchmark::State& s) {
    run_message_reference(s, deep_messages);
  })->Unit(benchmark::kMillisecond);

  using store::SearchTermKind;
  const auto match_of = [](std::vector<store::SearchTerm> terms) { return store::reader::match_text(terms); };
  static std::vector<std::pair<std::string, SearchCase>> searches;
  for (auto [name, term] : {std::pair{"SearchRareWord", store::SearchTerm{SearchTermKind::Word, bench::rare_word}},
                            {"SearchCommonPrefix", store::SearchTerm{SearchTermKind::Word, bench::common_prefix}},
                            {"SearchPhrase", store::SearchTerm{SearchTermKind::Phrase, bench::phrase_words}}}) {
    store::ParsedQuery q;
    q.terms = {term};
    searches.push_back({name, {q, match_of({term})}});
  }
  // The page of the common prefix after the account's thread at half depth:
  // the matches read start at that time.
  {
    auto st = must(conn().prepare_uncached(
        "SELECT newest_at, id FROM threads WHERE account_id = :a ORDER BY newest_at DESC, id LIMIT 1 OFFSET :n"));
    auto row = must(st.bind(":a", bench::account_id).bind(":n", deep - 1).next<std::int64_t, std::string>());
    store::ParsedQuery q;
    q.terms = {store::SearchTerm{SearchTermKind::Word, bench::common_prefix}};
    SearchCase deep_case{q, match_of(q.terms)};
    deep_case.cursor = store::encode_cursor(std::get<0>(*row), std::get<1>(*row));
    searches.push_back({"SearchCommonPrefixDepth" + std::to_string(deep), deep_case});
  }
  store::ParsedQuery from;
  from.from = {bench::frequent_sender()};
  searches.push_back({"SearchFrom", {from, "from_text : \"" + bench::frequent_sender() + "\""}});
  // An address no e-mail has: the rarest sender, whose page is empty.
  store::ParsedQuery rare_from;
  rare_from.from = {bench::absent_sender};
  searches.push_back({"SearchRareFrom", {rare_from, "from_text : \"" + std::string(bench::absent_sender) + "\""}});
  // The same beside a word most e-mails hold: the sender is looked up first.
  rare_from.terms = {store::SearchTerm{SearchTermKind::Word, bench::common_prefix}};
  searches.push_back(
      {"SearchRareFromWithWord", {rare_from, "from_text : \"" + std::string(bench::absent_sender) + "\""}});
  // Every e-mail is to the account's owner.
  store::ParsedQuery to;
  to.to = {bench::owner_address};
  searches.push_back({"SearchTo", {to, "to_text : \"" + std::string(bench::owner_address) + "\""}});
  const auto flag_case = [](auto set, std::string condition) {
    store::ParsedQuery q;
    set(q);
    return SearchCase{q,
                      {},
                      "SELECT id, email_ids, newest_at FROM threads WHERE account_id = :a AND " + condition +
                          " ORDER BY newest_at DESC, id LIMIT 51"};
  };
  searches.push_back({"SearchUnread", flag_case([](store::ParsedQuery& q) { q.unread = true; }, "unread_count > 0")});
  searches.push_back({"SearchFlagged", flag_case([](store::ParsedQuery& q) { q.flagged = true; }, "any_flagged = 1")});
  searches.push_back(
      {"SearchHasAttachment", flag_case([](store::ParsedQuery& q) { q.has_attachment = true; }, "any_attachment = 1")});
  // A folder spread thinly over all time; its reference is the folder's own
  // thread page.
  store::ParsedQuery in;
  in.in = bench::mid_folder;
  searches.push_back(
      {"SearchInFolder",
       {in,
        {},
        "SELECT t.id, t.email_ids, t.newest_at FROM mailbox_threads mt CROSS JOIN threads t WHERE mt.account_id = :a "
        "AND mt.mailbox_id = 'lists' AND t.account_id = mt.account_id AND t.id = mt.thread_id "
        "ORDER BY mt.newest_at DESC, mt.thread_id LIMIT 51"}});
  // What users type, each beside bare FTS5 of the same text: a common word
  // typed out (the last word is always a prefix), a word of about a
  // thousand e-mails in the full-size account, the common word with each
  // flag, with a short and with a long sender, and a phrase of common words.
  {
    const auto words = bench::vocabulary(shape);
    std::string common;
    for (const auto& w : words) {
      if (w.size() >= 4) {
        common = w;
        break;
      }
    }
    const std::string mid = words[6500];
    const auto text_case = [&](std::vector<store::SearchTerm> terms, auto set) {
      store::ParsedQuery q;
      q.terms = terms;
      set(q);
      return SearchCase{q, match_of(terms)};
    };
    const auto word = [](std::string w) { return store::SearchTerm{SearchTermKind::Word, std::move(w)}; };
    const auto nothing = [](store::ParsedQuery&) {};
    searches.push_back({"SearchTypedCommonWord", text_case({word(common)}, nothing)});
    searches.push_back({"SearchMidWord", text_case({word(mid)}, nothing)});
    searches.push_back(
        {"SearchTypedWordUnread", text_case({word(common)}, [](store::ParsedQuery& q) { q.unread = true; })});
    searches.push_back(
        {"SearchTypedWordFlagged", text_case({word(common)}, [](store::ParsedQuery& q) { q.flagged = true; })});
    searches.push_back({"SearchTypedWordAttachment",
                        text_case({word(common)}, [](store::ParsedQuery& q) { q.has_attachment = true; })});
    // "ann": the first name of one sender in twenty.
    searches.push_back(
        {"SearchTypedWordShortFrom", text_case({word(common)}, [](store::ParsedQuery& q) { q.from = {"ann"}; })});
    searches.push_back({"SearchTypedWordLongFrom",
                        text_case({word(common)}, [](store::ParsedQuery& q) { q.from = {bench::frequent_sender()}; })});
    searches.push_back({"SearchCommonPhrase",
                        text_case({store::SearchTerm{SearchTermKind::Phrase, words[0] + " " + words[1]}}, nothing)});
    // Words typed out that 300, 1,500, 3,000 and 10,000 e-mails hold in the
    // full-size account (as many for every million e-mails in another),
    // alone, flagged, from the short sender, unread and from the short sender
    // flagged: their pages of 50 threads
    // reach down some thousands to some hundred thousand threads, where
    // the plans meet.
    for (const std::int64_t per_million : {300, 1500, 3000, 10000}) {
      const auto [w, held] = word_held_by(words, per_million * shape.emails / 1000000);
      const std::string name = "SearchWord" + std::to_string(per_million);
      std::printf("%s: \"%s\", %lld e-mails\n", name.c_str(), w.c_str(), static_cast<long long>(held));
      searches.push_back({name, text_case({word(w)}, nothing)});
      searches.push_back({name + "Flagged", text_case({word(w)}, [](store::ParsedQuery& q) { q.flagged = true; })});
      searches.push_back({name + "ShortFrom", text_case({word(w)}, [](store::ParsedQuery& q) { q.from = {"ann"}; })});
      searches.push_back({name + "Unread", text_case({word(w)}, [](store::ParsedQuery& q) { q.unread = true; })});
      searches.push_back({name + "ShortFromFlagged", text_case({word(w)}, [](store::ParsedQuery& q) {
                            q.from = {"ann"};
                            q.flagged = true;
                          })});
    }
    std::printf("typed common word \"%s\", mid-frequency word \"%s\", phrase \"%s %s\"\n", common.c_str(), mid.c_str(),
                words[0].c_str(), words[1].c_str());
  }
  for (auto& [name, c] : searches) {
    benchmark::RegisterBenchmark(("BM_" + name).c_str(), [&c](benchmark::State& s) {
      run_search(s, c);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_" + name + "_Reference").c_str(), [&c](benchmark::State& s) {
      run_search_reference(s, c);
    })->Unit(benchmark::kMillisecond);
    if (name.starts_with("SearchWord")) {
      benchmark::RegisterBenchmark(("BM_" + name + "_FirstCall").c_str(), [&c](benchmark::State& s) {
        run_first_search(s, c);
      })->Unit(benchmark::kMillisecond);
    }
    if (name.starts_with("SearchWord") || name == "SearchPhrase" || name == "SearchMidWord" ||
        name.starts_with("SearchFrom")) {
      benchmark::RegisterBenchmark(("BM_" + name + "_ColdStart").c_str(), [&c](benchmark::State& s) {
        run_first_search(s, c, true);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_" + name + "_ColdStartWarmed").c_str(), [&c](benchmark::State& s) {
        run_search_after_warming(s, c);
      })->Unit(benchmark::kMillisecond);
      for (const std::size_t warm : {std::size_t{0}, store::Store::OpenOptions{}.warm_bytes}) {
        benchmark::RegisterBenchmark(("BM_" + name + "_ColdOpen/warm_mib:" + std::to_string(warm >> 20)).c_str(),
                                     [&c, warm](benchmark::State& s) { run_cold_open(s, c, warm); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  // The searches people combine, one after another on one warm connection
  // as a session makes them: each round every class once, in an order of
  // its own; each class's median over the rounds is a counter (ms), which
  // the classes' own cases, repeating one query, understate.
  if (explain_only) {
    explain_searches(searches, *explain_only);
    std::exit(0);
  }
  benchmark::RegisterBenchmark("BM_SearchMixedRun", [](benchmark::State& s) { run_mixed_searches(s, searches); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(7);
  // The sender and recipient classes read the folded address links and the
  // new ones gathered beside them; then the same once every link is folded
  // (as a store of the version before kept them all), and the fold's own
  // time. The fold stays in the file.
  std::printf("address links: %lld folded, %lld new\n", static_cast<long long>(count_rows("email_addresses")),
              static_cast<long long>(count_rows("email_addresses_new")));
  benchmark::RegisterBenchmark("BM_FoldNewAddressLinks",
                               [](benchmark::State& s) {
                                 for (auto _ : s) fold_all_links();
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  for (auto& [name, c] : searches) {
    if (c.query.from.empty() && c.query.to.empty()) continue;
    benchmark::RegisterBenchmark(("BM_" + name + "_AllFolded").c_str(), [&c](benchmark::State& s) {
      run_search(s, c);
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

// Opens FILE (a store of an older version) as the application does and
// reports what its upgrade took: the time, its progress, the write-ahead
// log's peak size (polled every 20 ms) and the file's size afterwards.
int measure_upgrade(const std::string& file, std::optional<std::size_t> links_fold) {
  const auto began = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file + "-wal", ec);
      if (!ec && size > peak) peak = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int last = -1;
  store::Store::OpenOptions options;
  if (links_fold) options.address_links_fold = *links_fold;
  options.on_upgrade = [&](int percent) {
    if (percent / 10 != last / 10) std::printf("  %3d%% at %.1f s\n", percent, seconds());
    last = percent;
  };
  auto opened = store::Store::open(file, options);
  const double took = seconds();
  done = true;
  watch.join();
  if (!opened) {
    std::fprintf(stderr, "the upgrade failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  std::printf("upgrade: %.1f s, write-ahead log at most %.1f MB, file %.1f MB\n", took,
              static_cast<double>(peak.load()) / 1e6, static_cast<double>(std::filesystem::file_size(file, ec)) / 1e6);
  return 0;
}

int main(int argc, char** argv) {
  std::optional<std::size_t> links_fold;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--store_read_links_fold=")) links_fold = static_cast<std::size_t>(std::atol(argv[i] + 24));
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--store_read_upgrade=")) return measure_upgrade(std::string(a.substr(21)), links_fold);
  }
  bench::AccountShape shape;
  std::string file = VANTLE_STORE_READ_DB;
  std::vector<char*> args;
  bool emails_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--store_read_db=")) {
      file = std::string(a.substr(16));
    } else if (a.starts_with("--store_read_threads=")) {
      shape.threads = static_cast<std::uint32_t>(std::atol(argv[i] + 21));
    } else if (a.starts_with("--store_read_explain")) {
      explain_only = a.size() > 21 ? std::string(a.substr(21)) : std::string();
    } else if (a == "--store_read_large") {
      // The 1,000,000-e-mail account, same shape: the costs that must stay
      // flat in the size of the store.
      shape.threads = 625000;
    } else if (a.starts_with("--store_read_emails=")) {
      shape.emails = static_cast<std::uint32_t>(std::atol(argv[i] + 20));
      emails_given = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!emails_given) shape.emails = shape.threads / 5 * 8;
  if (shape.threads < 20000 || shape.emails < shape.threads + shape.huge_thread) {
    std::fprintf(stderr, "the account needs at least 20000 threads and more e-mails than threads + %u\n",
                 shape.huge_thread);
    return 2;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  db_path = file;
  bench::ensure_account(file, shape);
  std::printf("account: %u threads, %u e-mails in %s\n", shape.threads, shape.emails, file.c_str());
  {
    // The pages in use (a file upgraded from an older version keeps the
    // pages its old index freed, for the mail to come).
    auto pages = must(
        conn().prepare_uncached("SELECT (page_count - freelist_count) * page_size, page_count * page_size "
                                "FROM pragma_page_count, pragma_freelist_count, pragma_page_size"));
    const auto row = must(pages.next<std::int64_t, std::int64_t>());
    const auto used = row ? std::get<0>(*row) : 0, file = row ? std::get<1>(*row) : 0;
    std::printf("database: %.1f MB in use (%.3f MB per 1,000 e-mails), file %.1f MB\n", static_cast<double>(used) / 1e6,
                static_cast<double>(used) / 1e3 / shape.emails, static_cast<double>(file) / 1e6);
  }
  register_all(shape);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
