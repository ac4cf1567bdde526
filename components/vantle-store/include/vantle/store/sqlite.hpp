// The store's thin SQLite layer: a connection with a statement cache, and
// statements with named or numbered parameters and strict column getters.
// It is the only code that calls the SQLite library; every store function
// runs its SQL through it.
//
// A Connection and the statements taken from it belong to one thread at a
// time (the connections are opened without SQLite's own mutex). The store's
// worker threads own the connections; nothing else touches them.
//
//   auto st = c.prepare("SELECT subject FROM emails WHERE account_id = :account AND id = :id");
//   if (!st) return std::unexpected(st.error());
//   st->bind(":account", account).bind(":id", id);
//   auto subject = st->next_value<std::string>();   // expected<optional<string>>
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantle/store/error.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace vantle::store {

class Connection;

namespace detail {
class StatementCache;
struct KnownRows;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The column types a getter can produce.
template <class T>
concept ColumnValue = std::same_as<T, std::int64_t> || std::same_as<T, bool> || std::same_as<T, double> ||
    std::same_as<T, std::string>;
}  // namespace detail

template <class T>
concept Column = detail::ColumnValue<T> ||(detail::is_optional<T>::value&& detail::ColumnValue<typename T::value_type>);

// Unsigned 64-bit sizes and counters are stored as signed 64-bit integers;
// values above the signed range are kept at its maximum.
constexpr std::int64_t clamp_to_int64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// One prepared statement, lent by its connection. On destruction it is reset,
// its bindings cleared, and a cached statement goes back to the cache.
// REQUIRES: it does not outlive its connection. Movable, not copyable.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding by name (":account", including its sigil) or by 1-based
  // position. The first binding failure (an unknown name, an index out of
  // range) is kept, later bindings are skipped, and the next step() or run()
  // returns it. Text is copied. Absent optionals and std::nullopt bind NULL.
  Statement& bind(std::string_view name, std::nullopt_t) { return bind_null(index_of(name)); }
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  Statement& bind(std::string_view name, std::string_view text) { return bind_text(index_of(name), text); }
  Statement& bind(int index, std::string_view text) { return bind_text(index, text); }
  Statement& bind(std::string_view name, const char* text) { return bind_text(index_of(name), text); }
  Statement& bind(int index, const char* text) { return bind_text(index, text); }
  Statement& bind(std::string_view name, const std::string& text) { return bind_text(index_of(name), text); }
  Statement& bind(int index, const std::string& text) { return bind_text(index, text); }
  Statement& bind(std::string_view name, double v) { return bind_double(index_of(name), v); }
  Statement& bind(int index, double v) { return bind_double(index, v); }
  // Integers and booleans (1 or 0). Unsigned 64-bit values do not fit in
  // general: pass them through clamp_to_int64.
  template <std::integral I>
  requires(!(std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t))) Statement& bind(std::string_view name, I v) {
    return bind_int64(index_of(name), static_cast<std::int64_t>(v));
  }
  template <std::integral I>
  requires(!(std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t))) Statement& bind(int index, I v) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  Statement& bind(std::string_view name, const std::optional<T>& v) {
    return v ? bind(name, *v) : bind(name, std::nullopt);
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }

  // A pointer that only an application-defined function asking for `type`
  // can read (SQL sees NULL); `type` is a string constant, and the pointee,
  // which stays the caller's, must outlive the statement's steps.
  Statement& bind_pointer(std::string_view name, const void* p, const char* type) {
    return bind_pointer(index_of(name), p, type);
  }
  Statement& bind_pointer(int index, const void* p, const char* type);

  // Steps once: true when a row is ready to read, false when the statement
  // has run to completion.
  std::expected<bool, SqliteError> step();
  // Steps to completion, discarding any rows.
  std::expected<void, SqliteError> run();

  // Back to before its first step, every binding cleared, for another use
  // with new bindings (a loop runs one statement for each of its rows
  // without taking it from the cache each time).
  void reset() noexcept;

  // Strict column getters for the current row (after step() gave true):
  // INTEGER for std::int64_t and bool (any value but 0 is true), REAL or
  // INTEGER for double, TEXT holding valid UTF-8 for std::string; an optional
  // also takes NULL. Any other storage class, or NULL for a non-optional
  // type, fails with an error naming the column.
  template <Column T>
  std::expected<T, SqliteError> get(int column) const;

  // Columns 0 … n-1 of the current row.
  template <Column... Ts>
  std::expected<std::tuple<Ts...>, SqliteError> row() const {
    return row_from<Ts...>(std::index_sequence_for<Ts...>{});
  }
  // Steps once and reads the row; absent when the statement has completed.
  template <Column... Ts>
  std::expected<std::optional<std::tuple<Ts...>>, SqliteError> next() {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::tuple<Ts...>>();
    auto r = row<Ts...>();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<std::tuple<Ts...>>(std::move(*r));
  }
  // Steps once and reads column 0; absent when there is no row.
  template <Column T>
  std::expected<std::optional<T>, SqliteError> next_value() {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>();
    auto v = get<T>(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  // Every remaining row.
  template <Column... Ts>
  std::expected<std::vector<std::tuple<Ts...>>, SqliteError> all() {
    std::vector<std::tuple<Ts...>> rows;
    for (;;) {
      auto r = next<Ts...>();
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return rows;
      rows.push_back(std::move(**r));
    }
  }

  int column_count() const;
  std::string_view sql() const { return sql_; }

 private:
  friend class Connection;
  friend class detail::StatementCache;
  Statement(sqlite3_stmt* stmt, std::string sql, detail::StatementCache* home);

  int index_of(std::string_view name);
  Statement& bind_null(int index);
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_int64(int index, std::int64_t v);
  Statement& bind_double(int index, double v);
  Statement& check_bind(int rc);

  std::expected<std::int64_t, SqliteError> get_int64(int column) const;
  std::expected<double, SqliteError> get_double(int column) const;
  std::expected<std::string, SqliteError> get_text(int column) const;
  bool is_null(int column) const;
  void release() noexcept;

  template <Column... Ts, std::size_t... I>
  std::expected<std::tuple<Ts...>, SqliteError> row_from(std::index_sequence<I...>) const {
    std::tuple<std::expected<Ts, SqliteError>...> cells{get<Ts>(static_cast<int>(I))...};
    std::optional<SqliteError> failure;
    auto note = [&failure](const auto& cell) {
      if (!failure && !cell) failure = cell.error();
    };
    (note(std::get<I>(cells)), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return std::tuple<Ts...>{std::move(*std::get<I>(cells))...};
  }

  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  detail::StatementCache* home_ = nullptr;  // null: finalised when released
  int next_index_ = 1;                      // the parameter a bind by name tries first
  std::optional<SqliteError> bind_error_;
};

template <Column T>
std::expected<T, SqliteError> Statement::get(int column) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(column)) return T();
    auto v = get<typename T::value_type>(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return get_int64(column);
  } else if constexpr (std::same_as<T, bool>) {
    auto v = get_int64(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  } else if constexpr (std::same_as<T, double>) {
    return get_double(column);
  } else {
    return get_text(column);
  }
}

// Sets the library's process-wide options once, before its first use:
// allocation statistics off. Connection::open calls it; so must any other
// code that opens a database with SQLite's own functions.
void configure_library();

// One open database connection with its statement cache. Movable, not
// copyable; closing finalises the cached statements first.
class Connection {
 public:
  // Statements kept compiled per connection, least recently used evicted
  // first: more than the writes of one sync batch use, so that none of them
  // is compiled again for each batch.
  static constexpr std::size_t statement_cache_capacity = 64;

  // Opens the database file, creating it when missing: read-write, URI names
  // accepted, no per-connection mutex, default transaction mode DEFERRED.
  // Errors: a path that holds a NUL character or begins with "file:" (SQLite
  // would read it as a URI with its own options) is refused; otherwise
  // SQLite's open error (a missing folder, no permission).
  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL text of one or more statements without parameters, discarding
  // rows: schema scripts, pragmas, transaction control.
  std::expected<void, SqliteError> execute(std::string_view sql);

  // A statement through the cache, keyed by the SQL text: compiled on first
  // use and kept while it is among the most recently used. A statement still
  // lent out when the same text is asked for again gets a fresh compile.
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // A statement compiled for this use only, finalised when it is released.
  std::expected<Statement, SqliteError> prepare_uncached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  // Rolls back the open transaction, if any; the outcome is not reported
  // (after a failed COMMIT or a thrown job there is nothing better to do).
  void rollback_if_open() noexcept;

  std::expected<void, SqliteError> set_busy_timeout(int milliseconds);

  // Registers a deterministic SQL function of one text argument (NULL in
  // gives NULL out). `fn` returning absent gives NULL.
  using TextFunction = std::function<std::optional<std::string>(std::string_view)>;
  std::expected<void, SqliteError> define_text_function(const std::string& name, TextFunction fn);

  // Statements compiled so far by prepare() (cache misses); for tests of the cache.
  std::uint64_t statements_compiled() const;

  // The SQLite handle, for the interfaces of the full-text module that SQL
  // does not reach (its tokenizer).
  sqlite3* handle() const noexcept { return db_; }

  // What the index writer has learnt of this connection's index tables
  // (src/fts_known_rows.hpp): made with the connection and gone with it.
  // The connection's commit and rollback hooks, its only ones, tell it how
  // each transaction ended.
  detail::KnownRows& known_index_rows() noexcept { return *known_rows_; }

 private:
  explicit Connection(sqlite3* db);
  SqliteError last_error() const;
  std::expected<Statement, SqliteError> compile(std::string_view sql, detail::StatementCache* home);

  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache> cache_;  // on the heap: statements keep a pointer to it
  std::unique_ptr<detail::KnownRows> known_rows_;  // on the heap: the hooks keep a pointer to it
};

}  // namespace vantle::store
