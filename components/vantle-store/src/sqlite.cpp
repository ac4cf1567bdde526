// The SQLite layer: connections, the statement cache, binding and the strict
// column getters.
#include <vantle/store/sqlite.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include <vantle/json/unicode.hpp>

#include "fts.hpp"
#include "fts_known_rows.hpp"
#include "search_text.hpp"

namespace vantle::store {

namespace detail {

// The compiled statements of one connection that are not lent out, each
// stamped with its last use; the least recently used goes first when the
// cache is full. Lent statements are not in the cache; they come back with
// their SQL text when released, so a statement is either here or in exactly
// one Statement, and taking or returning one allocates nothing.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity + 1); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& e : entries_) sqlite3_finalize(e.stmt);
  }

  // The cached statement for `sql` with its text, taken out of the cache;
  // a null statement when none.
  std::pair<sqlite3_stmt*, std::string> take(std::string_view sql) {
    auto it = find(sql);
    if (it == entries_.end()) return {nullptr, std::string()};
    std::pair<sqlite3_stmt*, std::string> out{it->stmt, std::move(it->sql)};
    if (it != entries_.end() - 1) *it = std::move(entries_.back());
    entries_.pop_back();
    return out;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    if (find(sql) != entries_.end()) {
      // Two copies were lent at once; keep one.
      sqlite3_finalize(stmt);
      return;
    }
    entries_.push_back(Entry{std::move(sql), stmt, ++clock_});
    if (entries_.size() > capacity_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& x, const Entry& y) { return x.used < y.used; });
      sqlite3_finalize(oldest->stmt);
      if (oldest != entries_.end() - 1) *oldest = std::move(entries_.back());
      entries_.pop_back();
    }
  }

  std::uint64_t compiled = 0;

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    std::uint64_t used;
  };
  std::vector<Entry>::iterator find(std::string_view sql) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.sql == sql; });
  }
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace detail

namespace {

SqliteError error_of(sqlite3* db) {
  if (!db) return SqliteError{SQLITE_NOMEM, "out of memory"};
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3_stmt* stmt, std::string sql, detail::StatementCache* home)
    : stmt_(stmt), sql_(std::move(sql)), home_(home) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      home_(other.home_),
      next_index_(other.next_index_),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    home_ = other.home_;
    next_index_ = other.next_index_;
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  reset();
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (home_) {
    try {
      home_->give_back(std::move(sql_), stmt);
      return;
    } catch (...) {
      // Out of memory while caching: compiling again later is the only cost.
    }
  }
  sqlite3_finalize(stmt);
}

void Statement::reset() noexcept {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
  next_index_ = 1;
}

int Statement::index_of(std::string_view name) {
  if (bind_error_) return 0;
  // Names are mostly bound in the order the SQL text first uses them, which
  // is SQLite's numbering: the parameter after the last one bound is tried
  // before a search by name.
  if (next_index_ <= sqlite3_bind_parameter_count(stmt_)) {
    const char* guess = sqlite3_bind_parameter_name(stmt_, next_index_);
    if (guess && std::string_view(guess) == name) return next_index_++;
  }
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) {
    bind_error_ = SqliteError{SQLITE_RANGE, fmt::format("no such parameter: {}", name)};
  } else {
    next_index_ = index + 1;
  }
  return index;
}

Statement& Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) {
    if (rc == SQLITE_RANGE) {
      bind_error_ = SqliteError{rc, "parameter index out of range"};
    } else {
      bind_error_ = error_of(sqlite3_db_handle(stmt_));
    }
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (bind_error_) return *this;
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Statement& Statement::bind_text(int index, std::string_view text) {
  if (bind_error_) return *this;
  // A non-null pointer for the empty text, or SQLite would bind NULL.
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind_int64(int index, std::int64_t v) {
  if (bind_error_) return *this;
  return check_bind(sqlite3_bind_int64(stmt_, index, v));
}

Statement& Statement::bind_pointer(int index, const void* p, const char* type) {
  if (bind_error_) return *this;
  return check_bind(sqlite3_bind_pointer(stmt_, index, const_cast<void*>(p), type, nullptr));
}

Statement& Statement::bind_double(int index, double v) {
  if (bind_error_) return *this;
  return check_bind(sqlite3_bind_double(stmt_, index, v));
}

std::expected<bool, SqliteError> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError e = error_of(sqlite3_db_handle(stmt_));
  // The error is kept on the statement; reset now so a retry starts afresh.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return column >= 0 && column < column_count() && sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

namespace {
std::expected<int, SqliteError> checked_type(sqlite3_stmt* stmt, int column, std::initializer_list<int> accepted) {
  if (column < 0 || column >= sqlite3_column_count(stmt)) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("invalid column index: {}", column)});
  }
  const int type = sqlite3_column_type(stmt, column);
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    const char* name = sqlite3_column_name(stmt, column);
    return std::unexpected(
        SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {}",
                                                 storage_class_name(type), column, name ? name : "?")});
  }
  return type;
}
}  // namespace

