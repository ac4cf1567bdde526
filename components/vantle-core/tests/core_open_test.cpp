// Core::open on a real profile folder, the error texts, and what a fresh
// core reports before anything goes online.
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include <vantle/core/core.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

// Opens cores on temporary profile folders and checks what is left on disk and which error comes
// back, then checks the error texts and the state of a core without an account. The folder tests
// call open themselves and compare file modes and messages. Where a second open matters, the first
// core lives in an inner block, so that it is destroyed before the files are altered. The error
// tests build their values without any core, and the fixture tests use a ready core, taking the
// results of its asynchronous calls through await.
TEST(CoreOpen, CreatesAMissingFolderWithItsParentsAndTheDatabaseInside) {
  asio::io_context io;
  store::test::TempDir dir;
  const auto profile = dir.path() / "a" / "b" / "profile";
  auto core = Core::open(io.get_executor(), profile, std::make_shared<platform::MemoryKeychain>());
  ASSERT_TRUE(core) << core.error();
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_TRUE(std::filesystem::is_regular_file(profile / "vantle.db"));
}

// Covers both ways to the owner-only mode: a database that open has just made, and one that exists
// with wider bits, which the second open must narrow again.
TEST(CoreOpen, TheDatabaseIsTheOwnersOnlyAlsoWhenItWasMoreOpen) {
  asio::io_context io;
  store::test::TempDir dir;
  namespace fs = std::filesystem;
  // Read and write for the owner is 0600. The comparisons mask with perms::all, which is 0777, so
  // a single extra bit for the group, for others or for execution makes them fail.
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  {
    auto core = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(fs::status(dir.path() / "vantle.db").permissions() & fs::perms::all, owner_only);
  }
  // Turns 0600 into 0644. The add option keeps the owner's bits; the default would replace the
  // whole mode by 0044 and leave the owner without access.
  fs::permissions(dir.path() / "vantle.db", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  auto again = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::status(dir.path() / "vantle.db").permissions() & fs::perms::all, owner_only);
}

// Journal files left by an earlier run keep the mode they were made with:
// SQLite gives only new ones the main file's. Made private all the same.
TEST(CoreOpen, JournalFilesLeftMoreOpenAreMadeTheOwnersOnly) {
  asio::io_context io;
  store::test::TempDir dir;
  namespace fs = std::filesystem;
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  {
    auto core = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
    ASSERT_TRUE(core) << core.error();
  }
  for (const char* name : {"vantle.db-shm", "vantle.db-wal"}) {
    // Creates an empty file under the journal name, or truncates one that is still there. The
    // temporary stream closes at the end of the statement, before the mode is set.
    std::ofstream(dir.path() / name).flush();
    // All bits less the three execute bits is 0777 & ~0111 = 0666. It is set explicitly because
    // the mode of a newly created file depends on the process's umask.
    fs::permissions(dir.path() / name,
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    // Checks the starting point, as the test would prove nothing on files that were never wide
    // open.
    ASSERT_EQ(fs::status(dir.path() / name).permissions() & fs::perms::all, static_cast<fs::perms>(0666));
  }
  auto again = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
  ASSERT_TRUE(again) << again.error();
  for (const char* name : {"vantle.db-shm", "vantle.db-wal"})
    EXPECT_EQ(fs::status(dir.path() / name).permissions() & fs::perms::all, owner_only) << name;
}

// A database its owner made read-only is named so, and stays as it is.
TEST(CoreOpen, AReadOnlyDatabaseIsReportedAsReadOnlyAndLeftAlone) {
  asio::io_context io;
  store::test::TempDir dir;
  namespace fs = std::filesystem;
  {
    auto core = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
    ASSERT_TRUE(core) << core.error();
  }
  const auto db = dir.path() / "vantle.db";
  // Replaces the whole mode by 0400: the file can still be read, but the owner's write bit is
  // gone.
  fs::permissions(db, fs::perms::owner_read);
  auto core = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().message(), "the database " + db.string() + " is read-only: its owner may not write to it");
  // Still 0400. The narrowing to 0600 that the other tests see must not hand the write bit back,
  // or open would override the owner's choice.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read);
}

// A regular file sits at the profile path itself, so no folder can be made there. This is reported
// as invalid input and not as a store error.
TEST(CoreOpen, AFileInTheWayIsRefusedWithTheFolderAndTheSystemsReason) {
  asio::io_context io;
  store::test::TempDir dir;
  const auto profile = dir.path() / "profile";
  std::ofstream(profile) << "not a folder";
  auto core = Core::open(io.get_executor(), profile, std::make_shared<platform::MemoryKeychain>());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreError::Kind::InvalidInput);
  // What the system says of a folder that cannot be made at that path.
  std::error_code ec;
  // The expected reason is fetched from the system with a call that fails on the same path, since
  // the wording of error codes differs between platforms. Passing ec makes the call report the
  // failure instead of throwing.
  std::filesystem::create_directories(profile, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(core.error().message(), "cannot create profile dir " + profile.string() + ": " + ec.message());
  // The database must not land beside the blocked path, in the parent folder, either.
  EXPECT_FALSE(std::filesystem::exists(profile.parent_path() / "vantle.db"));
  // The text "not a folder" is 12 bytes long, so the file in the way was neither truncated nor
  // replaced.
  EXPECT_EQ(std::filesystem::file_size(profile), 12u);
}

TEST(CoreOpen, ADatabaseThatDoesNotOpenIsAStoreError) {
  asio::io_context io;
  store::test::TempDir dir;
  // The file exists and can be read, but 4096 times the letter x does not begin with the header of
  // an SQLite database.
  std::ofstream(dir.path() / "vantle.db") << std::string(4096, 'x');
  auto core = Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreError::Kind::Store);
  // The core adds no prefix of its own to the store's text; the wrapped error is reached through
  // store().
  EXPECT_EQ(core.error().message(), core.error().store()->message());
}

