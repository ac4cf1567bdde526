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
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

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
    if (header[20] >= size - 480) return;
    page_size_ = size;
    usable_size_ = size - header[20];
    utf8_ = be32(header.data() + 56) == 1;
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
  // The bytes of each page a cell may fill (the page less its reserved end).
  std::uint32_t usable_size() const { return usable_size_; }
  bool utf8() const { return utf8_; }
  std::uint32_t pages() const { return pages_; }

  // Reads page `n` into the buffer; its tree page starts at the returned
  // offset (after the file's header on the first page). Empty when the page
  // cannot be read.
  std::optional<std::size_t> load(std::uint32_t n) {
    if (n < 1 || n > pages_) return std::nullopt;
    if (::pread(fd_, buffer_.data(), page_size_, offset(n)) != static_cast<ssize_t>(page_size_)) return std::nullopt;
    return n == 1 ? 100 : 0;
  }
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }

  // Asks the operating system to read page `n`, without waiting for it.
  void advise(std::uint32_t n) {
    if (n >= 1 && n <= pages_) (void)::posix_fadvise(fd_, offset(n), page_size_, POSIX_FADV_WILLNEED);
  }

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
  std::uint32_t usable_size_ = 0;
  bool utf8_ = false;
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

// A varint of the file's format at `p` into `v`: the bytes it takes, 0 when
// it runs past `end`.
std::size_t varint(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      v = (v << 8) | p[i];
      return 9;
    }
    v = (v << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// Where a probe's key stands against an interior cell's key: before it,
// the same, after it, or nowhere (a cell that does not read).
enum class Order { before, same, after, unknown };

// Descends the tree at `root` with `probes` probes, all of a level's pages
// asked for at once, to the leaves that hold them, which are asked for and
// not waited for; `order(page, cell, probe, upper)` places a probe (with
// `ranged`, the probe's first key, or with `upper` its last) against the
// key of the cell at that offset of an interior page of type `interior`
// (the buffer's page). A probe goes down the child where its key is at
// most the cell's key; a range goes down that of its first key, that of
// its last (the first cell whose key is past it) and every child between.
// At most `most` pages are asked for at each level, the first in the
// probes' order (each level's pages are kept in the order they are found).
// Returns the leaves asked for; a page that does not read as the tree's
// ends the descent where it is.
template <class OrderOf>
std::vector<std::uint32_t> advise_leaves(PageFile& file, std::uint32_t root, std::uint8_t interior, std::size_t probes,
                                         bool ranged, std::size_t most, const OrderOf& order) {
  using Level = std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>>;
  Level level(1, {root, {}});
  for (std::size_t i = 0; i < probes; ++i) level[0].second.push_back(i);
  const std::uint8_t leaf = interior == 0x05 ? 0x0d : 0x0a;
  for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
    // A tree's leaves are all as deep: the level's first page tells.
    const auto first = file.load(level.front().first);
    if (!first) return {};
    if (file.buffer()[*first] == leaf) {
      std::vector<std::uint32_t> leaves;
      for (const auto& entry : level) leaves.push_back(entry.first);
      return leaves;
    }
    Level next;
    std::map<std::uint32_t, std::size_t> placed;
    for (const auto& [page, at] : level) {
      const auto h = file.load(page);
      if (!h) return {};
      const std::uint8_t* p = file.buffer().data();
      const std::size_t size = file.usable_size();
      if (p[*h] != interior) return {};
      const std::uint32_t cells = be16(p + *h + 3);
      if (*h + 12 + 2 * std::size_t{cells} > size) return {};
      const auto cell_at = [&](std::uint32_t i) -> std::optional<std::size_t> {
        const std::size_t cell = be16(p + *h + 12 + 2 * i);
        if (cell < *h + 12 || cell + 5 > size) return std::nullopt;
        return cell;
      };
      // The first cell whose key the probe's key is at most (with `past`,
      // before); past the last, the right-most child.
      const auto child_index = [&](std::size_t probe, bool upper, bool past) -> std::optional<std::uint32_t> {
        std::uint32_t lo = 0, hi = cells;
        while (lo < hi) {
          const std::uint32_t mid = lo + (hi - lo) / 2;
          const auto cell = cell_at(mid);
          if (!cell) return std::nullopt;
          const Order where = order(p, *cell, probe, upper);
          if (where == Order::unknown) return std::nullopt;
          if (where == Order::before || (where == Order::same && !past)) {
            hi = mid;
          } else {
            lo = mid + 1;
          }
        }
        return lo;
      };
      for (const std::size_t probe : at) {
        const auto from = child_index(probe, false, false);
        const auto to = ranged ? child_index(probe, true, true) : from;
        if (!from || !to) return {};
        for (std::uint32_t i = *from; i <= *to; ++i) {
          std::uint32_t child = be32(p + *h + 8);
          if (i < cells) {
            const auto cell = cell_at(i);
            if (!cell) return {};
            child = be32(p + *cell);
          }
          if (child < 2 || child > file.pages()) return {};
          auto it = placed.find(child);
          if (it == placed.end()) {
            if (next.size() == most) break;
            it = placed.emplace(child, next.size()).first;
            next.emplace_back(child, std::vector<std::size_t>());
          }
          next[it->second].second.push_back(probe);
        }
      }
    }
    for (const auto& entry : next) file.advise(entry.first);
    level = std::move(next);
  }
  return {};
}

