// The settings file, the token and the discovery file on the real file
// system: exact bytes, owner-only modes, the reading rules, recovery from a
// damaged file and a save interrupted by kill -9.
#include <vantle/mcp/config.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <vantle/test/files.hpp>
#include <vantle/test/log_capture.hpp>

namespace vantle::mcp {
namespace {

namespace fs = std::filesystem;

using vantle::test::mode_of;
std::string read_file(const fs::path& p) { return vantle::test::file_bytes(p); }

// The inner braces close the stream, so the bytes are on file before the mode changes. The
// explicit chmod makes the mode exact whatever the umask is.
void write_file(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  { std::ofstream(p, std::ios::binary) << bytes; }
  ::chmod(p.c_str(), mode);
}

// Each test gets a new fixture and so its own folder. `root` is initialised from `dir`, so `dir`
// must stay declared before it.
class ConfigTest : public ::testing::Test {
 protected:
  fs::path settings() const { return root / "mcp.json"; }
  vantle::test::TempDir dir{"vantle-mcp"};
  const fs::path root = dir.path();
};

// A fixed token of 64 characters, so that the tests can spell out the exact bytes of a file that
// holds it.
const std::string kToken = std::string(32, 'a') + std::string(32, '0');

TEST(Token, FreshTokensAreTwoVersionFourUuids) {
  std::string a = new_token(), b = new_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    ASSERT_TRUE(valid_token(t)) << t;
    // A UUID without hyphens has its version digit at index 12 and its variant digit at 16. The
    // second UUID starts at 32, which puts its digits at 44 and 48.
    EXPECT_EQ(t[12], '4');
    EXPECT_EQ(t[44], '4');
    EXPECT_NE(std::string_view("89ab").find(t[16]), std::string_view::npos);
    EXPECT_NE(std::string_view("89ab").find(t[48]), std::string_view::npos);
  }
}

TEST(Token, OnlySixtyFourLowerCaseHexDigitsAreValid) {
  // kToken has 'a' where a version 4 UUID has '4', so this also shows that valid_token does not
  // ask for the UUID digits that new_token produces.
  EXPECT_TRUE(valid_token(kToken));
  // Besides the empty and short texts, these miss by one step each: one digit too few, one too
  // many, upper case, and the right length with a last character that is not a hex digit.
  for (std::string bad : {std::string(), std::string("abc"), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(64, 'A'), std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    EXPECT_FALSE(valid_token(bad)) << bad;
  }
}

TEST_F(ConfigTest, SaveWritesTheExactFormOwnerOnly) {
  McpConfig c;
  c.enabled = true;
  c.port = 9001;
  c.scopes = {true, false, true};
  c.require_token = false;
  c.token = kToken;
  // Neither `a` nor `b` exists yet, so save has to create the whole path; the folder's mode is
  // checked below along with the file's.
  ASSERT_TRUE(c.save(root / "a" / "b"));
  fs::path file = root / "a" / "b" / "mcp.json";
  // Compared byte for byte: the key order, the two-space indent and the missing newline at the end
  // are all part of the form.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"port\": 9001,\n"
            "  \"scopes\": {\n"
            "    \"read\": true,\n"
            "    \"modify\": false,\n"
            "    \"send\": true\n"
            "  },\n"
            "  \"requireToken\": false,\n"
            "  \"token\": \"" +
                kToken +
                "\"\n"
                "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  auto back = McpConfig::load(root / "a" / "b");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, FirstLoadCreatesTheDefaultsAndTheTokenStays) {
  // Captures from the trace level up and starts before the first load, so the last check covers
  // whatever is logged while the token is made and read back.
  vantle::test::LogCapture logs{"trace"};
  fs::path folder = root / "profile";
  auto first = McpConfig::load(folder);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->port, 8737);
  // The flags are read, modify and send, in that order: a new profile allows reading and modifying
  // but not sending.
  EXPECT_EQ(first->scopes, (McpScopes{true, true, false}));
  EXPECT_TRUE(first->require_token);
  EXPECT_TRUE(valid_token(first->token));
  EXPECT_EQ(mode_of(folder / "mcp.json"), 0600u);
  EXPECT_EQ(read_file(folder / "mcp.json"), settings_text(*first));
  // The second load must find the token that the first one saved. A token made anew on each load
  // would lock out clients that were set up with the earlier one.
  auto second = McpConfig::load(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, first->token);
  EXPECT_FALSE(logs.has(first->token));
}

TEST_F(ConfigTest, MissingOrMalformedTokenIsReplacedAndSavedOnce) {
  // No token at all, an empty one, one that is too short, and one of the right length in upper
  // case.
  for (std::string text :
       {std::string("{}"), std::string(R"({"enabled": true, "token": ""})"), std::string(R"({"token": "short-token"})"),
        std::string(R"({"token": ")") + std::string(64, 'F') + "\"}"}) {
    SCOPED_TRACE(text);
    vantle::test::LogCapture logs{"trace"};
    write_file(settings(), text);
    auto first = McpConfig::load(root);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(valid_token(first->token));
    EXPECT_TRUE(logs.has("mcp token missing or malformed"));
    // The warning may say that the token was bad but must not quote the rejected value.
    EXPECT_FALSE(logs.has("short-token"));
    EXPECT_FALSE(logs.has(std::string(64, 'F')));
    auto second = McpConfig::load(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->token, first->token);
    // Only the second text contains "true", so `enabled` is expected to be set for that one and
    // false for the rest. Replacing a bad token must keep the other settings of the file.
    EXPECT_EQ(second->enabled, text.find("true") != std::string::npos);
  }
}

TEST_F(ConfigTest, AnOpenFileIsMadeOwnerOnly) {
  McpConfig c = McpConfig::defaults();
  // Mode 0644 lets other users read the token; a plain load, without any save by the caller, has
  // to tighten it.
  write_file(settings(), settings_text(c), 0644);
  ASSERT_TRUE(McpConfig::load(root));
  EXPECT_EQ(mode_of(settings()), 0600u);
}

TEST_F(ConfigTest, ADamagedFileIsMovedAsideAndTheDefaultsUsed) {
  vantle::test::LogCapture logs{"trace"};
  // Cut off in the middle of the port number, as a partly written file would be. Its `enabled` was
  // true, so the false expected below shows that nothing is salvaged from it.
  std::string damaged = "{\n  \"enabled\": true,\n  \"port\": 87";
  write_file(settings(), damaged);
  auto c = McpConfig::load(root);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_FALSE(c->enabled);
  EXPECT_TRUE(valid_token(c->token));
  EXPECT_EQ(read_file(settings()), settings_text(*c));
  std::vector<fs::path> aside;
  // The name continues after the prefix with a part this test does not fix, so the folder is
  // searched for it. Exactly one such file may exist, and it must hold the damaged bytes
  // unchanged.
  for (auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("mcp.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_TRUE(logs.has("mcp settings unreadable")) << logs.all();
}

TEST_F(ConfigTest, AnUnreadableFileIsAnIoError) {
  // Opening or reading a folder as a file fails in the system, not in the parser. Such a failure
  // is returned to the caller, whereas damaged text is replaced by the defaults.
  fs::create_directory(settings());  // a folder where the file should be
  auto c = McpConfig::load(root);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_io());
  EXPECT_TRUE(c.error().display().starts_with("mcp config io: ")) << c.error().display();
}

TEST_F(ConfigTest, SaveIntoAFileInTheWayIsAnIoError) {
  write_file(root / "blocker", "x");
  auto r = McpConfig::defaults().save(root / "blocker");
  ASSERT_FALSE(r);
  // The folder asked for is an ordinary file, so the system answers ENOTDIR. The text is the
  // system's message after the prefix and does not include the path.
  EXPECT_EQ(r.error().display(), "mcp config io: Not a directory");
}

// Used by both table tests below. `error` is matched as a prefix, so a case may leave out the
// position at the end.
struct ReadCase {
  std::string text;
  std::string error;  // empty: reads
};

TEST(SettingsReader, ReadingRules) {
  const std::string t = "\"" + kToken + "\"";
  // Top-level fields may be absent, but `scopes` must name all three flags, and the first one
  // absent in declared order is reported. Columns count from 1 and point at the last character
  // read: in `{"scopes": {"read": true}}` the inner object starts at column 12 and its closing
  // brace is column 25. Wrong strings appear as "(not shown)", so a token put in the wrong field
  // does not end up in an error text.
  const ReadCase cases[] = {
      {"{}", ""},
      {R"({"port": 0, "token": "", "scopes": {"read": false, "modify": false, "send": false}})", ""},
      {R"({"other": [1, {"x": null}], "enabled": true})", ""},
      {"[true, 9000]", ""},
      {"[true, 9000, [true, false, true], false, " + t + "]", ""},
      {R"({"scopes": {"read": true}})", "missing field `modify` at line 1 column 25"},
      {R"({"scopes": {"send": true, "modify": true}})", "missing field `read` at line 1 column 41"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"port": 8737.5})", "invalid type: floating point `8737.5`, expected u16 at line 1 column 15"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": 1, "port": 2})", "duplicate field `port` at line 1 column 18"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"requireToken": "yes"})", "invalid type: string (not shown), expected a boolean at line 1 column 22"},
      {R"({"token": 5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"scopes": [true, false]})",
       "invalid length 2, expected struct McpScopes with 3 elements at line 1 column 24"},
      {R"({"scopes": [true, false, true, true]})", "trailing characters at line 1 column 32"},
      {R"({"scopes": "all"})", "invalid type: string (not shown), expected struct McpScopes at line 1 column 16"},
      {"[true, 1, [true, true, true], true, " + t + ", 6]", "trailing characters"},
      {"\"settings\"", "invalid type: string (not shown), expected struct McpConfig at line 1 column 10"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_settings(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
  }
  // An array is read by position: enabled, port, scopes, requireToken, token. Here the last three
  // are absent and take their defaults.
  auto positional = parse_settings("[true, 9000]");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->port, 9000);
  EXPECT_EQ(positional->scopes, McpScopes{});
  EXPECT_TRUE(positional->require_token);
}

