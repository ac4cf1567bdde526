// The invoke dispatch over a real core on a temporary profile.
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vantle/base/version.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/manager.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include <vantle/test/core_fixture.hpp>
#include "setup.hpp"
#include "shell_commands.hpp"

namespace vantle::desktop {
namespace {

namespace asio = boost::asio;

// app_version's answer: this build's version as a JSON string.
const std::string kVersionReply = *json::write(json::Value(std::string(base::kVersion)));

// The member names of the page's `export interface Commands { … }`: the keys
// at the interface's own depth, whatever the formatting; comments and the
// members' own types are skipped. Empty when the interface is missing.
std::vector<std::string> page_command_names(std::string_view text) {
  const auto opening = text.find("export interface Commands {");
  if (opening == std::string_view::npos) return {};
  std::vector<std::string> names;
  std::size_t i = text.find('{', opening) + 1;
  int depth = 1;
  bool at_key = true;  // after the opening brace or a member's end
  while (i < text.size() && depth > 0) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("//")) {
      i = std::min(text.size(), text.find('\n', i));
      continue;
    }
    if (rest.starts_with("/*")) {
      i = std::min(text.size(), text.find("*/", i) + 2);
      continue;
    }
    const char c = text[i];
    const bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (depth == 1 && (c == ';' || c == ',')) {
      at_key = true;
    } else if (depth == 1 && at_key && (word || c == '\'' || c == '"')) {
      const bool quoted = !word;
      const std::size_t start = quoted ? i + 1 : i;
      std::size_t end = start;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      names.emplace_back(text.substr(start, end - start));
      at_key = false;
      i = quoted ? end + 1 : end;
      continue;
    }
    ++i;
  }
  return names;
}

TEST(PageCommandNames, AreTheInterfacesOwnKeysHoweverWrapped) {
  EXPECT_EQ(page_command_names(R"(
export interface Other { nope: { args: NoArgs; result: null } }
/** Every command. */
export interface Commands {
  // a note: with a colon
  list_accounts: { args: NoArgs; result: Account[] };
  /* wrapped: */ autocomplete_recipients: {
    args: { prefix: string; limit: number };
    result: AutocompleteHit[];
  };
  'quoted_name': { args: { q: { inner: string } }; result: 'a' | 'b' };
  last: { args: NoArgs; result: null }
}
export interface After { later: string })"),
            (std::vector<std::string>{"list_accounts", "autocomplete_recipients", "quoted_name", "last"}));
  EXPECT_TRUE(page_command_names("export interface Command { a: string }").empty());
}

class BridgeTest : public core::test::CoreFixture {
 protected:
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    CoreFixture::SetUp();
    state->core = core;
  }
  void TearDown() override {
    state.reset();
    CoreFixture::TearDown();
  }

  // The answer to one call through the bridge.
  InvokeAnswer call(const InvokeBridge& bridge, std::string cmd, std::string args = "{}") {
    std::optional<InvokeAnswer> got;
    bridge(Invoke{std::move(cmd), std::move(args), [&](InvokeAnswer a) { got = std::move(a); }});
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    return got.value_or(std::unexpected(std::string("no answer")));
  }
};

TEST_F(BridgeTest, ThePageReachesTheTableAndTheShellsCommandsAndNothingElse) {
  auto shell = std::make_shared<ShellCommandState>();
  shell->quit = [] { throw std::runtime_error("cannot restart"); };
  state->shell = shell;
  InvokeBridge bridge(io.get_executor(), state);

  // In place, whatever the payload.
  std::optional<InvokeAnswer> version;
  bridge(Invoke{"app_version", "[1,2]", [&](InvokeAnswer a) { version = std::move(a); }});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, InvokeAnswer(kVersionReply));

  EXPECT_EQ(call(bridge, "list_accounts"), InvokeAnswer("[]"));
  EXPECT_EQ(call(bridge, "updater_available"), InvokeAnswer("false"));
  EXPECT_EQ(call(bridge, "updater_check"), InvokeAnswer("null"));
  EXPECT_EQ(call(bridge, "process_relaunch"), InvokeAnswer(std::unexpect, "the command failed: cannot restart"));
  EXPECT_TRUE(shell->relaunch_requested);
  // The table's own argument check reaches the page unchanged, for the
  // core's commands and the shell's alike.
  auto bad = call(bridge, "list_mailboxes", "{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("list_mailboxes"), std::string::npos) << bad.error();
  EXPECT_EQ(
      call(bridge, "set_window_background", R"({"color":"white"})"),
      InvokeAnswer(std::unexpect, "invalid args `color` for command `set_window_background`: expected \"#rrggbb\""));
  EXPECT_EQ(call(bridge, "stat_dropped_files", R"({"paths":[]})"), InvokeAnswer("[]"));

  for (std::string name : {"nope", "App_version", "app_version ", "list_accounts\n", "LIST_ACCOUNTS", "list",
                           "updater_check2", "", "stat_dropped_files_"}) {
    EXPECT_EQ(call(bridge, name), InvokeAnswer(std::unexpect, "Command " + name + " not found")) << name;
  }

  // Outside the window (as in the test host) the shell's rows say what is missing.
  state->shell.reset();
  EXPECT_EQ(call(bridge, "updater_check"),
            InvokeAnswer(std::unexpect,
                         "state not managed for field `shell` on command `updater_check`. You must call "
                         "`.manage()` before using this command"));
  EXPECT_EQ(call(bridge, "app_version"), InvokeAnswer(kVersionReply));
}

