// Reading ahead, at open, the pages the first searches read (warm.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vantle/store/sqlite.hpp>

namespace vantle::store::detail {

// How much of a b-tree is read ahead: its interior pages (what every
// look-up in it passes through), those and its first `head_leaves` leaves
// in key order, or all of it.
struct WarmTree {
  enum class Part { interior, head, whole };
  std::string name;
  std::uint32_t root = 0;
  Part part = Part::interior;
  std::uint32_t head_leaves = 0;
};

// The trees of the file to read ahead, in the order they are read: every
// tree's interior pages first, then whole the small tables and indexes
// that every first search reads (the word index's structure, its lists of
// flagged and unread entries, its blocks), the newest threads' part of the
// threads' recency, and the map from the word index to the e-mails and
// the threads' recency by id, which a word's matches are looked up in one
// page a match. Names the schema lacks are left out.
std::expected<std::vector<WarmTree>, SqliteError> warm_plan(Connection& c);

struct WarmTally {
  std::uint64_t pages = 0;   // pages asked of the operating system
  std::uint64_t parsed = 0;  // interior pages read to find their children
};

// Has the operating system read the trees' pages of the database file into
// its cache, in the plan's order, at most `budget_bytes` of them. Only the
// pages of the file itself are read, not those of its write-ahead log: a
// tree changed since the last copy of the log is read ahead as it stood
// then, which costs a few pages that nothing reads. Nothing is written,
// and no lock is taken: the writer and the readers go on meanwhile.
// Stops early once `stop` is set, and waits while `reading` (the read jobs
// running, when given) is above 0. An unreadable file warms nothing.
WarmTally warm_file(const std::filesystem::path& db_file, const std::vector<WarmTree>& plan, std::uint64_t budget_bytes,
                    const std::atomic<bool>& stop, const std::atomic<int>* reading = nullptr);

// For look-ups whose pages are not yet in the operating system's cache (a
// search at once after a cold start reads its matches' rows one page a
// match, each in turn): asks the operating system to read, side by side and
// without waiting for them, the leaves that hold `rowids` of the table
// whose root is `root`, or the leaves where the entries of the index whose
// root is `root` begin with each pair of texts (its first two columns,
// compared as their bytes). On the way down each level's pages are asked
// for together, then its interior pages read. Only the file's pages count,
// as for the read-ahead: a tree changed since the last copy of the log is
// found as it stood then, which costs some reads nothing uses. Returns the
// leaves asked for: none when a page on the way does not read as the
// tree's (what was asked for before stays asked for), or when the file
// does not read.
std::vector<std::uint32_t> advise_rows(const std::filesystem::path& db_file, std::uint32_t root,
                                       std::vector<std::int64_t> rowids);
std::vector<std::uint32_t> advise_keys(const std::filesystem::path& db_file, std::uint32_t root,
                                       const std::vector<std::pair<std::string, std::string>>& keys);

// A value of an index's key column: an integer or a text.
using KeyValue = std::variant<std::int64_t, std::string>;

// The entries of an index whose first columns lie from `from` to `to`, both
// included (each gives the values of as many first columns as it holds; a
// key that begins with a bound is taken to be the same as the bound).
struct KeyRange {
  std::vector<KeyValue> from;
  std::vector<KeyValue> to;
};

// The same for the leaves that hold the entries of `ranges` in the index
// whose root is `root`, its columns compared as SQLite orders them (texts
// as their bytes, in a UTF-8 file only), those marked in `descending` the
// other way round. The leaves are the ones from each range's first entry
// to its last, and at most the edge leaf beyond either end when the range
// begins or ends at an interior page's entry. At most `most_leaves` are
// asked for, the first in the ranges' order (which is the index's order
// for ranges given in it that do not overlap).
std::vector<std::uint32_t> advise_ranges(const std::filesystem::path& db_file, std::uint32_t root,
                                         const std::vector<KeyRange>& ranges, const std::vector<bool>& descending = {},
                                         std::size_t most_leaves = static_cast<std::size_t>(-1));

// The same for every page of the tree whose root is `root` (a small tree a
// statement reads whole); returns the pages asked for.
std::size_t advise_tree(const std::filesystem::path& db_file, std::uint32_t root);

// The pages of one tree as warm_file would read them ahead (whole), for a
// check against SQLite's own account of the tree.
std::vector<std::uint32_t> tree_pages(const std::filesystem::path& db_file, std::uint32_t root);

}  // namespace vantle::store::detail
