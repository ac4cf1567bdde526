// The read-ahead at open: the pages it finds for a tree are the tree's own,
// it keeps to its budget, and a damaged or foreign file costs it nothing
// but its reads.
#include "warm.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/store/store.hpp>
#include <vantle/test/store.hpp>

namespace vantle::store {
namespace {

using test::exec;
using test::raw_connection;
using test::TempDir;

// A store whose mail tables are empty and whose scratch table and its
// index are trees three levels deep, copied into the file.
void fill(const TempDir& dir) {
  {
    auto s = Store::open(dir.db());
    ASSERT_TRUE(s) << s.error().message();
  }
  auto c = raw_connection(dir.db());
  exec(c, "CREATE TABLE scratch (id INTEGER PRIMARY KEY, word TEXT NOT NULL, pad TEXT NOT NULL)");
  exec(c, "CREATE INDEX scratch_word ON scratch (word, pad)");
  exec(c,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
       "INSERT INTO scratch SELECT i, printf('w%08d', (i * 7919) % 40000), printf('%.*c', 120, 'x') FROM n");
  // A row longer than a page, whose overflow pages are not the tree's.
  exec(c, "INSERT INTO scratch VALUES (40001, 'long', printf('%.*c', 20000, 'y'))");
  exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
}

std::uint32_t root_of(Connection& c, const std::string& name) {
  return static_cast<std::uint32_t>(
      test::query_value<std::int64_t>(c, "SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "'"));
}

// The filled store and the read-ahead's plan of it.
class StoreWarm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(fill(dir));
    opened.emplace(raw_connection(dir.db()));
    auto made = detail::warm_plan(c());
    ASSERT_TRUE(made);
    plan = std::move(*made);
  }
  Connection& c() { return *opened; }

  TempDir dir;
  std::optional<Connection> opened;
  std::vector<detail::WarmTree> plan;
};

TEST_F(StoreWarm, FindsEveryPageOfATreeAndNoOther) {
  if (!c().prepare_uncached("SELECT 1 FROM dbstat")) GTEST_SKIP() << "this SQLite has no dbstat table";
  for (const std::string name : {"sqlite_schema", "scratch", "scratch_word", "threads", "fts_map"}) {
    SCOPED_TRACE(name);
    auto tree = c().prepare_uncached("SELECT pageno FROM dbstat WHERE name = :name AND pagetype != 'overflow'");
    ASSERT_TRUE(tree);
    auto rows = tree->bind(":name", name).all<std::int64_t>();
    ASSERT_TRUE(rows);
    std::vector<std::uint32_t> expected;
    for (const auto& [page] : *rows) expected.push_back(static_cast<std::uint32_t>(page));
    std::sort(expected.begin(), expected.end());
    const std::uint32_t root = name == "sqlite_schema" ? 1 : root_of(c(), name);
    EXPECT_EQ(detail::tree_pages(dir.db(), root), expected);
    if (name.starts_with("scratch")) {
      EXPECT_GT(expected.size(), 100u);
    }
  }
}

TEST_F(StoreWarm, PlanReadsEveryInteriorFirstAndKeepsToItsBudget) {
  const auto first_whole = std::find_if(
      plan.begin(), plan.end(), [](const detail::WarmTree& t) { return t.part != detail::WarmTree::Part::interior; });
  EXPECT_TRUE(std::none_of(first_whole, plan.end(),
                           [](const detail::WarmTree& t) { return t.part == detail::WarmTree::Part::interior; }));
  const auto interior = static_cast<std::size_t>(first_whole - plan.begin());
  EXPECT_EQ(interior, static_cast<std::size_t>(test::query_value<std::int64_t>(
                          c(), "SELECT count(*) + 1 FROM sqlite_schema WHERE rootpage > 1")));
  EXPECT_TRUE(std::any_of(first_whole, plan.end(), [](const detail::WarmTree& t) { return t.name == "fts_map"; }));

  const std::atomic<bool> go_on{false};
  const std::uint64_t page = 4096;
  for (const std::uint64_t budget : std::array<std::uint64_t, 4>{0, 1, 3, 50}) {
    SCOPED_TRACE(budget);
    EXPECT_LE(detail::warm_file(dir.db(), plan, budget * page, go_on).pages, budget);
  }
  // The scratch tree's interior pages are in the plan; its leaves are not.
  const auto all = detail::warm_file(dir.db(), plan, std::uint64_t{1} << 30, go_on);
  EXPECT_GT(all.pages, 3u);
  EXPECT_LT(all.pages, detail::tree_pages(dir.db(), root_of(c(), "scratch")).size());

  const std::atomic<bool> stop{true};
  EXPECT_EQ(detail::warm_file(dir.db(), plan, std::uint64_t{1} << 30, stop).pages, 0u);
}

// While a read job runs the read-ahead asks for nothing, however long it
// waits; stopped meanwhile, it ends without a read.
TEST_F(StoreWarm, WaitsWhileAReadRunsAndEndsWhenStopped) {
  std::atomic<bool> stop{false};
  std::atomic<int> reading{1};
  detail::WarmTally held;
  std::thread warm([&] { held = detail::warm_file(dir.db(), plan, std::uint64_t{1} << 30, stop, &reading); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  warm.join();
  EXPECT_EQ(held.pages, 0u);
  EXPECT_EQ(held.parsed, 0u);

  stop = false;
  reading = 0;
  EXPECT_GT(detail::warm_file(dir.db(), plan, std::uint64_t{1} << 30, stop, &reading).pages, 3u);
}

// The scratch row `i`'s word, as fill() writes it.
std::string word_of(std::int64_t i) {
  char w[16];
  std::snprintf(w, sizeof w, "w%08lld", static_cast<long long>((i * 7919) % 40000));
  return w;
}

// The bytes of page `n` of the file.
std::string page_bytes(const std::filesystem::path& file, std::uint32_t n) {
  std::ifstream f(file, std::ios::binary);
  std::string page(4096, '\0');
  f.seekg(static_cast<std::streamoff>(n - 1) * 4096);
  f.read(page.data(), static_cast<std::streamsize>(page.size()));
  return page;
}

// The leaves a look-up asks for are the ones that hold what it looks up: a
// table's rows by their row ids (the first, the last, one whose row runs
// on to overflow pages, and some between), an index's entries by their
// first two columns; each leaf once, whatever the order of the probes. A
// probe past the last key asks for one leaf, and a whole tree for every
// page of it.
TEST_F(StoreWarm, AsksForTheLeavesThatHoldWhatIsLookedUp) {
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "scratch_word" : "scratch");
    const std::uint32_t root = root_of(c(), index ? "scratch_word" : "scratch");
    const auto pages = detail::tree_pages(dir.db(), root);
    const char leaf_type = index ? '\x0a' : '\x0d';
    std::vector<std::pair<std::uint32_t, std::string>> leaves;
    for (const std::uint32_t p : pages) {
      auto bytes = page_bytes(dir.db(), p);
      if (bytes[0] == leaf_type) leaves.emplace_back(p, std::move(bytes));
    }
    ASSERT_GT(leaves.size(), 100u);
    const std::vector<std::int64_t> rows = {40000, 1, 2, 777, 20000, 39999, 777, 12345};
    std::vector<std::pair<std::string, std::string>> keys;
    for (const std::int64_t r : rows) keys.emplace_back(word_of(r), std::string(120, 'x'));
    const auto asked = index ? detail::advise_keys(dir.db(), root, keys) : detail::advise_rows(dir.db(), root, rows);
    EXPECT_LE(asked.size(), 7u);
    EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()).size(), asked.size());
    for (const std::int64_t r : rows) {
      SCOPED_TRACE(r);
      // The leaf that holds the row or entry (an index keeps some entries
      // in its interior pages, which the descent reads on its way).
      const auto holder = std::find_if(leaves.begin(), leaves.end(),
                                       [&](const auto& l) { return l.second.find(word_of(r)) != std::string::npos; });
      if (!index) {
        ASSERT_NE(holder, leaves.end());
      }
      if (holder != leaves.end()) {
        EXPECT_NE(std::find(asked.begin(), asked.end(), holder->first), asked.end());
      }
    }
    if (index) {
      EXPECT_EQ(detail::advise_keys(dir.db(), root, {{"zzz", ""}}).size(), 1u);
    } else {
      const auto long_row = detail::advise_rows(dir.db(), root, {40001});
      ASSERT_EQ(long_row.size(), 1u);
      EXPECT_NE(page_bytes(dir.db(), long_row[0]).find("long"), std::string::npos);
      EXPECT_EQ(detail::advise_rows(dir.db(), root, {1'000'000}).size(), 1u);
    }
    EXPECT_EQ(detail::advise_tree(dir.db(), root), pages.size());
  }
}