std::expected<std::int64_t, SqliteError> Statement::get_int64(int column) const {
  auto type = checked_type(stmt_, column, {SQLITE_INTEGER});
  if (!type) return std::unexpected(std::move(type.error()));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<double, SqliteError> Statement::get_double(int column) const {
  auto type = checked_type(stmt_, column, {SQLITE_FLOAT, SQLITE_INTEGER});
  if (!type) return std::unexpected(std::move(type.error()));
  return sqlite3_column_double(stmt_, column);
}

std::expected<std::string, SqliteError> Statement::get_text(int column) const {
  auto type = checked_type(stmt_, column, {SQLITE_TEXT});
  if (!type) return std::unexpected(std::move(type.error()));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  std::string text(data ? data : "", data ? size : 0);
  if (!json::valid_utf8(text)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(
        SqliteError{SQLITE_MISMATCH, fmt::format("invalid UTF-8 at index {}, name {}", column, name ? name : "?")});
  }
  return text;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db)
    : db_(db),
      cache_(std::make_unique<detail::StatementCache>(statement_cache_capacity)),
      known_rows_(std::make_unique<detail::KnownRows>()) {
  sqlite3_commit_hook(
      db_,
      [](void* known) {
        static_cast<detail::KnownRows*>(known)->committed();
        return 0;
      },
      known_rows_.get());
  sqlite3_rollback_hook(
      db_, [](void* known) { static_cast<detail::KnownRows*>(known)->rolled_back(); }, known_rows_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      known_rows_(std::move(other.known_rows_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    known_rows_ = std::move(other.known_rows_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  cache_.reset();  // finalise the cached statements before closing
  if (db_) {
    // Closing rolls back an open transaction; nothing is left to tell.
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }
  known_rows_.reset();
}

void configure_library() {
  // SQLite's allocation statistics take a process-wide mutex around every
  // allocation, for figures nothing here reads (no soft heap limit is set);
  // off, a write does about 5% less work. The setting must come before the
  // library's first use; once it is in use the call only fails.
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path) {
  configure_library();
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "database path contains a NUL character"});
  }
  // SQLite reads a name beginning with "file:" as a URI whose query can
  // change how the file is opened (mode, cache, vfs); a profile path never
  // needs that.
  if (name.starts_with("file:")) {
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, fmt::format("database path must not begin with file: ({})", name)});
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // The search index's tokenizer is part of its schema: a connection
  // without it could not read or write the index.
  if (const int defined = define_search_text(db); defined != SQLITE_OK) {
    sqlite3_close_v2(db);
    return std::unexpected(SqliteError{defined, "the search text functions cannot be defined"});
  }
  if (const int defined = define_text_holds(db); defined != SQLITE_OK) {
    sqlite3_close_v2(db);
    return std::unexpected(SqliteError{defined, "the text check cannot be defined"});
  }
  if (const int defined = define_holds_entry(db); defined != SQLITE_OK) {
    sqlite3_close_v2(db);
    return std::unexpected(SqliteError{defined, "the entry set test cannot be defined"});
  }
  return Connection(db);
}

SqliteError Connection::last_error() const { return error_of(db_); }

std::expected<void, SqliteError> Connection::execute(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail) != SQLITE_OK) {
      return std::unexpected(last_error());
    }
    rest = tail;
    if (!stmt) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      SqliteError e = last_error();
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::expected<Statement, SqliteError> Connection::compile(std::string_view sql, detail::StatementCache* home) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), home ? SQLITE_PREPARE_PERSISTENT : 0, &stmt,
                         &tail) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement in the SQL text"});
  if (tail && tail != sql.data() + sql.size() &&
      std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqliteError{SQLITE_MISUSE, "more than one statement in the SQL text"});
  }
  return Statement(stmt, std::string(sql), home);
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  if (auto [cached, text] = cache_->take(sql); cached) return Statement(cached, std::move(text), cache_.get());
  ++cache_->compiled;
  return compile(sql, cache_.get());
}

std::expected<Statement, SqliteError> Connection::prepare_uncached(std::string_view sql) {
  return compile(sql, nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::rollback_if_open() noexcept {
  if (db_ && !autocommit()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, SqliteError> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::uint64_t Connection::statements_compiled() const { return cache_->compiled; }

namespace {
void call_text_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* fn = static_cast<Connection::TextFunction*>(sqlite3_user_data(ctx));
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  try {
    auto out = (*fn)(std::string_view(data ? data : "", data ? size : 0));
    if (!out) {
      sqlite3_result_null(ctx);
    } else {
      sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  } catch (const std::exception& e) {
    // Nothing may unwind through SQLite's C frames.
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "SQL function failed", -1);
  }
}

void delete_text_function(void* p) { delete static_cast<Connection::TextFunction*>(p); }
}  // namespace

std::expected<void, SqliteError> Connection::define_text_function(const std::string& name, TextFunction fn) {
  auto* owned = new TextFunction(std::move(fn));
  // On failure SQLite calls the destructor itself.
  const int rc = sqlite3_create_function_v2(db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, owned,
                                            call_text_function, nullptr, nullptr, delete_text_function);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

}  // namespace vantle::store