// A text field of the record whose header starts at `record` (the cell's
// bytes on its page end at `end`): its bytes and where the next field's
// serial type and body are. Empty when the field is not a text.
struct RecordReader {
  const std::uint8_t* record;
  const std::uint8_t* end;
  const std::uint8_t* type_at = nullptr;
  const std::uint8_t* types_end = nullptr;
  const std::uint8_t* body_at = nullptr;

  bool start() {
    std::uint64_t header = 0;
    const std::size_t n = varint(record, end, header);
    if (n == 0 || header < n || header > static_cast<std::uint64_t>(end - record)) return false;
    type_at = record + n;
    types_end = record + header;
    body_at = types_end;
    return true;
  }
  // A field of a key: NULL, an integer, a text or a blob (a real, which no
  // key compared here holds, is left unread).
  struct Field {
    enum class Kind { null, integer, text, blob } kind;
    std::int64_t integer = 0;
    std::string_view bytes;
  };
  std::optional<Field> field() {
    std::uint64_t type = 0;
    const std::size_t n = type_at < types_end ? varint(type_at, types_end, type) : 0;
    if (n == 0 || type == 7 || type == 10 || type == 11) return std::nullopt;
    static constexpr std::array<std::uint8_t, 7> int_bytes = {0, 1, 2, 3, 4, 6, 8};
    const std::uint64_t length = type >= 12 ? (type - 12) / 2 : type <= 6 ? int_bytes[type] : 0;
    if (length > static_cast<std::uint64_t>(end - body_at)) return std::nullopt;
    Field f{Field::Kind::null, 0, {}};
    if (type >= 1 && type <= 6) {
      // Big-endian, two's complement: the first byte's sign carries.
      std::uint64_t v = (body_at[0] & 0x80) ? ~std::uint64_t{0} : 0;
      for (std::uint64_t i = 0; i < length; ++i) v = (v << 8) | body_at[i];
      f = {Field::Kind::integer, static_cast<std::int64_t>(v), {}};
    } else if (type == 8 || type == 9) {
      f = {Field::Kind::integer, type == 9 ? 1 : 0, {}};
    } else if (type >= 12) {
      f = {type % 2 == 1 ? Field::Kind::text : Field::Kind::blob, 0,
           std::string_view(reinterpret_cast<const char*>(body_at), length)};
    }
    type_at += n;
    body_at += length;
    return f;
  }
  std::optional<std::string_view> text() {
    std::uint64_t type = 0;
    const std::size_t n = type_at < types_end ? varint(type_at, types_end, type) : 0;
    if (n == 0 || type < 13 || type % 2 == 0) return std::nullopt;
    const std::uint64_t length = (type - 13) / 2;
    if (length > static_cast<std::uint64_t>(end - body_at)) return std::nullopt;
    type_at += n;
    const std::string_view out(reinterpret_cast<const char*>(body_at), length);
    body_at += length;
    return out;
  }
};

// The key of an index's interior cell at `cell` of the page `p`: its left
// child, the key's size, then the key (a record) or as much of it as the
// page holds before the rest goes to overflow pages. Empty when the cell
// does not read.
std::optional<RecordReader> index_key(const PageFile& file, const std::uint8_t* p, std::size_t cell) {
  const std::uint64_t usable = file.usable_size();
  // The most of a cell's payload an index page holds, and the least it keeps.
  const std::uint64_t most = (usable - 12) * 64 / 255 - 23;
  const std::uint64_t least = (usable - 12) * 32 / 255 - 23;
  const std::uint8_t* const page_end = p + usable;
  std::uint64_t payload = 0;
  const std::size_t n = varint(p + cell + 4, page_end, payload);
  if (n == 0) return std::nullopt;
  std::uint64_t local = payload;
  if (payload > most) {
    const std::uint64_t k = least + (payload - least) % (usable - 4);
    local = k <= most ? k : least;
  }
  const std::uint8_t* record = p + cell + 4 + n;
  if (local > static_cast<std::uint64_t>(page_end - record)) return std::nullopt;
  RecordReader r{record, record + local};
  if (!r.start()) return std::nullopt;
  return r;
}

