// The agent-access settings commands against a real manager on the
// temporary profile: the status, a settings update that restarts the
// server, a new token, and a failed save that changes nothing.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <vantle/json/text.hpp>
#include <vantle/mcp/manager.hpp>

#include "commands_fixture.hpp"

namespace vantle::desktop::test {
namespace {

// Drives the commands that read and change the agent server's settings, using a manager that keeps
// them in mcp.json inside the test's own folder. The fixture puts the manager into the shared
// state the commands work on, and shuts it down before the base fixture is torn down. Tests look
// at both sides of a change: the status reply for what is in memory and running, and the raw file
// for what was saved.
class McpCommandsTest : public CommandsFixture {
 protected:
  std::filesystem::path folder;

  void SetUp() override {
    CommandsFixture::SetUp();
    folder = dir.path() / "agent";
    auto created = mcp::McpManager::create(io.get_executor(), folder, mcp::AgentFactory{}, mcp::ServerOptions{});
    ASSERT_TRUE(created) << created.error().display();
    state.mcp = *created;
  }

  void TearDown() override {
    // The pointer is still null if SetUp stopped before storing the manager, and TearDown runs
    // even then.
    if (state.mcp) {
      // The manager is passed as a parameter, not captured, because a coroutine keeps its
      // parameters in its own frame while captures live in the lambda object. Its shutdown is
      // awaited before the base TearDown, while the fixture can still run it.
      await([](std::shared_ptr<mcp::McpManager> m) -> boost::asio::awaitable<bool> {
        co_await m->shutdown();
        co_return true;
      }(state.mcp));
    }
    CommandsFixture::TearDown();
  }

  json::Value status(std::string name, CommandArgs args = {}) {
    auto text = ok(std::move(name), std::move(args));
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    // A reply that does not parse has already failed the test; the null value avoids reading a
    // missing result.
    return v ? *v : json::Value();
  }

  std::string file() {
    // If the file cannot be opened, this reads as an empty string.
    std::ifstream in(folder / "mcp.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(McpCommandsTest, StatusShowsTheSettingsInTheirOrder) {
  auto text = ok("mcp_status");
  // The token differs from run to run, so it is taken from the reply and pasted into the expected
  // text; its length is checked on its own.
  auto token = *json::parse(text)->find("token")->if_string();
  EXPECT_EQ(text, R"({"enabled":false,"running":false,"url":null,"port":8737,"scopes":{"read":true,"modify":true,)"
                  R"("send":false},"requireToken":true,"token":")" +
                      token + R"(","error":null})");
  EXPECT_EQ(token.size(), 64u);
}

TEST_F(McpCommandsTest, UpdateSavesAndAppliesTheSettings) {
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener. The
  // status keeps showing the configured 0, and the address in use appears in url.
  auto s = status("mcp_set_config",
                  R"({"u":{"enabled":true,"port":0,"scopes":{"read":true,"modify":false,"send":true}}})");
  EXPECT_EQ(*s.find("enabled"), json::Value(true));
  EXPECT_EQ(*s.find("running"), json::Value(true));
  EXPECT_TRUE(s.find("url")->is_string());
  EXPECT_EQ(*s.find("port"), json::Value(0));
  EXPECT_NE(file().find("\"modify\": false"), std::string::npos) << file();

  // An empty update changes nothing but still saves; the server runs on
  // where it listens.
  auto same = status("mcp_set_config", R"({"u":{}})");
  EXPECT_EQ(*same.find("scopes"), *s.find("scopes"));
  EXPECT_EQ(*same.find("running"), json::Value(true));
  EXPECT_EQ(*same.find("url"), *s.find("url"));

  // A null port counts as not given, so the earlier 0 stays. Disabling stops the server and clears
  // the url.
  auto off = status("mcp_set_config", R"({"u":{"enabled":false,"port":null}})");
  EXPECT_EQ(*off.find("running"), json::Value(false));
  EXPECT_TRUE(off.find("url")->is_null());
  EXPECT_EQ(*off.find("port"), json::Value(0));
}

TEST_F(McpCommandsTest, ArgumentErrorsChangeNothing) {
  const std::string before = file();
  // Scopes are replaced as a whole: naming one without the others is an error, not a partial
  // update.
  EXPECT_EQ(fails("mcp_set_config", R"({"u":{"scopes":{"read":true}}})"),
            "invalid args `u` for command `mcp_set_config`: missing field `modify`");
  // A u16 ends at 65535.
  EXPECT_EQ(fails("mcp_set_config", R"({"u":{"port":70000}})"),
            "invalid args `u` for command `mcp_set_config`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(
      fails("mcp_set_config", R"({"u":"x"})"),
      "invalid args `u` for command `mcp_set_config`: invalid type: string \"x\", expected struct McpConfigUpdate");
  EXPECT_EQ(fails("mcp_set_config", "{}"),
            "invalid args `u` for command `mcp_set_config`: command mcp_set_config missing required key u");
  EXPECT_EQ(file(), before);
}

TEST_F(McpCommandsTest, NewTokenIsSavedAndShown) {
  auto before = status("mcp_status");
  auto after = status("mcp_regenerate_token");
  const std::string token = *after.find("token")->if_string();
  EXPECT_NE(token, *before.find("token")->if_string());
  EXPECT_EQ(token.size(), 64u);
  // The new token must reach the file too, or a restart would bring the old one back.
  EXPECT_NE(file().find(token), std::string::npos);
}

TEST_F(McpCommandsTest, FailedSaveKeepsTheSettingsInMemoryAsSaved) {
  auto before = ok("mcp_status");
  // The settings file cannot be replaced while a folder with content stands in its place.
  std::filesystem::remove(folder / "mcp.json");
  // The plain file has to be removed first, since a directory cannot be created where a file
  // stands. The inner folder x keeps it from being empty.
  std::filesystem::create_directories(folder / "mcp.json" / "x");
  auto update = fails("mcp_set_config", R"({"u":{"enabled":true,"requireToken":false}})");
  EXPECT_TRUE(update.starts_with("mcp config io: ")) << update;
  auto token = fails("mcp_regenerate_token");
  EXPECT_TRUE(token.starts_with("mcp config io: ")) << token;
  // Neither the enabled flag, the token requirement nor the token may have changed after the two
  // failed saves.
  EXPECT_EQ(ok("mcp_status"), before);
}

}  // namespace
}  // namespace vantle::desktop::test