TEST(SettingsUpdate, ReadingAndApplying) {
  // The update is looser than the settings in one way and stricter in another: null is accepted
  // for its fields, but an array must have all four elements. A `token` key is skipped like any
  // unknown one, so even the malformed "x" reads.
  const ReadCase cases[] = {
      {"{}", ""},
      {R"({"enabled": null, "port": null, "scopes": null, "requireToken": null, "token": "x"})", ""},
      {"[null, 9, null, false]", ""},
      {"[true]", "invalid length 1, expected struct McpConfigUpdate with 4 elements"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"scopes": {"read": true}})", "missing field `modify`"},
      {R"({"scopes": 1})", "invalid type: integer `1`, expected struct McpScopes"},
      {R"({"enabled": true, "enabled": false})", "duplicate field `enabled`"},
      {"7", "invalid type: integer `7`, expected struct McpConfigUpdate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::deserialize_record_from_text<McpConfigUpdate>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
  }
  McpConfig config = McpConfig::defaults();
  McpConfig before = config;
  // An update that sets nothing must leave every field as it was.
  apply_update(config, McpConfigUpdate{});
  EXPECT_EQ(config, before);
  // Zero and false are values to apply, not signs of absence. Each value given differs from its
  // default (port 8737, scopes true, true, false, requireToken true), so a field that was not
  // applied would show. `enabled` is absent and keeps its false.
  auto u = json::deserialize_record_from_text<McpConfigUpdate>(
      R"({"port": 0, "scopes": {"read": false, "modify": false, "send": true}, "requireToken": false})");
  ASSERT_TRUE(u);
  apply_update(config, *u);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.scopes, (McpScopes{false, false, true}));
  EXPECT_FALSE(config.require_token);
  EXPECT_EQ(config.token, before.token);
}