// Where `value` stands against a key's field, in the order of the index's
// column (NULL, then the numbers, the texts and the blobs; texts and blobs
// by their bytes).
Order order_of(const KeyValue& value, const RecordReader::Field& f) {
  using Kind = RecordReader::Field::Kind;
  const auto of = [](auto a, auto b) { return a < b ? Order::before : a == b ? Order::same : Order::after; };
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    if (f.kind == Kind::null) return Order::after;
    if (f.kind == Kind::integer) return of(*n, f.integer);
    return Order::before;
  }
  const std::string_view text = std::get<std::string>(value);
  if (f.kind == Kind::text) return of(text.compare(f.bytes), 0);
  return f.kind == Kind::blob ? Order::before : Order::after;
}

}  // namespace

std::vector<std::uint32_t> advise_rows(const std::filesystem::path& db_file, std::uint32_t root,
                                       std::vector<std::int64_t> rowids) {
  PageFile file(db_file);
  if (!file.usable() || rowids.empty()) return {};
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  // A table's interior cell: its left child, then the largest row id under it.
  return advise_leaves(file, root, 0x05, rowids.size(), false, std::numeric_limits<std::size_t>::max(),
                       [&](const std::uint8_t* p, std::size_t cell, std::size_t i, bool) {
                         std::uint64_t key = 0;
                         if (varint(p + cell + 4, p + file.usable_size(), key) == 0) return Order::unknown;
                         const auto k = static_cast<std::int64_t>(key);
                         return rowids[i] < k ? Order::before : rowids[i] == k ? Order::same : Order::after;
                       });
}

std::vector<std::uint32_t> advise_keys(const std::filesystem::path& db_file, std::uint32_t root,
                                       const std::vector<std::pair<std::string, std::string>>& keys) {
  PageFile file(db_file);
  // A text is compared as its bytes, which are UTF-8 only in a UTF-8 file.
  if (!file.usable() || !file.utf8() || keys.empty()) return {};
  // The key's first two fields are compared with the probe's as their bytes are.
  return advise_leaves(file, root, 0x02, keys.size(), false, std::numeric_limits<std::size_t>::max(),
                       [&](const std::uint8_t* p, std::size_t cell, std::size_t i, bool) {
                         auto r = index_key(file, p, cell);
                         if (!r) return Order::unknown;
                         const auto a = r->text();
                         if (!a) return Order::unknown;
                         if (keys[i].first != *a) return keys[i].first < *a ? Order::before : Order::after;
                         const auto b = r->text();
                         if (!b) return Order::unknown;
                         return keys[i].second < *b ? Order::before : keys[i].second == *b ? Order::same : Order::after;
                       });
}

std::vector<std::uint32_t> advise_ranges(const std::filesystem::path& db_file, std::uint32_t root,
                                         const std::vector<KeyRange>& ranges, const std::vector<bool>& descending,
                                         std::size_t most_leaves) {
  PageFile file(db_file);
  if (!file.usable() || ranges.empty() || most_leaves == 0) return {};
  const bool texts = std::any_of(ranges.begin(), ranges.end(), [](const KeyRange& r) {
    const auto text = [](const KeyValue& v) { return std::holds_alternative<std::string>(v); };
    return std::any_of(r.from.begin(), r.from.end(), text) || std::any_of(r.to.begin(), r.to.end(), text);
  });
  if (texts && !file.utf8()) return {};
  // The bound's columns against the key's first ones, each in its column's
  // order: a bound is the same as every key that begins with it.
  return advise_leaves(file, root, 0x02, ranges.size(), true, most_leaves,
                       [&](const std::uint8_t* p, std::size_t cell, std::size_t i, bool upper) {
                         const std::vector<KeyValue>& bound = upper ? ranges[i].to : ranges[i].from;
                         auto r = index_key(file, p, cell);
                         if (!r) return Order::unknown;
                         for (std::size_t column = 0; column < bound.size(); ++column) {
                           const auto f = r->field();
                           if (!f) return Order::unknown;
                           Order o = order_of(bound[column], *f);
                           if (o == Order::same) continue;
                           if (column < descending.size() && descending[column]) {
                             o = o == Order::before ? Order::after : Order::before;
                           }
                           return o;
                         }
                         return Order::same;
                       });
}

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

WarmTally warm_file(const std::filesystem::path& db_file, const std::vector<WarmTree>& plan, std::uint64_t budget_bytes,
                    const std::atomic<bool>& stop, const std::atomic<int>* reading) {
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

std::size_t advise_tree(const std::filesystem::path& db_file, std::uint32_t root) {
  PageFile file(db_file);
  if (!file.usable()) return 0;
  const std::atomic<bool> never{false};
  std::uint64_t parsed = 0;
  std::size_t asked = 0;
  // Each level is asked for before the walk reads its interior pages.
  walk(
      file, root, false,
      [&](std::vector<std::uint32_t>& pages, bool) {
        for (const std::uint32_t p : pages) file.advise(p);
        asked += pages.size();
      },
      never, parsed);
  return asked;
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