// The leaves of the tree `name` in key order, each with the ranks (in the
// tree's order, from 0) of the first entry it holds and of the one past
// its last, from SQLite's own account of the tree: an index keeps an entry
// in each interior cell, between the children that cell parts.
struct RankedLeaf {
  std::uint32_t page;
  std::int64_t first;
  std::int64_t end;
};
std::vector<RankedLeaf> ranked_leaves(Connection& c, const std::string& name) {
  auto st = c.prepare_uncached("SELECT path, pageno, pagetype, ncell FROM dbstat WHERE name = :name");
  EXPECT_TRUE(st);
  if (!st) return {};
  auto rows = st->bind(":name", name).all<std::string, std::int64_t, std::string, std::int64_t>();
  EXPECT_TRUE(rows);
  if (!rows) return {};
  std::map<std::string, std::tuple<std::uint32_t, bool, std::int64_t>> by_path;
  for (const auto& [path, page, type, cells] : *rows) {
    if (type != "overflow") by_path[path] = {static_cast<std::uint32_t>(page), type == "leaf", cells};
  }
  std::vector<RankedLeaf> leaves;
  std::int64_t rank = 0;
  const std::function<void(const std::string&)> visit = [&](const std::string& path) {
    const auto found = by_path.find(path);
    if (found == by_path.end()) return;
    const auto& [page, leaf, cells] = found->second;
    if (leaf) {
      leaves.push_back({page, rank, rank + cells});
      rank += cells;
      return;
    }
    for (std::int64_t i = 0; i <= cells; ++i) {
      char child[24];
      std::snprintf(child, sizeof child, "%.3llx/", static_cast<unsigned long long>(i));
      visit(path + child);
      if (i < cells) ++rank;
    }
  };
  visit("/");
  return leaves;
}

