// StoreError: the one error of the store. Every store function and every
// method of Store returns its value or a StoreError. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <vantle/json/error.hpp>

namespace vantle::store {

// An error of the database library, as it reported it: the extended result
// code and the library's message ("attempt to write a readonly database").
// The SQLite layer also reports its own refusals this way (a column read with
// the wrong type, an unknown parameter name, a path it will not open).
struct SqliteError {
  int code = 0;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// An error of the migration runner: what it refused, or which step failed
// and the database error that failed it.
struct MigrationError {
  std::string text;
  std::optional<SqliteError> cause;

  const std::string& message() const { return text; }
  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

class StoreError {
 public:
  enum class Kind {
    sqlite,                // "sqlite error: …"
    migration,             // "migration error: …"
    json,                  // "json (de)serialization error: …"
    thread_spawn,          // "failed to spawn store thread: …"
    unknown_op_type,       // "unknown pending op type: …"
    unknown_outbox_state,  // "unknown outbox state: …"
    closed,                // "store is closed"
    job_failed,            // "store job failed: …": a job threw; its transaction was rolled back
  };

  // Lower errors convert implicitly, so store code passes them on unchanged:
  // return std::unexpected(statement.error());
  StoreError(SqliteError e) : kind_(Kind::sqlite), payload_(std::move(e)) {}
  StoreError(MigrationError e) : kind_(Kind::migration), payload_(std::move(e)) {}
  StoreError(json::JsonError e) : kind_(Kind::json), payload_(std::move(e)) {}

  static StoreError thread_spawn(std::error_code ec) { return StoreError(Kind::thread_spawn, ec); }
  static StoreError unknown_op_type(std::string text) { return StoreError(Kind::unknown_op_type, std::move(text)); }
  static StoreError unknown_outbox_state(std::string text) {
    return StoreError(Kind::unknown_outbox_state, std::move(text));
  }
  static StoreError closed() { return StoreError(Kind::closed, std::monostate{}); }
  static StoreError job_failed(std::string what) { return StoreError(Kind::job_failed, std::move(what)); }

  Kind kind() const { return kind_; }

  // The display text shown to users and written to logs.
  std::string message() const;
  // The variant name and its payload, for test failures and diagnostics:
  // UnknownOutboxState("paused"), Closed.
  std::string debug() const;

  // The wrapped database error (kind sqlite), else null.
  const SqliteError* sqlite() const { return std::get_if<SqliteError>(&payload_); }
  // The wrapped migration error (kind migration), else null.
  const MigrationError* migration() const { return std::get_if<MigrationError>(&payload_); }
  // The wrapped JSON error (kind json), else null.
  const json::JsonError* json() const { return std::get_if<json::JsonError>(&payload_); }
  // The carried text: the stored text of unknown_op_type and
  // unknown_outbox_state, the message of job_failed; else empty.
  std::string_view text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  using Payload =
      std::variant<std::monostate, SqliteError, MigrationError, json::JsonError, std::error_code, std::string>;
  StoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// What a failure says about the database file itself, for telling the user
// what is wrong with the machine rather than with a message.
enum class StoreFault : std::uint8_t {
  none,       // nothing about the file (a stored text not understood, the store closed, …)
  disk_full,  // "database or disk is full"
  damaged,    // "database disk image is malformed", "file is not a database"
  read_only,  // "attempt to write a readonly database"
  io_error,   // "disk I/O error"
  // "database disk image is malformed" said by the search index's own
  // tables (SQLite's CORRUPT_VTAB): the index, not the file, is damaged,
  // and is built anew from the stored mail at the next start.
  index_damaged,
};
StoreFault fault_of(const StoreError& e);

}  // namespace vantle::store