// A process that saves in a loop is killed at a random point; whatever it
// left behind loads as a complete file, never a damaged one.
TEST_F(ConfigTest, KillDuringSaveLeavesAReadableFile) {
  // The rounds share one folder, so the second and third also save over whatever the killed
  // process before them left there.
  for (int round = 0; round < 3; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never get back into the test framework: it loops until it is killed, or
    // leaves through _exit, which skips the exit handlers inherited from the parent.
    if (child == 0) {
      ::close(pipefd[0]);
      McpConfig c = McpConfig::defaults();
      // The counter wraps from 65535 to 0, and each value on the way is a valid port, so the loop
      // can run for as long as the parent needs.
      for (std::uint16_t i = 0;; ++i) {
        c.port = i;
        c.token = new_token();
        if (!c.save(root)) ::_exit(1);
        char b = 'x';
        // One byte per finished save tells the parent how far the child has got; it is written
        // only after save has returned.
        if (::write(pipefd[1], &b, 1) != 1) ::_exit(2);
      }
    }
    ::close(pipefd[1]);
    char buf[64];
    std::size_t seen = 0;
    // Waits for at least 8, 15 and 22 saves in the three rounds, so a complete file exists before
    // the kill and the kill comes at a different stage each time. One read may return several
    // bytes, so the count can overshoot.
    while (seen < 8 + 7 * static_cast<std::size_t>(round)) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      // The parent has closed its own write end, so if the child exits early the read returns 0
      // and the test fails here instead of waiting forever.
      ASSERT_GT(n, 0);
      seen += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    // The child is waited for before the file is read, so no save can still be running while its
    // result is checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipefd[0]);
    auto text = read_file(settings());
    auto parsed = parse_settings(text);
    ASSERT_TRUE(parsed) << parsed.error().display() << "\n" << text;
    EXPECT_TRUE(valid_token(parsed->token));
    EXPECT_EQ(mode_of(settings()), 0600u);
  }
}

