// Reading ahead, at open, the pages the first searches read.
//
// After a start with the file out of the operating system's cache, a
// search reads each page it visits from the disk, one read at a time, and
// a word's first page visits some hundreds to some thousands of them: the
// map row and the thread's recency of each match, and on the way down each
// tree its interior pages. The trees the plan names are found page by page
// from their roots, with the file's own b-tree layout, and the operating
// system is asked to read their pages (POSIX_FADV_WILLNEED), some dozens
// at a time: it reads them side by side and in file order, where a search
// would wait for each in turn. While a read job runs, the read-ahead waits:
// the thread list's first page and a search at once after the open read
// their own pages first. The pages land in the operating
// system's cache, shared by every connection and given back under memory
// pressure; the process keeps only one page of its own.
#include "warm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

namespace vantle::store::detail {

namespace {

// The pages asked for at once (256 KiB): the reads that can stand before a
// search's in the disk's queue.
constexpr std::size_t window = 64;

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class PageFile {
 public:
  explicit PageFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    std::array<std::uint8_t, 100> header{};
    struct stat st {};
    if (::pread(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        std::memcmp(header.data(), "SQLite format 3", 16) != 0 || ::fstat(fd_, &st) != 0) {
      return;
    }
    // 1 stands for 65,536.
    const std::uint32_t size = be16(header.data() + 16) == 1 ? 65536 : be16(header.data() + 16);
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return;
    page_size_ = size;
    pages_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) / size,
                                                                std::numeric_limits<std::uint32_t>::max()));
    buffer_.resize(size);
  }
  ~PageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  bool usable() const { return page_size_ != 0; }
  std::uint32_t page_size() const { return page_size_; }

  enum class Kind { interior, leaf, unknown };

  // Reads page `n` and, when it is an interior page, appends its children
  // in key order. A page that is neither (a page freed or reused since the
  // log's last copy) is unknown, and nothing is appended.
  Kind read(std::uint32_t n, std::vector<std::uint32_t>& children) {
    if (n < 1 || n > pages_) return Kind::unknown;
    if (::pread(fd_, buffer_.data(), page_size_, offset(n)) != static_cast<ssize_t>(page_size_)) return Kind::unknown;
    // The first page holds the file's header before its tree page.
    const std::size_t h = n == 1 ? 100 : 0;
    const std::uint8_t type = buffer_[h];
    if (type == 0x0a || type == 0x0d) return Kind::leaf;
    if (type != 0x02 && type != 0x05) return Kind::unknown;
    const std::uint32_t cells = be16(&buffer_[h + 3]);
    if (h + 12 + 2 * std::size_t{cells} > page_size_) return Kind::unknown;
    const std::size_t before = children.size();
    for (std::uint32_t i = 0; i <= cells; ++i) {
      std::uint32_t child = 0;
      if (i < cells) {
        const std::uint32_t cell = be16(&buffer_[h + 12 + 2 * i]);
        if (cell < h + 12 || cell + 4 > page_size_) {
          children.resize(before);
          return Kind::unknown;
        }
        child = be32(&buffer_[cell]);
      } else {
        child = be32(&buffer_[h + 8]);  // the right-most child
      }
      if (child < 2 || child > pages_) {
        children.resize(before);
        return Kind::unknown;
      }
      children.push_back(child);
    }
    return Kind::interior;
  }

  // Has the operating system read the pages (any order) into its cache, in
  // runs of neighbouring pages, a window of `window` pages at a time: the
  // window is asked for at once and then read, which waits for it, so that
  // no more than a window's reads stand in the disk's queue before a read
  // of another thread. `go_on` is asked before each window (it may wait);
  // false ends the read-ahead. Returns the pages asked for.
  std::size_t read_ahead(std::vector<std::uint32_t> pages, const std::function<bool()>& go_on) {
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    std::size_t asked = 0;
    for (std::size_t from = 0; from < pages.size();) {
      if (!go_on()) break;
      const std::size_t to = std::min(pages.size(), from + window);
      for (std::size_t i = from; i < to;) {
        std::size_t j = i + 1;
        while (j < to && pages[j] == pages[j - 1] + 1) ++j;
        (void)::posix_fadvise(fd_, offset(pages[i]), static_cast<off_t>(j - i) * page_size_, POSIX_FADV_WILLNEED);
        i = j;
      }
      for (std::size_t i = from; i < to; ++i) (void)::pread(fd_, buffer_.data(), page_size_, offset(pages[i]));
      asked += to - from;
      from = to;
    }
    return asked;
  }

 private:
  off_t offset(std::uint32_t page) const { return static_cast<off_t>(page - 1) * page_size_; }

  int fd_ = -1;
  std::uint32_t page_size_ = 0;
  std::uint32_t pages_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Walks one tree level by level from its root, handing each level's pages