// Tables keyed as the store's links and threads' recency are: integers,
// some negative and some wide, and a text, an integer taken newest first
// and a text again.
void fill_keys(Connection& c) {
  exec(c,
       "CREATE TABLE links (address INTEGER NOT NULL, field INTEGER NOT NULL, entry INTEGER NOT NULL, "
       "PRIMARY KEY (address, field, entry)) WITHOUT ROWID");
  exec(c,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
       "INSERT INTO links SELECT (i % 50) - 10, i % 2, i * 1000003 - 20000000000 FROM n");
  exec(c, "CREATE TABLE recent (account TEXT NOT NULL, at INTEGER NOT NULL, id TEXT NOT NULL)");
  exec(c, "CREATE INDEX recent_key ON recent (account, at DESC, id)");
  exec(c,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
       "INSERT INTO recent SELECT 'a' || (i % 3), i / 7, printf('t%06d', i) FROM n");
  exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The leaves a range asks for are those that hold its entries, from the
// first to the last, and at most the leaf beside either end (where a range
// begins or ends at an entry of an interior page, the leaf before it is
// found on the way as well); with a limit, the first of them. Ranges of
// integer keys (several at once, single keys, one past every entry) and of
// a text with an integer newest first, checked against SQLite's own
// account of the trees' pages and the entries' order.
TEST_F(StoreWarm, AsksForTheLeavesOfARangeOfKeys) {
  if (!c().prepare_uncached("SELECT 1 FROM dbstat")) GTEST_SKIP() << "this SQLite has no dbstat table";
  ASSERT_NO_FATAL_FAILURE(fill_keys(c()));
  using detail::KeyRange;
  using detail::KeyValue;
  using I = std::int64_t;
  struct Case {
    std::string tree;
    std::vector<KeyRange> ranges;
    // Which entries (by their columns, in the tree's order) the ranges hold.
    std::string held;
    std::vector<bool> descending;
  };
  const auto key = [](I a, I f, I e) { return std::vector<KeyValue>{a, f, e}; };
  const std::vector<Case> cases = {
      {"links", {{key(-3, 1, -20000000000), key(-3, 1, 20000000000)}}, "address = -3 AND field = 1", {}},
      {"links",
       {{{I{-10}}, {I{-10}}}, {key(7, 1, 0), key(7, 1, 10000000000)}, {{I{30}, I{0}}, {I{30}, I{0}}}},
       "address = -10 OR (address = 7 AND field = 1 AND entry BETWEEN 0 AND 10000000000) OR "
       "(address = 30 AND field = 0)",
       {}},
      {"links",
       {{key(0, 0, I{10} * 1000003 - 20000000000), key(0, 0, I{10} * 1000003 - 20000000000)},
        {key(2, 0, I{39962} * 1000003 - 20000000000), key(2, 0, I{39962} * 1000003 - 20000000000)}},
       "(address = 0 AND entry = 10 * 1000003 - 20000000000) OR (address = 2 AND entry = 39962 * 1000003 - "
       "20000000000)",
       {}},
      {"recent_key", {{{"a1"}, {"a1", I{300}}}}, "account = 'a1' AND at >= 300", {false, true}},
      {"recent_key", {{{"a2", I{3000}}, {"a2", I{1500}}}}, "account = 'a2' AND at BETWEEN 1500 AND 3000", {false, true}},
      {"recent_key",
       {{{"a0", I{10}, "t000070"}, {"a0", I{10}, "t000075"}}},
       "account = 'a0' AND at = 10 AND id BETWEEN 't000070' AND 't000075'",
       {false, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.held);
    const bool links = k.tree == "links";
    const auto leaves = ranked_leaves(c(), k.tree);
    ASSERT_GT(leaves.size(), 50u);
    const std::string order = links ? "address, field, entry" : "account, at DESC, id, rowid";
    const std::int64_t entries = test::query_value<std::int64_t>(
        c(), "SELECT count(*) FROM " + std::string(links ? "links" : "recent"));
    ASSERT_EQ(leaves.back().end, entries);
    // The ranks of the range's entries.
    auto st = c().prepare_uncached("SELECT r FROM (SELECT row_number() OVER (ORDER BY " + order +
                                   ") - 1 AS r, * FROM " + (links ? "links" : "recent") + ") WHERE " + k.held);
    ASSERT_TRUE(st);
    auto ranks = st->all<std::int64_t>();
    ASSERT_TRUE(ranks);
    ASSERT_FALSE(ranks->empty());
    // The leaves that hold them, in key order, and their places.
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      for (const auto& [r] : *ranks) {
        if (r >= leaves[i].first && r < leaves[i].end) {
          holding.push_back(i);
          break;
        }
      }
    }
    const auto asked = detail::advise_ranges(dir.db(), root_of(c(), k.tree), k.ranges, k.descending);
    EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()).size(), asked.size());
    std::set<std::uint32_t> extra(asked.begin(), asked.end());
    for (const std::size_t i : holding) {
      EXPECT_EQ(extra.erase(leaves[i].page), 1u) << "leaf " << leaves[i].page << " not asked for";
    }
    // Each leaf asked for beyond those is beside one that holds entries.
    EXPECT_LE(extra.size(), 2 * k.ranges.size());
    for (const std::uint32_t page : extra) {
      const auto at = std::find_if(leaves.begin(), leaves.end(), [&](const RankedLeaf& l) { return l.page == page; });
      ASSERT_NE(at, leaves.end());
      const auto place = static_cast<std::size_t>(at - leaves.begin());
      EXPECT_TRUE(
          std::any_of(holding.begin(), holding.end(), [&](std::size_t h) { return h + 1 == place || place + 1 == h; }))
          << "leaf " << page;
    }
    if (k.ranges.size() == 1 && holding.size() > 3) {
      // The first of them in the range's order.
      const auto first = detail::advise_ranges(dir.db(), root_of(c(), k.tree), k.ranges, k.descending, 3);
      ASSERT_EQ(first.size(), 3u);
      std::vector<std::uint32_t> expected;
      for (const RankedLeaf& l : leaves) {
        if (expected.size() < 3 && std::find(asked.begin(), asked.end(), l.page) != asked.end()) {
          expected.push_back(l.page);
        }
      }
      EXPECT_EQ(first, expected);
    }
  }
  // A key past every entry asks for the last leaf; a range whose first key
  // is past its last, for at most one.
  const std::uint32_t links_root = root_of(c(), "links");
  EXPECT_EQ(detail::advise_ranges(dir.db(), links_root, {{{I{1000}}, {I{2000}}}}).size(), 1u);
  EXPECT_LE(detail::advise_ranges(dir.db(), links_root, {{{I{5}}, {I{4}}}}).size(), 1u);
  // A text against the integers, whose order puts every text after them.
  EXPECT_EQ(detail::advise_ranges(dir.db(), links_root, {{{"a"}, {"b"}}}).size(), 1u);
  EXPECT_TRUE(detail::advise_ranges(dir.path() / "absent.db", links_root, {{{I{1}}, {I{2}}}}).empty());
}