TEST_F(ConfigTest, DiscoveryFileExactFormAndOwnerOnly) {
  DiscoveryInfo info{"http://127.0.0.1:8737/mcp", kToken, 4242, "0.1.0"};
  // The folder is new here too, so writing the discovery file has to create it.
  ASSERT_TRUE(write_discovery_file(info, root / "new"));
  fs::path file = root / "new" / "mcp-server.json";
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"url\": \"http://127.0.0.1:8737/mcp\",\n"
            "  \"token\": \"" +
                kToken +
                "\",\n"
                "  \"pid\": 4242,\n"
                "  \"appVersion\": \"0.1.0\"\n"
                "}");
  // The file carries the token, so it needs the same owner-only mode as the settings.
  EXPECT_EQ(mode_of(file), 0600u);
  auto back = read_discovery_file(root / "new");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST_F(ConfigTest, DiscoveryFileIsRemovedOnlyWhenOursOrStale) {
  vantle::test::LogCapture logs{"trace"};
  fs::path file = root / "mcp-server.json";
  // Missing: nothing happens, nothing is logged.
  remove_discovery_file(root);
  // Having no file to remove is the ordinary case, so it must not even leave a trace line.
  EXPECT_TRUE(logs.lines().empty());

  // Another running instance's file (our parent runs) stays.
  ASSERT_TRUE(
      write_discovery_file({"http://127.0.0.1:1/mcp", kToken, static_cast<std::uint32_t>(::getppid()), "0.1.0"}, root));
  remove_discovery_file(root);
  // The parent's pid is alive and not ours, which is all that marks the file as another
  // instance's.
  EXPECT_TRUE(fs::exists(file));

  // A file of a process that has ended is stale.
  pid_t child = ::fork();
  // The child ends at once and is then waited for. Until that wait it would remain as a zombie
  // that still holds its pid; afterwards the pid stands for a process that is gone.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(
      write_discovery_file({"http://127.0.0.1:1/mcp", kToken, static_cast<std::uint32_t>(child), "0.1.0"}, root));
  remove_discovery_file(root);
  EXPECT_FALSE(fs::exists(file));

  // Our own file goes; so does one that cannot be read.
  ASSERT_TRUE(write_discovery_file({"http://127.0.0.1:1/mcp", kToken, current_pid(), "0.1.0"}, root));
  remove_discovery_file(root);
  EXPECT_FALSE(fs::exists(file));
  // Cut-off JSON yields no pid to check, so the file cannot be tied to a running instance and is
  // removed.
  write_file(file, "{");
  remove_discovery_file(root);
  EXPECT_FALSE(fs::exists(file));
  // Covers all the removals above, since the capture has been running from the start of the test.
  EXPECT_FALSE(logs.has("failed to remove"));
}

}  // namespace
}  // namespace vantle::mcp
