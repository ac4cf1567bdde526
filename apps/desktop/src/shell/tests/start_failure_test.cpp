// What a start that fails tells the user, from real failures of opening
// the core on a profile folder: a newer version's database (left as it
// is), a foreign or cut-short file (offered to be set aside), a read-only
// database, a folder that cannot be made, unreadable agent settings.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <vantle/core/core.hpp>
#include <vantle/platform/keychain.hpp>

#include "setup.hpp"
#include "start_failure.hpp"

namespace vantle::desktop {
namespace {

namespace fs = std::filesystem;

class StartFailureTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  fs::path dir;

  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so `pattern` must be a writable string and holds
    // the real folder name only after the call.
    std::string pattern = (fs::temp_directory_path() / "vantle-start-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have left the database read-only. The error_code overloads keep a missing file,
    // or a removal that fails, from throwing out of the teardown.
    fs::permissions(dir / "vantle.db", fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  fs::path db() const { return dir / "vantle.db"; }

  // A database made by this program, closed.
  void make_database() {
    auto core = core::Core::open(io.get_executor(), dir, std::make_shared<platform::MemoryKeychain>());
    ASSERT_TRUE(core) << core.error().message();
  }

  StartFailure failure() {
    SetupOptions options;
    options.profile_dir = dir;
    options.keychain = std::make_shared<platform::MemoryKeychain>();
    auto state = setup_app_explained(io.get_executor(), options);
    // EXPECT rather than ASSERT, since ASSERT returns no value and this method must return one. If
    // the setup unexpectedly succeeds, the test is marked failed and gets an empty StartFailure,
    // because a success has no error to read.
    EXPECT_FALSE(state);
    return state ? StartFailure{} : state.error();
  }
};

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StartFailureTest, ANewerVersionsDatabaseIsNamedAndLeftUntouched) {
  make_database();
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
    // The connection is closed before the bytes are read, so the snapshot below already contains
    // the raised version and any later difference comes from the failed start alone.
    sqlite3_close(c);
  }
  const std::string before = bytes_of(db());
  const StartFailure f = failure();
  EXPECT_NE(f.message.find("database schema version 999 is newer than the supported version"), std::string::npos)
      << f.message;
  EXPECT_NE(f.advice.find("written by a newer version of Vantle"), std::string::npos) << f.advice;
  EXPECT_NE(f.advice.find("has not changed the file"), std::string::npos);
  EXPECT_FALSE(f.can_set_aside);
  EXPECT_EQ(bytes_of(db()), before);
  EXPECT_FALSE(fs::exists(dir / "vantle.db-damaged"));
}

TEST_F(StartFailureTest, AForeignOrCutShortFileMayBeSetAside) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"foreign", [&] { std::ofstream(db(), std::ios::binary) << std::string(8192, 'z'); }},
      {"cut short",
       [&] {
         make_database();
         // The first 100 bytes stay, so the file still begins like a real database but has lost
         // the rest, unlike the foreign case, which is wrong from its first byte.
         fs::resize_file(db(), 100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would ask make_database() to open the 8192 foreign bytes of the
    // first. In the first round there is nothing to remove, and fs::remove just returns false.
    fs::remove(db());
    c.make();
    const StartFailure f = failure();
    EXPECT_TRUE(f.message.starts_with("sqlite error: ")) << f.message;
    EXPECT_TRUE(f.can_set_aside);
    EXPECT_NE(f.advice.find("set it aside (it is renamed, not deleted)"), std::string::npos) << f.advice;
    EXPECT_NE(f.advice.find(db().string()), std::string::npos);
  }
}

TEST_F(StartFailureTest, AReadOnlyDatabaseAndAnUnmakeableFolderSayWhatToFix) {
  make_database();
  // The permission is taken away only after the database exists, since making it needs write
  // access.
  fs::permissions(db(), fs::perms::owner_read);
  StartFailure f = failure();
  EXPECT_EQ(f.message, "the database " + db().string() + " is read-only: its owner may not write to it");
  EXPECT_NE(f.advice.find("chmod u+w"), std::string::npos) << f.advice;
  EXPECT_FALSE(f.can_set_aside);

  const fs::path in_the_way = dir / "profile";
  std::ofstream(in_the_way) << "a file";
  // failure() is tied to `dir`, so this case opens the core directly on a path where a plain file
  // stands, and passes the error to explain_core_failure itself.
  auto core = core::Core::open(io.get_executor(), in_the_way, std::make_shared<platform::MemoryKeychain>());
  ASSERT_FALSE(core);
  f = explain_core_failure(core.error(), in_the_way);
  EXPECT_TRUE(f.message.starts_with("cannot create profile dir ")) << f.message;
  EXPECT_NE(f.advice.find("no file stands in its place"), std::string::npos) << f.advice;
}

TEST_F(StartFailureTest, UnreadableAgentSettingsNameTheirFile) {
  // A folder where the file should be: it cannot be read, nor replaced.
  fs::create_directory(dir / "mcp.json");
  // The entry inside matters: an empty folder could be deleted by a plain remove, one with
  // contents cannot.
  std::ofstream(dir / "mcp.json" / "x") << "x";
  const StartFailure f = failure();
  EXPECT_TRUE(f.message.starts_with("mcp config ")) << f.message;
  EXPECT_NE(f.advice.find((dir / "mcp.json").string()), std::string::npos) << f.advice;
  EXPECT_FALSE(f.can_set_aside);
}

}  // namespace
}  // namespace vantle::desktop
