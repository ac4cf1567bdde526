// The display and debug texts of StoreError.
#include <vantle/store/error.hpp>

#include <expected>

#include <gtest/gtest.h>

namespace vantle::store {
namespace {

TEST(StoreError, DisplayAndDebugTexts) {
  struct Case {
    const char* name;
    StoreError error;
    std::string display;
    std::string debug;
  };
  // The thread spawn row expects the platform's own number and wording for the error code: 11 and
  // this sentence are what Linux with glibc gives.
  const Case cases[] = {
      {"sqlite", SqliteError{8, "attempt to write a readonly database"},
       "sqlite error: attempt to write a readonly database",
       "Sqlite(code 8, \"attempt to write a readonly database\")"},
      {"migration", MigrationError{"database schema version 10 is newer than the supported version 9", std::nullopt},
       "migration error: database schema version 10 is newer than the supported version 9",
       "Migration(\"database schema version 10 is newer than the supported version 9\")"},
      {"json", json::JsonError("missing field `to_mailbox_id`", json::Position{1, 40}),
       "json (de)serialization error: missing field `to_mailbox_id` at line 1 column 40",
       "Json(\"missing field `to_mailbox_id` at line 1 column 40\")"},
      {"thread spawn", StoreError::thread_spawn(std::make_error_code(std::errc::resource_unavailable_try_again)),
       "failed to spawn store thread: Resource temporarily unavailable",
       "ThreadSpawn(11, \"Resource temporarily unavailable\")"},
      {"unknown op type", StoreError::unknown_op_type("archive"), "unknown pending op type: archive",
       "UnknownOpType(\"archive\")"},
      {"unknown outbox state", StoreError::unknown_outbox_state("paused"), "unknown outbox state: paused",
       "UnknownOutboxState(\"paused\")"},
      {"closed", StoreError::closed(), "store is closed", "Closed"},
      {"job failed", StoreError::job_failed("std::bad_alloc"), "store job failed: std::bad_alloc",
       "JobFailed(\"std::bad_alloc\")"},
  };
  for (const auto& k : cases) {
    // The expectations below don't stop the loop, so the trace tells which row a failure belongs
    // to.
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.error.message(), k.display);
    EXPECT_EQ(k.error.debug(), k.debug);
  }
}

TEST(StoreError, LowerErrorsConvertUnchanged) {
  const SqliteError lower{2067, "UNIQUE constraint failed: u.k"};
  // This compiles only while SqliteError converts to StoreError implicitly, which lets store code
  // return a lower error without wrapping it by hand.
  std::expected<int, StoreError> r = std::unexpected(lower);
  // Must hold before the next line dereferences the pointer from sqlite().
  ASSERT_EQ(r.error().kind(), StoreError::Kind::sqlite);
  EXPECT_EQ(*r.error().sqlite(), lower);
  // Asking for a kind the error doesn't hold gives null.
  EXPECT_EQ(r.error().migration(), nullptr);
  // text() is the bare argument, without the "unknown outbox state: " that message() puts before
  // it.
  EXPECT_EQ(StoreError::unknown_outbox_state("paused").text(), "paused");
}

}  // namespace
}  // namespace vantle::store