// (in key order) to `level` before they are read; `level` may shorten the
// list (what is left is what is read). The leaf level is handed over but
// not read; with `interior_only` it is not handed over either (the first
// page of a level is read first to tell).
void walk(PageFile& file, std::uint32_t root, bool interior_only,
          const std::function<void(std::vector<std::uint32_t>& pages, bool leaves)>& level,
          const std::atomic<bool>& stop, std::uint64_t& parsed) {
  std::vector<std::uint32_t> pages{root};
  bool leaves = false;
  {
    std::vector<std::uint32_t> none;
    const auto kind = file.read(root, none);
    ++parsed;
    if (kind == PageFile::Kind::unknown) return;
    leaves = kind == PageFile::Kind::leaf;
  }
  // A tree is a few levels deep; the bound only guards against a cycle in
  // a page that changed under the walk.
  for (int depth = 0; depth < 16 && !pages.empty() && !stop.load(std::memory_order_relaxed); ++depth) {
    if (leaves && interior_only) return;
    level(pages, leaves);
    if (leaves || pages.empty()) return;
    std::vector<std::uint32_t> next;
    for (const std::uint32_t p : pages) {
      if (stop.load(std::memory_order_relaxed)) return;
      ++parsed;
      if (file.read(p, next) != PageFile::Kind::interior) return;
    }
    if (next.empty()) return;
    std::vector<std::uint32_t> none;
    ++parsed;
    const auto kind = file.read(next.front(), none);
    if (kind == PageFile::Kind::unknown) return;
    leaves = kind == PageFile::Kind::leaf;
    pages = std::move(next);
  }
}

}  // namespace

std::expected<std::vector<WarmTree>, SqliteError> warm_plan(Connection& c) {
  using Part = WarmTree::Part;
  // The newest threads' part of their recency: the walk down a page of a
  // search's threads, and the count before it (16,384 threads, some 150
  // leaves).
  constexpr std::uint32_t recency_head = 192;
  struct Wanted {
    std::string_view name;
    Part part;
    std::uint32_t head = 0;
  };
  static constexpr std::array<Wanted, 17> wanted = {{
      {"sqlite_schema", Part::whole},
      {"emails_fts_idx", Part::whole},
      {"emails_fts_config", Part::whole},
      {"fts_words", Part::whole},
      {"fts_blocks", Part::whole},
      {"fts_flagged", Part::whole},
      {"fts_unread", Part::whole},
      {"addresses_fts_idx", Part::whole},
      {"addresses_fts_config", Part::whole},
      {"addresses_fts_data", Part::whole},
      {"addresses", Part::whole},
      {"idx_addresses", Part::whole},
      {"email_addresses_new", Part::whole},
      {"idx_threads_recency", Part::head, recency_head},
      {"fts_map", Part::whole},
      {"idx_threads_newest", Part::whole},
      {"email_addresses", Part::whole},
  }};
  auto st = c.prepare_uncached("SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0 ORDER BY rootpage");
  if (!st) return std::unexpected(std::move(st.error()));
  auto rows = st->all<std::string, std::int64_t>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<WarmTree> plan;
  plan.push_back({"sqlite_schema", 1, Part::interior});
  for (const auto& [name, root] : *rows) {
    if (root > 1 && root <= std::numeric_limits<std::uint32_t>::max()) {
      plan.push_back({name, static_cast<std::uint32_t>(root), Part::interior});
    }
  }
  const std::size_t trees = plan.size();
  for (const Wanted& w : wanted) {
    for (std::size_t i = 0; i < trees; ++i) {
      if (plan[i].name == w.name) plan.push_back({plan[i].name, plan[i].root, w.part, w.head});
    }
  }
  return plan;
}

WarmTally warm_file(const std::filesystem::path& db_file, const std::vector<WarmTree>& plan,
                    std::uint64_t budget_bytes, const std::atomic<bool>& stop, const std::atomic<int>* reading) {
  WarmTally tally;
  PageFile file(db_file);
  if (!file.usable()) return tally;
  const std::uint64_t budget = budget_bytes / file.page_size();
  // A read job waits for its pages one at a time: it goes first.
  const auto go_on = [&] {
    while (reading && reading->load(std::memory_order_relaxed) > 0 && !stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !stop.load(std::memory_order_relaxed);
  };
  for (const WarmTree& tree : plan) {
    if (tally.pages >= budget || !go_on()) break;
    const bool interior_only = tree.part == WarmTree::Part::interior;
    walk(
        file, tree.root, interior_only,
        [&](std::vector<std::uint32_t>& pages, bool leaves) {
          if (leaves && tree.part == WarmTree::Part::head && pages.size() > tree.head_leaves) {
            pages.resize(tree.head_leaves);
          }
          const std::uint64_t room = budget > tally.pages ? budget - tally.pages : 0;
          if (pages.size() > room) pages.resize(room);
          tally.pages += file.read_ahead(pages, go_on);
        },
        stop, tally.parsed);
  }
  return tally;
}

std::vector<std::uint32_t> tree_pages(const std::filesystem::path& db_file, std::uint32_t root) {
  std::vector<std::uint32_t> all;
  PageFile file(db_file);
  if (!file.usable()) return all;
  const std::atomic<bool> never{false};
  std::uint64_t parsed = 0;
  walk(
      file, root, false,
      [&](std::vector<std::uint32_t>& pages, bool) { all.insert(all.end(), pages.begin(), pages.end()); }, never,
      parsed);
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace vantle::store::detail
