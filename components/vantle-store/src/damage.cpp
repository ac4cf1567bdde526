// A damaged database file: noticing it in a job's error, the marker that
// carries the finding to the next start, setting the file aside, and
// copying out of it what only this machine holds.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vantle/base/log.hpp>
#include <vantle/store/store.hpp>

#include "damage.hpp"
#include "log.hpp"

namespace vantle::store {

namespace fs = std::filesystem;

namespace detail {

void note_error(StoreHealth& health, const StoreError& e) noexcept {
  const StoreFault fault = fault_of(e);
  // A damaged search index is built anew from the mail: the file stays.
  if (fault == StoreFault::index_damaged) return note_index_damage(health, e);
  if (fault != StoreFault::damaged) return;
  try {
    base::MutexLock lock(health.mutex);
    if (health.damage) return;
    health.damage = e.message();
    // The finding must outlive this run: after a restart the damaged pages
    // may not be read for a long time, and the mail would look complete.
    const int fd = ::open(health.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = false;
    if (fd >= 0) {
      const std::string& text = *health.damage;
      written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      written = ::close(fd) == 0 && written;
    }
    log.error("the database file is damaged; it is set aside at the next start",
              {{"error", *health.damage}, {"marker", health.marker.string()}, {"marker_written", written}});
  } catch (...) {
    // Out of memory while noting it: the error itself still reaches its caller.
  }
}

}  // namespace detail

std::optional<std::string> Store::damage() const {
  if (!health_) return std::nullopt;
  base::MutexLock lock(health_->mutex);
  return health_->damage;
}

fs::path Store::damage_marker(const fs::path& db_file) {
  fs::path marker = db_file;
  marker += "-damaged";
  return marker;
}

fs::path Store::salvage_marker(const fs::path& db_file) {
  fs::path mark = db_file;
  mark += "-salvage";
  return mark;
}

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// Flushes the folder's entries (a rename, a new or removed file) to disk.
std::expected<void, std::error_code> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  const bool synced = ::fsync(fd) == 0;
  const std::error_code ec = errno_code();
  ::close(fd);
  if (!synced) return std::unexpected(ec);
  return {};
}

// The mark naming `aside`, on disk before anything is renamed: written
// beside it, flushed, renamed into place and the folder flushed.
std::expected<void, std::error_code> write_salvage_mark(const fs::path& mark, const fs::path& aside) {
  fs::path tmp = mark;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_code());
  const std::string text = aside.string();
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const std::error_code ec = errno_code();
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(tmp.c_str(), mark.c_str()) != 0) {
    const std::error_code failed = written ? errno_code() : ec;
    ::unlink(tmp.c_str());
    return std::unexpected(failed);
  }
  return sync_folder(mark.parent_path().empty() ? fs::path(".") : mark.parent_path());
}

// The file a salvage mark names; absent without a mark or for one that
// does not read.
std::optional<fs::path> read_salvage_mark(const fs::path& mark) {
  const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;) text.append(buf, n);
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::expected<std::optional<fs::path>, std::error_code> Store::set_aside_if_damaged(const fs::path& db_file,
                                                                                    std::int64_t now) {
  std::error_code ec;
  const fs::path marker = damage_marker(db_file);
  const fs::path mark = salvage_marker(db_file);
  const std::optional<fs::path> pending = read_salvage_mark(mark);
  // A marker whose file is gone already (moved away by the user, or set
  // aside by a start that ended before it removed the marker) has nothing
  // left to set aside.
  if (present(marker) && present(db_file)) {
    // A start that ended while renaming left the name it chose in the mark:
    // the renames left are done under that name, so the log stays with its
    // file.
    fs::path aside;
    if (pending && !present(*pending)) {
      aside = *pending;
    } else {
      const std::time_t t = static_cast<std::time_t>(now);
      std::tm utc{};
      ::gmtime_r(&t, &utc);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
      aside = db_file;
      aside += std::string(".damaged-") + stamp;
      // Two starts within the same second after a failed one: never over an
      // earlier copy.
      for (int n = 1; present(aside); ++n) {
        aside = db_file;
        aside += fmt::format(".damaged-{}-{}", stamp, n);
      }
    }
    // Until the salvage has committed, the mark is what finds this file
    // again: a start that ends between the renames and the salvage would
    // otherwise open an empty file, signed out, with the drafts, the outbox
    // and the queued changes left behind in the file set aside.
    if (auto written = write_salvage_mark(mark, aside); !written) return std::unexpected(written.error());
    // The log and the index go with the file: the log holds committed
    // changes that the file alone lacks.
    for (const char* suffix : {"-wal", "-shm", ""}) {
      fs::path from = db_file;
      from += suffix;
      fs::path to = aside;
      to += suffix;
      if (!present(from) || present(to)) continue;
      fs::rename(from, to, ec);
      if (ec) return std::unexpected(ec);
    }
    if (auto synced = sync_folder(db_file.parent_path().empty() ? fs::path(".") : db_file.parent_path()); !synced)
      return std::unexpected(synced.error());
    fs::remove(marker, ec);
    return std::optional<fs::path>(aside);
  }
  fs::remove(marker, ec);
  if (pending && present(*pending)) return std::optional<fs::path>(*pending);
  fs::remove(mark, ec);
  return std::optional<fs::path>();
}

