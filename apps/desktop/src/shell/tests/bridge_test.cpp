// The invoke dispatch and the event bridge over a real core on a temporary
// profile.
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vantle/mcp/manager.hpp>

#include <fstream>

#include "core_fixture.hpp"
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

struct Sunk {
  std::string name;
  std::string payload;
  friend bool operator==(const Sunk&, const Sunk&) = default;
};

TEST_F(BridgeTest, EachCoreEventReachesThePageUnderItsNameInOrder) {
  std::vector<Sunk> sunk;
  asio::co_spawn(io, event_bridge(core, core->subscribe(), [&](std::string n, std::string p) {
                   sunk.push_back({std::move(n), std::move(p)});
                 }),
                 asio::detached);
  using E = sync::SyncEvent;
  core->publish(core::CoreEvent::sync(E{E::MailChanged{"a1", {"m1", "m2"}}}));
  core->publish(core::CoreEvent::sync(E{E::Progress{"email-backfill", 500, 2000}}));
  core->publish(core::CoreEvent::sync(E{E::SessionChanged{}}));
  core->publish(core::CoreEvent::sync(E{E::Connection{sync::ConnectionState::polling}}));
  core->publish(core::CoreEvent::sync(E{E::Connection{sync::ConnectionState::offline, true}}));
  core->publish(core::CoreEvent::sync(E{E::OpRejected{"a1", "cannot move: forbidden"}}));
  core->publish(core::CoreEvent::sync(E{E::AccountsChanged{{"a2"}, {"a3"}}}));
  store::OutboxEntry entry;
  entry.id = "-9";
  entry.account_id = "a1";
  entry.subject = "Hi";
  entry.state = jmap::OutboxState::sending;
  entry.attempts = 1;
  entry.created_at = 1700000000;
  core->publish(core::CoreEvent::outbox(entry));
  settle();
  EXPECT_EQ(sunk, (std::vector<Sunk>{
                      {"mail://changed", R"({"accountId":"a1","mailboxIds":["m1","m2"]})"},
                      {"sync://progress", R"({"phase":"email-backfill","done":500,"total":2000})"},
                      {"conn://state", R"({"state":"polling","authFailed":false})"},
                      {"conn://state", R"({"state":"offline","authFailed":true})"},
                      {"op://rejected", R"({"accountId":"a1","description":"cannot move: forbidden"})"},
                      {"accounts://changed", R"({"added":["a2"],"removed":["a3"]})"},
                      {"outbox://changed", R"({"id":"-9","accountId":"a1","subject":"Hi","to":[],"state":"sending",)"
                                           R"("attempts":1,"lastError":null,"createdAt":1700000000})"},
                  }));
}

TEST_F(BridgeTest, ABridgeThatFellBehindTellsThePageToReadEverythingAgain) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{"a1", "Alice <alice@example.test>", true, false})));
  ASSERT_TRUE(await(store->upsert_account(store::Account{"a2", "Team", false, false})));
  auto draft = await(store->save_draft(store::DraftRow{"", "a1", std::nullopt, R"({"accountId":"a1"})", true, 0}));
  ASSERT_TRUE(draft);
  auto queued = await(store->enqueue_outbox("a1", *draft, "5b3a1f4e-0000-4000-8000-000000000001", 0));
  ASSERT_TRUE(queued);

  std::vector<Sunk> sunk;
  auto rx = core->subscribe();
  // 300 events while the bridge has not run yet: the oldest 44 are gone.
  using E = sync::SyncEvent;
  for (int i = 0; i < 300; ++i) core->publish(core::CoreEvent::sync(E{E::MailChanged{"a1", {std::to_string(i)}}}));
  asio::co_spawn(io, event_bridge(core, std::move(rx), [&](std::string n, std::string p) {
                   sunk.push_back({std::move(n), std::move(p)});
                 }),
                 asio::detached);
  ASSERT_TRUE(run_until([&] { return sunk.size() >= 4 + 256; }));
  settle();
  EXPECT_EQ(core_logs.count({"WARN", "vantle_desktop_lib", "event bridge lagged; UI may refetch", "skipped=44"}), 1u);
  ASSERT_EQ(sunk.size(), 4u + 256u);
  EXPECT_EQ(sunk[0], (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":[]})"}));
  EXPECT_EQ(sunk[1], (Sunk{"mail://changed", R"({"accountId":"a2","mailboxIds":[]})"}));
  EXPECT_EQ(sunk[2], (Sunk{"accounts://changed", R"({"added":[],"removed":[]})"}));
  EXPECT_EQ(sunk[3].name, "outbox://changed");
  EXPECT_NE(sunk[3].payload.find("\"id\":\"" + std::to_string(*queued) + "\""), std::string::npos) << sunk[3].payload;
  EXPECT_NE(sunk[3].payload.find(R"("state":"scheduled")"), std::string::npos) << sunk[3].payload;
  // Then the events still held, from the oldest on.
  EXPECT_EQ(sunk[4], (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":["44"]})"}));
  EXPECT_EQ(sunk.back(), (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":["299"]})"}));
}

TEST_F(BridgeTest, TheBridgeEndsWithTheCore) {
  bool ended = false;
  asio::co_spawn(
      io,
      [](std::weak_ptr<core::Core> weak, base::BroadcastReceiver<core::CoreEvent> rx,
         bool& done) -> asio::awaitable<void> {
        co_await event_bridge(std::move(weak), std::move(rx), [](std::string, std::string) {});
        done = true;
      }(core, core->subscribe(), ended),
      asio::detached);
  settle();
  EXPECT_FALSE(ended);
  state->core.reset();
  core.reset();
  EXPECT_TRUE(run_until([&] { return ended; }));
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
