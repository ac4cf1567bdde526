// The profile folder's place and the owner-only folder and file helpers, on
// the real file system.
#include <vantle/platform/profile.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <vantle/test/files.hpp>

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using vantle::test::mode_of;
std::string read_file(const fs::path& p) { return vantle::test::file_bytes(p); }

class ProfileTest : public ::testing::Test {
 protected:
  vantle::test::TempDir dir{"vantle-profile"};
  const fs::path root = dir.path();
};

TEST(DataHome, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  } cases[] = {
      {"/data/x", "/home/u", "/data/x"},
      {"relative/dir", "/home/u", "/home/u/.local/share"},  // a relative XDG_DATA_HOME is ignored
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = data_home();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->string(), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(DataHome, WithoutHomeFallsBackToTheUserDatabase) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto got = data_home();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->is_absolute());
  EXPECT_EQ(got->filename(), "share");
}

TEST(ProfileFolder, JoinsTheApplicationIdentifier) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  auto got = profile_folder("app.vantle.desktop");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->string(), "/data/app.vantle.desktop");
  for (std::string_view bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(profile_folder(bad)) << bad;
  }
}

TEST_F(ProfileTest, CreatesMissingFoldersOwnerOnly) {
  fs::path folder = root / "a" / "b" / "profile";
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // An existing folder is fine, and a too open one is closed.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // Folders above the profile that existed already keep their mode.
  ASSERT_EQ(::chmod((root / "a").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(mode_of(root / "a"), 0755u);
}

TEST_F(ProfileTest, AFileInTheWayIsAnError) {
  std::ofstream(root / "file") << "x";
  auto direct = create_private_folder(root / "file");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), std::make_error_code(std::errc::not_a_directory));
  auto below = create_private_folder(root / "file" / "profile");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(ProfileTest, PrivateFilesAreOwnerOnlyAndKeepTheirBytes) {
  fs::path fresh = root / "vantle.db";
  ASSERT_TRUE(make_private_file(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);

  fs::path old = root / "mcp.json";
  std::ofstream(old) << "{\"token\":\"t\"}";
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  ASSERT_TRUE(make_private_file(old));
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(read_file(old), "{\"token\":\"t\"}");
}

TEST_F(ProfileTest, PrivateFilesDoNotFollowLinks) {
  fs::path target = root / "elsewhere";
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, root / "link");
  EXPECT_FALSE(make_private_file(root / "link"));
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(ProfileTest, WritingReplacesTheWholeFile) {
  fs::path file = root / "settings.json";
  std::ofstream(file) << "old content that is longer";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  auto missing_folder = write_private_file(root / "nope" / "x.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace vantle::platform