// The page's command types are written by hand beside the command table:
// every row of the table, the shell's own included, has a type in the
// page, and the page types no command the table lacks.
TEST_F(BridgeTest, ThePagesCommandTypesNameExactlyTheTablesRows) {
  std::ifstream in(VANTLE_PAGE_COMMAND_TYPES);
  ASSERT_TRUE(in) << VANTLE_PAGE_COMMAND_TYPES;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::vector<std::string> typed = page_command_names(text);
  ASSERT_FALSE(typed.empty()) << "no `export interface Commands` in " << VANTLE_PAGE_COMMAND_TYPES;
  const std::set<std::string, std::less<>> typed_set(typed.begin(), typed.end());
  EXPECT_EQ(typed_set.size(), typed.size()) << "a command is typed twice";

  std::set<std::string, std::less<>> rows;
  for (const auto& command : command_table().commands()) {
    rows.emplace(command.name);
    EXPECT_TRUE(typed_set.contains(command.name)) << command.name << " has no type in the page";
  }
  for (const auto& name : typed)
    EXPECT_TRUE(rows.contains(name)) << name << " is typed in the page but no row serves it";
  for (const char* shell : {"updater_check", "process_relaunch", "report_first_paint", "get_upgrade_state"}) {
    EXPECT_TRUE(rows.contains(shell)) << shell << ": the shell's commands are rows of the table";
  }
}

TEST_F(BridgeTest, OnceTheApplicationIsClosingNoCommandStartsAndTheRunningOnesAreWaitedFor) {
  auto gate = std::make_shared<CommandGate>();
  InvokeBridge bridge(io.get_executor(), state, gate);
  // A command counts from its start to its answer.
  std::optional<InvokeAnswer> running;
  bridge(Invoke{"list_accounts", "{}", [&](InvokeAnswer a) { running = std::move(a); }});
  EXPECT_FALSE(gate->wait_idle(std::chrono::steady_clock::now()));
  ASSERT_TRUE(run_until([&] { return running.has_value(); }));
  EXPECT_EQ(*running, InvokeAnswer("[]"));
  EXPECT_TRUE(gate->wait_idle(std::chrono::steady_clock::now()));

  gate->close();
  EXPECT_EQ(call(bridge, "list_accounts"), InvokeAnswer(std::unexpect, "the application is closing"));
  // What is answered in place, and an unknown name, are answered as before.
  EXPECT_EQ(call(bridge, "app_version"), InvokeAnswer(kVersionReply));
  EXPECT_EQ(call(bridge, "nope"), InvokeAnswer(std::unexpect, "Command nope not found"));
  EXPECT_TRUE(gate->wait_idle(std::chrono::steady_clock::now()));
}

// While the database is upgraded at the start, the page reads how far it
// got at once, and its commands wait for the core: they run once it is open
// (or fail with a message when it could not be opened).
TEST_F(BridgeTest, CommandsWaitForAnUpgradeAtTheStartWhichThePageCanWatch) {
  auto upgrading = std::make_shared<AppState>();
  upgrading->upgrade = std::make_shared<StartupUpgrade>();
  InvokeBridge bridge(io.get_executor(), upgrading);
  EXPECT_EQ(call(bridge, "get_upgrade_state"), InvokeAnswer(R"({"percent":0})"));
  upgrading->upgrade->progress(40);
  EXPECT_EQ(call(bridge, "get_upgrade_state"), InvokeAnswer(R"({"percent":40})"));

  std::optional<InvokeAnswer> accounts;
  bridge(Invoke{"list_accounts", "{}", [&](InvokeAnswer a) { accounts = std::move(a); }});
  io.poll();
  EXPECT_FALSE(accounts) << "a command waits for the core";
  upgrading->core = core;
  upgrading->upgrade->finish();
  ASSERT_TRUE(run_until([&] { return accounts.has_value(); }));
  EXPECT_EQ(*accounts, InvokeAnswer("[]"));
  EXPECT_EQ(call(bridge, "get_upgrade_state"), InvokeAnswer("null"));

  auto failed = std::make_shared<AppState>();
  failed->upgrade = std::make_shared<StartupUpgrade>();
  failed->upgrade->finish();
  EXPECT_EQ(call(InvokeBridge(io.get_executor(), failed), "list_accounts"),
            InvokeAnswer(std::unexpect, "the mail database could not be opened"));
  EXPECT_EQ(call(InvokeBridge(io.get_executor(), state), "get_upgrade_state"), InvokeAnswer("null"))
      << "without an upgrade";
  // The app://upgrade events the page follows meanwhile.
  EXPECT_EQ(json::serialize_record_to_text(UpgradeProgress::at(40)), R"({"percent":40})");
  EXPECT_EQ(json::serialize_record_to_text(UpgradeProgress::at(140)), R"({"percent":100})");
  EXPECT_EQ(json::serialize_record_to_text(UpgradeProgress::ended()), R"({"done":true})");
}

}  // namespace
}  // namespace vantle::desktop