namespace detail {

void salvage_done(const fs::path& db_file) {
  std::error_code ec;
  const fs::path mark = Store::salvage_marker(db_file);
  if (!fs::remove(mark, ec) || ec) return;
  // A removal lost in a crash would salvage again over what the user has
  // changed since.
  if (auto synced = sync_folder(db_file.parent_path().empty() ? fs::path(".") : db_file.parent_path()); !synced)
    log.warn("the salvage mark's removal may not be on disk", {{"error", synced.error().message()}});
}

}  // namespace detail

namespace {

// The user's own data, table by table: what the server does not hold (or
// not yet), or what finds the account again. Meta keeps only the sign-in's
// two settings and the mark of a sign-out not yet finished (which removes
// the rows kept here at the next start): the rest of it is about the copy
// of the mail.
struct SalvageTable {
  const char* name;
  const char* where;  // restricts the rows read; empty for all
};
constexpr SalvageTable kSalvaged[] = {
    {"meta", "key IN ('account.host', 'account.email', 'account.sign_out_pending')"},
    {"accounts", ""},
    {"pending_ops", ""},
    {"drafts", ""},
    {"outbox", ""},
};

std::vector<std::string> column_names(sqlite3* db, const char* table) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = fmt::format("PRAGMA table_info(\"{}\")", table);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* name = sqlite3_column_text(st, 1);
      if (name) out.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  sqlite3_finalize(st);
  return out;
}

SqliteError error_of(sqlite3* db) { return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// Copies the table's readable rows: forward in row order until the first
// row that does not read, then backward from the end down to it, so that
// damage in the middle costs only the rows it holds.
std::expected<Store::SalvagedTable, StoreError> salvage_table(sqlite3* from, Connection& to, const SalvageTable& t) {
  Store::SalvagedTable out{t.name, 0, false};
  const std::vector<std::string> target = column_names(to.handle(), t.name);
  const std::vector<std::string> source = column_names(from, t.name);
  std::vector<std::string> columns;
  for (const auto& c : target)
    if (std::find(source.begin(), source.end(), c) != source.end()) columns.push_back(c);
  if (columns.empty()) return out;
  std::string list, params;
  for (const auto& c : columns) {
    list += (list.empty() ? "\"" : ", \"") + c + "\"";
    params += params.empty() ? "?" : ", ?";
  }
  const std::string filter = *t.where ? fmt::format(" AND ({})", t.where) : std::string();
  const std::string insert = fmt::format("INSERT OR IGNORE INTO \"{}\" ({}) VALUES ({})", t.name, list, params);
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(to.handle(), insert.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
    sqlite3_finalize(ins);
    return std::unexpected(StoreError(error_of(to.handle())));
  }

  std::optional<StoreError> write_error;
  // False when the reading stopped at a row that does not read.
  auto copy = [&](const std::string& sql, std::int64_t bound, std::optional<std::int64_t>* last) -> bool {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(from, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return false;
    }
    sqlite3_bind_int64(st, 1, bound);
    bool clean = true;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        clean = false;
        break;
      }
      if (last) *last = sqlite3_column_int64(st, 0);
      for (std::size_t i = 0; i < columns.size(); ++i)
        sqlite3_bind_value(ins, static_cast<int>(i + 1), sqlite3_column_value(st, static_cast<int>(i + 1)));
      const int wrc = sqlite3_step(ins);
      if (wrc != SQLITE_DONE) {
        write_error = StoreError(error_of(to.handle()));
        sqlite3_reset(ins);
        break;
      }
      out.rows += static_cast<std::size_t>(sqlite3_changes(to.handle()));
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
    }
    sqlite3_finalize(st);
    return clean;
  };

  std::optional<std::int64_t> last_good;
  const bool forward = copy(
      fmt::format("SELECT rowid, {} FROM \"{}\" WHERE rowid > ?1{} ORDER BY rowid", list, t.name, filter),
      std::numeric_limits<std::int64_t>::min(), &last_good);
  if (!write_error && !forward) {
    copy(fmt::format("SELECT rowid, {} FROM \"{}\" WHERE rowid > ?1{} ORDER BY rowid DESC", list, t.name, filter),
         last_good.value_or(std::numeric_limits<std::int64_t>::min()), nullptr);
  }
  sqlite3_finalize(ins);
  if (write_error) return std::unexpected(std::move(*write_error));
  out.complete = forward;
  return out;
}

}  // namespace

namespace detail {

std::expected<std::vector<Store::SalvagedTable>, StoreError> salvage(Connection& to, const fs::path& damaged) {
  std::vector<Store::SalvagedTable> out;
  sqlite3* from = nullptr;
  configure_library();
  // Read-only: the copy set aside stays as it was found (a writing
  // connection would fold its log into it when it closes).
  const int rc = sqlite3_open_v2(damaged.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(from);
    for (const auto& t : kSalvaged) out.push_back({t.name, 0, false});
    return out;
  }
  sqlite3_busy_timeout(from, 5000);
  if (auto begun = to.execute("BEGIN IMMEDIATE"); !begun) {
    sqlite3_close(from);
    return std::unexpected(StoreError(std::move(begun.error())));
  }
  for (const auto& t : kSalvaged) {
    auto copied = salvage_table(from, to, t);
    if (!copied) {
      to.rollback_if_open();
      sqlite3_close(from);
      return std::unexpected(std::move(copied.error()));
    }
    out.push_back(std::move(*copied));
  }
  sqlite3_close(from);
  if (auto committed = to.execute("COMMIT"); !committed) {
    to.rollback_if_open();
    return std::unexpected(StoreError(std::move(committed.error())));
  }
  return out;
}

}  // namespace detail

}  // namespace vantle::store
