// The schema of vantle.db: the connection settings, the migration
// steps and the runner that brings a file to the current version.
// Called by Store::open on the connections before any thread exists.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include <vantle/store/error.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store {

// The version a file has after every step: the number of steps.
inline constexpr int schema_version = 26;

// The version whose step gave the search index its current form: a file of
// an earlier version with mail in it has the index built anew at its open.
inline constexpr int index_form_version = 19;

// The last step that fills a table or an index from the stored mail
// (seconds for a large store): a file of an earlier version with mail in
// it is upgraded behind the page that shows the upgrade.
inline constexpr int mail_work_version = 23;

// The busy timeout of every connection.
inline constexpr int busy_timeout_ms = 5000;

struct Migration {
  int version;              // the file's user_version once this step has run
  std::string_view script;  // one or more statements
  // Work the step does after its script, inside the same transaction; null
  // for most steps.
  std::expected<void, StoreError> (*complete)(Connection&) = nullptr;
};

// The steps, in order.
std::span<const Migration> migrations();

std::expected<int, SqliteError> read_user_version(Connection& c);

// Fails with Migration, touching nothing, when the file's version is newer
// than this program's (or not a version at all); Sqlite when it cannot be
// read (not a database). Run before any setting that writes to the file.
std::expected<void, StoreError> refuse_newer_schema(Connection& c);

// Busy timeout, journal_mode WAL, synchronous NORMAL, foreign_keys ON.
std::expected<void, SqliteError> configure_connection(Connection& c);
// Makes a reader connection refuse every change and gives it the larger
// page cache of the readers.
std::expected<void, SqliteError> configure_reader(Connection& c);

// Removes the planner's statistics (`sqlite_stat1`, and `sqlite_stat4`
// where a library built with it wrote one) that another program left in
// the file: the store writes none, and plans its statements from the
// planner's defaults. Statistics written while an account was small say
// every table holds a row or two, and under them a search or a page reads
// the whole account. Dropping them changes the schema's version, so every
// connection reads the schema anew, without them, at its next statement;
// only the connection that drops them would keep what it had loaded, so
// they are dropped on a short-lived connection of their own. `c` (the
// writer) only looks whether there are any.
std::expected<void, SqliteError> drop_statistics(Connection& c, const std::filesystem::path& file);

// Runs the steps after the file's current version, up to the last of
// `steps`, then sets user_version to it: all in one transaction. On failure
// nothing of this run remains and the version is unchanged.
std::expected<void, MigrationError> migrate(Connection& c, std::span<const Migration> steps);

}  // namespace vantle::store