namespace vantle::desktop {
namespace {

class SetupTest : public core::test::CoreFixture {
 protected:
  std::filesystem::path profile() const { return dir.path() / "profile"; }
  std::expected<std::shared_ptr<AppState>, std::string> setup() {
    SetupOptions options;
    options.profile_dir = profile();
    options.keychain = keychain;
    return setup_app(io.get_executor(), options);
  }
  void finish(asio::awaitable<void> task) {
    await([](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
};

TEST_F(SetupTest, AFirstStartMakesTheProfileAndWritesTheAgentAccessDefaults) {
  auto state = setup();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(std::filesystem::exists(profile() / "vantle.db"));
  ASSERT_TRUE(std::filesystem::exists(profile() / "mcp.json"));
  EXPECT_TRUE((*state)->core);
  ASSERT_TRUE((*state)->mcp);
  auto status = await((*state)->mcp->status());
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.token.size(), 64u);

  // The start-up task with no account: offline, agent access off, and none
  // of its own warnings.
  finish(startup_task(*state));
  EXPECT_EQ(core_logs.count({"account restore failed"}), 0u);
  EXPECT_EQ(core_logs.count({"sync engine start failed"}), 0u);
  EXPECT_FALSE(std::filesystem::exists(profile() / "mcp-server.json"));
  state->reset();
}

TEST_F(SetupTest, AStaleDiscoveryFileIsRemovedWhenAgentAccessIsOff) {
  ASSERT_TRUE(setup());
  { std::ofstream(profile() / "mcp-server.json") << R"({"url":"http://127.0.0.1:1/mcp"})"; }
  auto state = setup();
  ASSERT_TRUE(state) << state.error();
  finish(startup_task(*state));
  EXPECT_FALSE(std::filesystem::exists(profile() / "mcp-server.json"));
}

TEST_F(SetupTest, EnabledAgentAccessStartsWithoutAnAccount) {
  ASSERT_TRUE(setup());
  {
    auto state = setup();
    ASSERT_TRUE(state);
    mcp::McpConfigUpdate enable;
    enable.enabled = true;
    enable.port = 0;
    ASSERT_TRUE(await((*state)->mcp->set_config(enable)));
    finish((*state)->mcp->shutdown());
  }
  auto state = setup();
  ASSERT_TRUE(state);
  finish(startup_task(*state));
  auto status = await((*state)->mcp->status());
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(std::filesystem::exists(profile() / "mcp-server.json"));
  finish((*state)->mcp->shutdown());
  EXPECT_FALSE(std::filesystem::exists(profile() / "mcp-server.json"));
}

TEST_F(SetupTest, CorruptAgentAccessSettingsAreMovedAsideAndAccessStartsOff) {
  std::filesystem::create_directories(profile());
  { std::ofstream(profile() / "mcp.json") << R"({"enabled":true,)"; }
  auto state = setup();
  ASSERT_TRUE(state) << state.error();
  auto status = await((*state)->mcp->status());
  EXPECT_FALSE(status.enabled);
  // The unreadable file is kept beside the new one for the user to look at.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(profile())) {
    if (e.path().filename().string().starts_with("mcp.json.corrupt-")) {
      std::ifstream in(e.path());
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{R"({"enabled":true,)"});
  finish(startup_task(*state));
  EXPECT_FALSE(std::filesystem::exists(profile() / "mcp-server.json"));
}

TEST_F(SetupTest, AProfileThatCannotBeMadeStopsTheStart) {
  { std::ofstream(dir.path() / "file") << "x"; }
  SetupOptions options;
  options.profile_dir = dir.path() / "file" / "profile";
  options.keychain = keychain;
  auto state = setup_app(io.get_executor(), options);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("cannot create profile dir")) << state.error();
}

}  // namespace
}  // namespace vantle::desktop