// A page of the scratch index overwritten with interior pages' bytes that
// point anywhere, a file cut short, a file that is not a database and one
// that is not there: the walk reads what it can and stops.
TEST_F(StoreWarm, DamagedOrForeignFilesWarmWhatTheyCan) {
  const std::uint32_t root = root_of(c(), "scratch_word");
  const auto pages = detail::tree_pages(dir.db(), root);
  const std::size_t whole = pages.size();
  ASSERT_GT(pages.size(), 3u);
  {
    // An interior page (type 0x02) of 100 cells whose offsets and right-most
    // child lie past the page and the file, in place of a page of the tree
    // below its root.
    std::fstream f(dir.db(), std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(4096, '\xff');
    junk[0] = '\x02';
    junk[3] = '\x00';
    junk[4] = '\x64';
    const std::uint32_t victim = pages[1] == root ? pages[2] : pages[1];
    f.seekp(static_cast<std::streamoff>(victim - 1) * 4096);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_LT(detail::tree_pages(dir.db(), root).size(), whole);
  const std::vector<std::pair<std::string, std::string>> keys = {{word_of(1), ""}, {word_of(9), ""}, {"zzz", ""}};
  EXPECT_LE(detail::advise_keys(dir.db(), root, keys).size(), keys.size());
  EXPECT_LE(detail::advise_ranges(dir.db(), root, {{{word_of(1)}, {word_of(9)}}}).size(), whole);
  EXPECT_LT(detail::advise_tree(dir.db(), root), whole);
  const std::atomic<bool> go_on{false};
  const std::vector<detail::WarmTree> scratch = {{"scratch_word", root, detail::WarmTree::Part::whole}};
  EXPECT_LE(detail::warm_file(dir.db(), scratch, std::uint64_t{1} << 30, go_on).pages, whole);

  std::filesystem::resize_file(dir.db(), 4096 * 3 + 100);
  EXPECT_LE(detail::tree_pages(dir.db(), root).size(), 3u);
  EXPECT_LE(detail::warm_file(dir.db(), scratch, std::uint64_t{1} << 30, go_on).pages, 3u);
  EXPECT_LE(detail::advise_keys(dir.db(), root, keys).size(), keys.size());

  {
    std::ofstream f(dir.db(), std::ios::binary | std::ios::trunc);
    f << "not a database, not at all, whatever its length might be: " << std::string(9000, 'z');
  }
  EXPECT_TRUE(detail::tree_pages(dir.db(), 1).empty());
  EXPECT_EQ(detail::warm_file(dir.db(), scratch, std::uint64_t{1} << 30, go_on).pages, 0u);
  EXPECT_EQ(detail::warm_file(dir.path() / "absent.db", scratch, std::uint64_t{1} << 30, go_on).pages, 0u);
  EXPECT_TRUE(detail::advise_keys(dir.db(), root, keys).empty());
  EXPECT_TRUE(detail::advise_ranges(dir.db(), root, {{{word_of(1)}, {word_of(9)}}}).empty());
  EXPECT_TRUE(detail::advise_rows(dir.path() / "absent.db", root, {1, 2}).empty());
  EXPECT_EQ(detail::advise_tree(dir.path() / "absent.db", root), 0u);
}

}  // namespace
}  // namespace vantle::store