// Each row pairs an error with its display text and its debug form. The debug form names the kind,
// nests the wrapped error and escapes quotes inside strings: the 401 body {"error":"bad password"}
// stands bare in the message but as {\"error\":\"bad password\"} in the debug form.
TEST(CoreErrors, DisplayTextsAndDebugForms) {
  struct Case {
    const char* name;
    CoreError error;
    std::string message;
    std::string debug;
  };
  // In the provider row the code access_denied shows in the debug form only; the message carries
  // just the description.
  const Case cases[] = {
      {"store", CoreError(store::StoreError::closed()), "store is closed", "Store(Closed)"},
      {"sync", CoreError(sync::SyncError::not_found()), "object not found on server", "Sync(NotFound)"},
      {"jmap", CoreError(jmap::JmapError::auth()), "authentication failed", "Jmap(Auth)"},
      {"outbox", CoreError(send::OutboxError::not_found(42)), "outbox entry 42 not found", "Outbox(NotFound(42))"},
      {"auth", CoreError(AuthError::unexpected_status(401, R"({"error":"bad password"})")),
       R"(server returned 401: {"error":"bad password"})",
       R"(Auth(UnexpectedStatus(401, "{\"error\":\"bad password\"}")))"},
      {"auth provider", CoreError(AuthError::provider("access_denied", "the user said no")),
       "sign-in failed: the user said no", R"(Auth(Provider("access_denied", "the user said no")))"},
      {"keychain", CoreError::keychain("locked"), "keychain: locked", R"(Keychain("locked"))"},
      {"invalid input", CoreError::invalid_input("email is required"), "email is required",
       R"(InvalidInput("email is required"))"},
      {"forbidden", CoreError::forbidden(R"(cannot move messages into "Team": no permission in this shared mailbox)"),
       R"(cannot move messages into "Team": no permission in this shared mailbox)",
       R"(Forbidden("cannot move messages into \"Team\": no permission in this shared mailbox"))"},
      {"no account", CoreError::no_account(), "no account is configured", "NoAccount"},
      {"not found", CoreError::not_found(), "not found", "NotFound"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure below, as the two expectations do not say which row they
    // belong to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Covers the AuthError texts that the table of core errors does not reach.
TEST(AuthErrors, DisplayTexts) {
  const http::Error refused{http::Error::Kind::connect, "refused"};
  // The inner text is taken from the transport error itself, so only the prefix is fixed here.
  EXPECT_EQ(AuthError::http(refused).message(), "network error: " + refused.message());
  EXPECT_EQ(AuthError::invalid_response("missing `token`").message(),
            "malformed response from server: missing `token`");
  EXPECT_EQ(AuthError::timeout().message(), "sign-in was not completed in time");
  EXPECT_EQ(AuthError::state_mismatch().message(), "sign-in response did not match the request that started it");
  EXPECT_EQ(AuthError::open_browser("no browser").message(), "could not open the system browser: no browser");
}

// Without an account, reading the status succeeds and gives the default value, while asking for
// the engine fails at once with an error value.
TEST_F(CoreFixture, AFreshCoreIsOfflineAndNeedsASessionForLiveOperations) {
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, SyncStatus{});
  auto engine = await(core->engine());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "no account is configured");
  // The watch has a value from the start, so a new receiver can borrow offline although nothing
  // was published.
  EXPECT_EQ(core->watch_connection().borrow(), ConnectionState::offline);
}

// The event channel keeps nothing for later subscribers, so a listener has to subscribe before the
// action whose events it wants.
TEST_F(CoreFixture, AnEventSentBeforeAnyoneSubscribesIsLost) {
  core->publish(CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::SessionChanged{}}));
  auto rx = core->subscribe();
  core->publish(CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::AccountsChanged{{"a"}, {}}}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->as_sync()->as<sync::SyncEvent::AccountsChanged>());
  // The queue is empty after one event, which shows that SessionChanged was dropped and not merely
  // delivered later.
  EXPECT_FALSE(rx.try_recv());
}

// Makes four calls: a write, a read of the same entry, a returned error and a thrown exception.
// Both kinds of failure must come back as error values of the awaited call.
TEST_F(CoreFixture, KeychainCallsRunOnTheBlockingPoolAndKeepTheirErrors) {
  auto set = await(core->keychain_blocking(
      [](platform::KeychainStore& k) { return k.set("https://mail.example:me@example.test", base::Secret("{}")); }));
  ASSERT_TRUE(set);
  auto got = await(core->keychain_blocking(
      [](platform::KeychainStore& k) { return k.get("https://mail.example:me@example.test"); }));
  // There are two layers here: the outer one tells that the call worked, the inner one that an
  // entry was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->expose(), "{}");
  auto failing = await(
      core->keychain_blocking([](platform::KeychainStore&) -> std::expected<void, platform::KeychainError> {
        return std::unexpected(platform::KeychainError{"the keyring is locked"});
      }));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "keychain: the keyring is locked");
  // An exception from the callable does not escape. Its what() text becomes a keychain error, with
  // "keychain task failed: " added to tell it from an error that the store returned.
  auto throwing = await(
      core->keychain_blocking([](platform::KeychainStore&) -> std::expected<void, platform::KeychainError> {
        throw std::runtime_error("bus gone");
      }));
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().message(), "keychain: keychain task failed: bus gone");
}

}  // namespace
}  // namespace vantle::core::test
