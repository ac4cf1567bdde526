// The stdio bridge's finding of the server and its forwarding, against a
// real agent server on loopback over the frame's fake agent.
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/json/text.hpp>
#include <vantle/mcp/config.hpp>
#include <vantle/mcp/params.hpp>
#include <vantle/mcp/server.hpp>

#include <vantle/test/files.hpp>

namespace vantle::desktop::bridge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// One read tool and one notification-free ping are all the bridge needs.
std::shared_ptr<const mcp::AgentServer> small_agent(const mcp::Grant&) {
  std::vector<mcp::ToolDef> tools;
  tools.push_back(mcp::ToolDef{"list_accounts", mcp::ToolFamily::read, "List accounts.", nullptr, json::Object(),
                               [](std::optional<json::Object>) -> asio::awaitable<mcp::ToolOutcome> {
                                 co_return mcp::tool_result(json::Object::from_members({{"ok", true}}));
                               }});
  return std::make_shared<mcp::AgentServer>(std::move(tools), std::vector<mcp::PromptDef>{}, "");
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : guard_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BridgeTest() override {
    if (server_) asio::co_spawn(io_, server_->stop(), asio::use_future).get();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void start(mcp::McpConfig config) {
    config.enabled = true;
    config.port = 0;
    ASSERT_TRUE(config.save(profile()));
    auto s = mcp::ServerHandle::start(io_.get_executor(), config, small_agent, profile(), {});
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
  }
  void stop_server() {
    asio::co_spawn(io_, server_->stop(), asio::use_future).get();
    server_.reset();
  }
  const fs::path& profile() const { return dir_.path(); }

  vantle::test::TempDir dir_{"vantle-bridge"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<mcp::ServerHandle> server_;
};

TEST_F(BridgeTest, SaysWhyThereIsNoServerToReach) {
  const std::string where = (profile() / "mcp-server.json").string();
  // No settings at all: vantle never ran with this profile.
  auto none = find_server(profile());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "vantle is not running (there is no " + where + "): start vantle and turn on Settings -> Agent access");
  mcp::McpConfig config = mcp::McpConfig::defaults();
  ASSERT_TRUE(config.save(profile()));
  EXPECT_EQ(find_server(profile()).error(), "agent access is off in vantle: turn it on in Settings -> Agent access");
  config.enabled = true;
  ASSERT_TRUE(config.save(profile()));
  EXPECT_TRUE(find_server(profile()).error().starts_with("vantle's agent server is not running (there is no "));

  struct Case {
    const char* name;
    mcp::DiscoveryInfo info;
    std::string error;  // the start of it; empty: found
  };
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::uint32_t me = mcp::current_pid();
  const Case cases[] = {
      {"the file of a run that ended",
       {"http://127.0.0.1:8737/mcp", "t", static_cast<std::uint32_t>(gone), "0.1.0"},
       "vantle is not running (" + where + " was left by a run that has ended)"},
      {"another machine", {"http://192.0.2.1:8737/mcp", "t", me, "0.1.0"}, where + " names http://192.0.2.1:8737/mcp"},
      {"a name that could resolve anywhere",
       {"http://localhost.example:8737/mcp", "t", me, "0.1.0"},
       where + " names http://localhost.example:8737/mcp"},
      {"port 0", {"http://127.0.0.1:0/mcp", "t", me, "0.1.0"}, where + " names"},
      {"another path", {"http://127.0.0.1:8737/other", "t", me, "0.1.0"}, where + " names"},
      {"no token", {"http://127.0.0.1:8737/mcp", "", me, "0.1.0"}, where + " holds no token"},
      {"the running server", {"http://127.0.0.1:8737/mcp", "t", me, "0.1.0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mcp::write_discovery_file(c.info, profile()));
    auto found = find_server(profile());
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, (Server{8737, "t", "http://127.0.0.1:8737/mcp"}));
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
    }
  }
}

TEST_F(BridgeTest, ForwardsEachMessageAndAnswersWhatCannotBeForwarded) {
  start(mcp::McpConfig::defaults());
  auto server = find_server(profile());
  ASSERT_TRUE(server) << server.error();
  Bridge bridge(profile(), *server);
  // A request is answered with the server's reply on one line.
  Forwarded ping = bridge.forward(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                                  "\r");
  EXPECT_EQ(ping.reply, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(ping.complaint, "");
  Forwarded call = bridge.forward(
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"list_accounts"}})");
  ASSERT_TRUE(call.reply);
  EXPECT_EQ(call.reply->find('\n'), std::string::npos);
  EXPECT_NE(call.reply->find(R"("structuredContent":{"ok":true})"), std::string::npos) << *call.reply;
  // A notification gets nothing back; neither does a blank line.
  EXPECT_FALSE(bridge.forward(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").reply);
  EXPECT_FALSE(bridge.forward("  ").reply);
  // The server's own refusal of a message (here: no JSON) is passed on.
  Forwarded garbled = bridge.forward("{nope");
  ASSERT_TRUE(garbled.reply);
  EXPECT_NE(garbled.reply->find(R"("code":-32700)"), std::string::npos) << *garbled.reply;

  // A new token, as a regenerated one: the refusal is tried again with the
  // discovery file read anew, and the call goes through.
  mcp::McpConfig next = mcp::McpConfig::defaults();
  next.port = 0;
  ASSERT_TRUE(server_->update(next));
  EXPECT_EQ(bridge.forward(R"({"jsonrpc":"2.0","id":8,"method":"ping"})").reply,
            R"({"id":8,"jsonrpc":"2.0","result":{}})");

  // Once the server stops, a request is answered with an error that says
  // so, for its id, and said on standard error too.
  stop_server();
  Forwarded down = bridge.forward(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  ASSERT_TRUE(down.reply);
  auto v = json::parse(*down.reply);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("id"), json::Value(9));
  EXPECT_EQ(*v->find("error")->find("code"), json::Value(-32603));
  EXPECT_TRUE(v->find("error")->find("message")->if_string()->starts_with("vantle's agent server is not running"))
      << *down.reply;
  EXPECT_EQ(*v->find("error")->find("message")->if_string(), down.complaint);
  EXPECT_FALSE(bridge.forward(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})").reply);
}

TEST(BridgeErrorReply, CarriesTheIdOfTheRequestOrNull) {
  EXPECT_EQ(error_reply(R"({"jsonrpc":"2.0","id":"x","method":"ping"})", "down"),
            R"({"error":{"code":-32603,"message":"down"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(error_reply("{not json", "down"),
            R"({"error":{"code":-32603,"message":"down"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(error_reply(R"({"id":{"no":1}})", "down"),
            R"({"error":{"code":-32603,"message":"down"},"id":null,"jsonrpc":"2.0"})");
  // A server's answer quoted in the message, in bytes that are not UTF-8:
  // still the reply to the request, the bytes shown as U+FFFD.
  EXPECT_EQ(error_reply(R"({"id":7})", "answered 500: \xff\xfe"),
            R"({"error":{"code":-32603,"message":"answered 500: )" "\uFFFD\uFFFD" R"("},"id":7,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace vantle::desktop::bridge
