// Display and debug texts of StoreError.
#include <vantle/store/error.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

namespace vantle::store {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name here.
const char* variant_name(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::sqlite: return "Sqlite";
    case StoreError::Kind::migration: return "Migration";
    case StoreError::Kind::json: return "Json";
    case StoreError::Kind::thread_spawn: return "ThreadSpawn";
    case StoreError::Kind::unknown_op_type: return "UnknownOpType";
    case StoreError::Kind::unknown_outbox_state: return "UnknownOutboxState";
    case StoreError::Kind::closed: return "Closed";
    case StoreError::Kind::job_failed: return "JobFailed";
  }
  return "Unknown";
}

}  // namespace

// The view points into this error's payload, so it must not outlive the error; a payload of
// another type gives an empty view.
std::string_view StoreError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// Each case reads the payload its kind implies without checking it, so kind_ and payload_ must
// agree.
std::string StoreError::message() const {
  switch (kind_) {
    case Kind::sqlite: return "sqlite error: " + sqlite()->message();
    case Kind::migration: return "migration error: " + migration()->message();
    case Kind::json: return "json (de)serialization error: " + json()->display();
    case Kind::thread_spawn: return "failed to spawn store thread: " + std::get<std::error_code>(payload_).message();
    case Kind::unknown_op_type: return fmt::format("unknown pending op type: {}", text());
    case Kind::unknown_outbox_state: return fmt::format("unknown outbox state: {}", text());
    case Kind::closed: return "store is closed";
    case Kind::job_failed: return fmt::format("store job failed: {}", text());
  }
  return "store error";
}

std::string StoreError::debug() const {
  const char* name = variant_name(kind_);
  switch (kind_) {
    case Kind::sqlite: {
      const auto& e = *sqlite();
      return fmt::format("{}(code {}, \"{}\")", name, e.code, e.text);
    }
    case Kind::migration: return fmt::format("{}(\"{}\")", name, migration()->text);
    case Kind::thread_spawn: {
      const auto& ec = std::get<std::error_code>(payload_);
      return fmt::format("{}({}, \"{}\")", name, ec.value(), ec.message());
    }
    case Kind::json: return fmt::format("{}(\"{}\")", name, json()->display());
    case Kind::closed: return name;
    // The kinds left over, unknown_op_type, unknown_outbox_state and job_failed, carry a plain
    // string, which text() returns.
    default: return fmt::format("{}(\"{}\")", name, text());
  }
}

StoreFault fault_of(const StoreError& e) {
  const SqliteError* sqlite = e.sqlite();
  // A failed migration counts as the SQLite error that caused it, if it has one; the pointer
  // refers into e, with nothing copied.
  if (!sqlite && e.migration() && e.migration()->cause) sqlite = &*e.migration()->cause;
  if (!sqlite) return StoreFault::none;
  // Only the full-text tables are virtual tables here: what they find wrong
  // in their own records is theirs, where a page that does not read is the
  // file's.
  if (sqlite->code == SQLITE_CORRUPT_VTAB) return StoreFault::index_damaged;
  // The low byte of an extended result code is its primary code: SQLITE_IOERR_READ, 266, gives 10,
  // SQLITE_IOERR. SQLITE_CORRUPT_VTAB, 267, would give 11, SQLITE_CORRUPT, and pass for a damaged
  // file, so it has to be tested before the mask.
  switch (sqlite->code & 0xff) {
    case SQLITE_FULL: return StoreFault::disk_full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StoreFault::damaged;
    case SQLITE_READONLY: return StoreFault::read_only;
    case SQLITE_IOERR: return StoreFault::io_error;
    // Other codes, SQLITE_BUSY for one, give the same answer as an error without any SQLite cause.
    default: return StoreFault::none;
  }
}

}  // namespace vantle::store
