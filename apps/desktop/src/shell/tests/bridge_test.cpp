// The invoke dispatch over a real core on a temporary profile.
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vantle/mcp/manager.hpp>

#include <fstream>

#include <vantle/test/core_fixture.hpp>
#include "setup.hpp"

namespace vantle::desktop {
namespace {

namespace asio = boost::asio;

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
  std::map<std::string, ShellCommand, std::less<>> shell;
  shell["updater_check"] = [](std::string) -> asio::awaitable<CommandReply> { co_return std::string("null"); };
  shell["process_relaunch"] = [](std::string) -> asio::awaitable<CommandReply> {
    throw std::runtime_error("cannot restart");
    co_return std::string("null");
  };
  InvokeBridge bridge(io.get_executor(), state, std::move(shell));

  // In place, whatever the payload.
  std::optional<InvokeAnswer> version;
  bridge(Invoke{"app_version", "[1,2]", [&](InvokeAnswer a) { version = std::move(a); }});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, InvokeAnswer("\"0.1.0\""));

  EXPECT_EQ(call(bridge, "list_accounts"), InvokeAnswer("[]"));
  EXPECT_EQ(call(bridge, "updater_check"), InvokeAnswer("null"));
  EXPECT_EQ(call(bridge, "process_relaunch"), InvokeAnswer(std::unexpect, "the command failed: cannot restart"));
  // The table's own argument check reaches the page unchanged.
  auto bad = call(bridge, "list_mailboxes", "{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("list_mailboxes"), std::string::npos) << bad.error();

  for (std::string name : {"nope", "App_version", "app_version ", "list_accounts\n", "LIST_ACCOUNTS", "list",
                           "updater_check2", "", "stat_dropped_files_"}) {
    EXPECT_EQ(call(bridge, name), InvokeAnswer(std::unexpect, "Command " + name + " not found")) << name;
  }
}

TEST_F(BridgeTest, OnceTheApplicationIsClosingNoCommandStartsAndTheRunningOnesAreWaitedFor) {
  auto gate = std::make_shared<CommandGate>();
  InvokeBridge bridge(io.get_executor(), state, {}, gate);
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
  EXPECT_EQ(call(bridge, "app_version"), InvokeAnswer("\"0.1.0\""));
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
