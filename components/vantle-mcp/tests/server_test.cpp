// The loopback server and the manager over real sockets: limits, the grace
// period of a stop, a failing listener, the port fall-back, the discovery
// file and the settings operations.
#include <vantle/mcp/engine.hpp>
#include <vantle/mcp/manager.hpp>
#include <vantle/mcp/server.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/clock.hpp>

#include <vantle/test/files.hpp>
#include <vantle/test/log_capture.hpp>
#include "fake_agent.hpp"
#include "raw_http.hpp"

namespace vantle::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::post_bytes;
using testing::raw_exchange;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A runtime with two worker threads, as the application has.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = McpConfig::defaults();
    config.enabled = true;
    config.port = 0;
    config.scopes = {true, true, true};
  }

  std::unique_ptr<ServerHandle> start(ServerOptions options = {}, AgentFactory factory = testing::fake_agent) {
    auto s = ServerHandle::start(rt.ex(), config, std::move(factory), root, options);
    EXPECT_TRUE(s) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  void stop(ServerHandle& s) { rt.run(s.stop()); }

  vantle::test::TempDir dir{"vantle-mcp-srv"};
  Runtime rt;
  const fs::path root = dir.path();
  McpConfig config;
};

TEST_F(ServerTest, ServesOverLoopbackAndAnnouncesItself) {
  auto s = start();
  ASSERT_TRUE(s);
  EXPECT_NE(s->port(), 0);
  EXPECT_EQ(s->url(), "http://127.0.0.1:" + std::to_string(s->port()) + "/mcp");
  auto info = read_discovery_file(root);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, s->url());
  EXPECT_EQ(info->token, config.token);
  EXPECT_EQ(info->pid, current_pid());
  EXPECT_EQ(vantle::test::mode_of(root / "mcp-server.json"), 0600u);

  auto r = raw_exchange(s->port(), post_bytes(config.token, kPing));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
  EXPECT_EQ(raw_exchange(s->port(), post_bytes("wrong", kPing)).status, 401u);
  stop(*s);
  EXPECT_FALSE(s->running());
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
}

TEST_F(ServerTest, RequestLimits) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string auth = "Authorization: Bearer " + config.token + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"head over 16 KiB",
       "GET /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth + "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
      {"body over 4 MiB announced",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 4194305\r\n\r\n{",
       413},
      {"content length with transfer encoding",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two content lengths",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"get /mcp after the bearer check",
       "GET /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + auth + "\r\n", 405},
      {"get /mcp without token", "GET /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 401},
      {"two authorization headers",
       "GET /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + auth + auth + "\r\n", 400},
      {"health", "GET /health HTTP/1.1\r\nHost: localhost:8737\r\nConnection: close\r\n\r\n", 200},
      {"health under another name", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403},
      {"form post from a page", post_bytes(config.token, kPing, "Origin: http://localhost.evil.com\r\n"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw_exchange(s->port(), c.bytes);
    EXPECT_EQ(r.status, c.status) << r.head;
  }
  stop(*s);
}

TEST_F(ServerTest, AClientThatNeverFinishesItsHeadIsDroppedAfterTheHeadTimeout) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(100);
  auto s = start(options);
  ASSERT_TRUE(s);
  // Half a request, then silence: the server gives up and closes.
  auto r = raw_exchange(s->port(), "POST /mcp HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_EQ(r.status, 0u);
  // It still serves others.
  EXPECT_EQ(raw_exchange(s->port(), post_bytes(config.token, kPing)).status, 200u);
  stop(*s);
}

// A request that keeps its connection open.
std::string kept_alive(std::string bytes) {
  auto at = bytes.find("Connection: close\r\n");
  return bytes.erase(at, std::string_view("Connection: close\r\n").size());
}

// Everything the server sends on a connection that was sent `bytes`, until
// the server closes it; `closed` false when it was still open after a
// minute.
std::string exchange_until_closed(std::uint16_t port, const std::string& bytes, bool& closed) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  timeval guard{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string all = testing::read_until_closed(s, ec);
  closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  return all;
}

TEST_F(ServerTest, TheTimeLimitsOfAKeptAliveConnection) {
  using std::chrono::milliseconds;
  const milliseconds short_limit(200), long_limit(std::chrono::minutes(10));
  const std::string ping = kept_alive(post_bytes(config.token, kPing));
  // Each case answers a request, then leaves the connection open with what
  // follows; only the limit the case names is short, so only that one can
  // close the connection within the test's minute.
  struct Case {
    const char* name;
    milliseconds head_timeout, read_timeout;
    std::string then;
  };
  const Case cases[] = {
      {"no next request (the read time-out)", long_limit, short_limit, ""},
      {"a next head begun (the head time-out, from its first byte)", short_limit, long_limit,
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n"},
      {"a body cut short (the read time-out)", long_limit, short_limit,
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + config.token +
           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.head_timeout = c.head_timeout;
    options.read_timeout = c.read_timeout;
    auto s = start(options);
    ASSERT_TRUE(s);
    bool closed = false;
    auto r = testing::parse_raw(exchange_until_closed(s->port(), ping + c.then, closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    stop(*s);
  }
}

// One read tool that answers `value` after `delay`.
AgentFactory answering_agent(json::Value value, std::chrono::milliseconds delay) {
  std::vector<ToolDef> tools;
  tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Answers.", nullptr, json::Object(),
                          [value, delay](std::optional<json::Object>) -> asio::awaitable<ToolOutcome> {
                            asio::steady_timer t(co_await asio::this_coro::executor, delay);
                            co_await t.async_wait(asio::use_awaitable);
                            co_return tool_result(value);
                          }});
  auto agent = std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  return [agent](const Grant&) { return agent; };
}

const std::string kSyncStatusCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sync_status"}})";

TEST_F(ServerTest, ACallLongerThanTheTimeLimitsIsAnswered) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(100);
  options.read_timeout = std::chrono::milliseconds(100);
  // The tool's work is not timed: only the waits for the client are.
  auto s = start(options, answering_agent(json::Object::from_members({{"ok", true}}), std::chrono::milliseconds(600)));
  ASSERT_TRUE(s);
  auto r = raw_exchange(s->port(), post_bytes(config.token, kSyncStatusCall));
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("structuredContent":{"ok":true})"), std::string::npos) << r.body;
  stop(*s);
}

TEST_F(ServerTest, AReplyLargerThanTheSendBufferGoesOutWholeOrNotAtAll) {
  // A reply of 16 MB, several times what the loopback's socket buffers hold
  // while the client does not read, so that most of it waits for the client.
  json::Value big = json::Object::from_members({{"text", json::Value(std::string(8 << 20, 'x'))}});
  const std::string request = post_bytes(config.token, kSyncStatusCall);
  const HttpReply expected = Engine(EngineSettings{config.token, true, config.scopes,
                                                   answering_agent(big, std::chrono::milliseconds(0))})
                                 .handle_now(HttpRequest{"POST",
                                                         "/mcp",
                                                         {{"Host", "127.0.0.1"},
                                                          {"Authorization", "Bearer " + config.token},
                                                          {"Content-Type", "application/json"},
                                                          {"Accept", "application/json"}},
                                                         std::string(kSyncStatusCall)});
  ASSERT_EQ(expected.status, 200u);
  // A client that reads late still gets every byte; one that stops reading
  // for longer than the read time-out is dropped. The pause counts from the
  // reply's first bytes: making 16 MB of it takes a while on a loaded
  // machine, and a pause that ended before the server began to write would
  // let the client read everything as it came.
  struct Case {
    const char* name;
    std::chrono::milliseconds read_timeout, client_pause;
    bool whole;
  };
  const Case cases[] = {
      {"a late reader", std::chrono::minutes(10), std::chrono::milliseconds(300), true},
      {"a reader that stops", std::chrono::milliseconds(100), std::chrono::milliseconds(1500), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.read_timeout = c.read_timeout;
    auto s = start(options, answering_agent(big, std::chrono::milliseconds(0)));
    ASSERT_TRUE(s);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
    boost::system::error_code ec;
    asio::write(client, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    pollfd first_bytes{client.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&first_bytes, 1, 60'000), 1) << "no reply within a minute";
    std::this_thread::sleep_for(c.client_pause);
    auto r = testing::parse_raw(testing::read_until_closed(client, ec));
    if (c.whole) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body.size(), expected.body.size());
      EXPECT_TRUE(r.body == expected.body);
    } else {
      EXPECT_LT(r.body.size(), expected.body.size());
    }
    stop(*s);
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The descriptors this process has open.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Lowers the soft limit on open files for as long as it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Sends a whole request on a socket opened earlier and reads the reply; a
// reply that does not come within a minute counts as none.
testing::RawReply exchange_on(asio::ip::tcp::socket& s, std::uint16_t port, const std::string& bytes) {
  timeval guard{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return {};
  asio::write(s, asio::buffer(bytes), ec);
  return testing::parse_raw(testing::read_until_closed(s, ec));
}

// The helper process with `n` slow clients of the port (tests/trickle_clients.cpp),
// started at once; a byte on `release` lets them connect, a byte on `ready`
// says they have, and closing `release` ends them.
pid_t trickling_clients(std::uint16_t port, int n, int& release, int& ready, std::vector<std::string> mode = {}) {
  int go[2], done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], 0);
  posix_spawn_file_actions_adddup2(&actions, done[1], 1);
  posix_spawn_file_actions_addclose(&actions, go[1]);
  posix_spawn_file_actions_addclose(&actions, done[0]);
  std::string port_text = std::to_string(port), count = std::to_string(n);
  std::string program = VANTLE_MCP_TRICKLE_CLIENTS;
  std::vector<char*> args{program.data(), port_text.data(), count.data()};
  for (auto& m : mode) args.push_back(m.data());
  args.push_back(nullptr);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(go[0]);
  ::close(done[1]);
  release = go[1];
  ready = done[0];
  return spawned == 0 ? child : -1;
}

TEST_F(ServerTest, SlowClientsBeyondTheCapDoNotKeepARealRequestOut) {
  // Time-outs far beyond the test's: only the cap can make room.
  ServerOptions options;
  options.head_timeout = std::chrono::minutes(10);
  options.read_timeout = std::chrono::minutes(10);
  auto s = start(options);
  ASSERT_TRUE(s);
  asio::io_context io;
  asio::ip::tcp::socket real(io);
  real.open(asio::ip::tcp::v4());
  // Room for the cap and some, not for every slow client: a server that
  // takes them all runs out of descriptors and accepts nothing more.
  const int clients = 300;
  int release = -1, ready = -1;
  pid_t child = -1;
  child = trickling_clients(s->port(), clients, release, ready);
  ASSERT_GT(child, 0);
  {
    FileLimit limit(static_cast<rlim_t>(open_descriptors() + 120));
    char b = 1;
    ASSERT_EQ(::write(release, &b, 1), 1);
    ASSERT_EQ(::read(ready, &b, 1), 1) << "the slow clients could not connect";
    // Queued behind all of them.
    auto r = exchange_on(real, s->port(), post_bytes(config.token, kPing));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
  ::close(release);
  ::close(ready);
  ::waitpid(child, nullptr, 0);
  stop(*s);
}

// How long a request may take to be answered while others misbehave: far
// more than it takes (a few milliseconds), far less than the lock-out it
// guards against (the server's read time-out, 30 seconds).
constexpr int kAnswerBoundSeconds = 1;

// One request on a new connection, read until the server closes; a reply
// that has not come within the bound counts as none.
testing::RawReply exchange_within_bound(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  timeval bound{kAnswerBoundSeconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return {};
  asio::write(s, asio::buffer(bytes), ec);
  std::string all = testing::read_until_closed(s, ec);
  if (ec != asio::error::eof && ec != asio::error::connection_reset) return {};
  return testing::parse_raw(all);
}

TEST_F(ServerTest, PipelinersThatNeverReadDoNotLockAnAgentOut) {
  // More callers than the cap, each sending 256 KiB of pings and reading
  // nothing, a new one every few milliseconds. Refused ones (no token where
  // it is required) are closed after one refusal; answered ones (without
  // the requirement, or with the token) get a few answers each, then wait
  // for their client to read like an idle connection, the first to give
  // way to a newcomer. Were each of their requests answered, the answers
  // would back up in the connections' buffers and the work of answering
  // them would keep the places under the cap and the runtime (in the
  // application, 1 MB of them every 20 ms kept agents out for half a
  // minute; answerable ones let 1 real ping of 13 through within a second).
  struct Case {
    const char* name;
    bool require_token;
    bool pipeliners_have_token;
  };
  const Case cases[] = {
      {"without the token, refused", true, false},
      {"without the token, not required and answered", false, false},
      {"with the token", true, true},
  };
  // Answered ones that never read are closed after the time a reply may
  // wait to be taken: short here, so the test need not wait the default.
  ServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.require_token = c.require_token;
    auto s = start(options);
    ASSERT_TRUE(s);
    int release = -1, ready = -1;
    std::vector<std::string> mode{"pipeline", std::to_string(256 << 10)};
    if (c.pipeliners_have_token) mode.push_back(config.token);
    pid_t child = trickling_clients(s->port(), 80, release, ready, mode);
    ASSERT_GT(child, 0);
    char b = 1;
    ASSERT_EQ(::write(release, &b, 1), 1);
    ASSERT_EQ(::read(ready, &b, 1), 1) << "the pipelining clients could not connect";
    // An agent's requests are answered all along, until the server has
    // closed every one of the callers' first connections.
    bool all_closed = false;
    int answered = 0, asked = 0;
    for (int i = 0; i < 50 && !(all_closed && i >= 3); ++i, ++asked) {
      auto r = exchange_within_bound(s->port(), post_bytes(config.token, kPing));
      if (r.status == 200 && r.body == R"({"id":1,"jsonrpc":"2.0","result":{}})") ++answered;
      pollfd p{ready, POLLIN, 0};
      all_closed = all_closed || (::poll(&p, 1, 0) > 0 && ::read(ready, &b, 1) == 1);
    }
    EXPECT_EQ(answered, asked);
    if (!all_closed) {
      // The last refusals, and the last closes after the read time-out, may
      // still be on their way; on a loaded machine that takes a while.
      pollfd p{ready, POLLIN, 0};
      all_closed = ::poll(&p, 1, 60'000) > 0 && ::read(ready, &b, 1) == 1;
    }
    EXPECT_TRUE(all_closed) << "the server kept connections that never read";
    ::close(release);
    ::close(ready);
    ::waitpid(child, nullptr, 0);
    stop(*s);
  }
}

TEST_F(ServerTest, AConnectionReadsNoFurtherRequestWhileItsAnswersWaitUnread) {
  // One connection sends 4,000 calls ahead and reads nothing. The server
  // answers as many as fit beside 64 KiB of unsent answers, then reads none
  // of the rest until the client takes what is there (without the bound it
  // answered all 4,000, 2.8 MB of answers fitting in the system's buffers).
  ServerOptions options;
  options.read_timeout = std::chrono::minutes(10);
  std::atomic<int> ticks{0};
  std::vector<ToolDef> tools;
  tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Counts.", nullptr, json::Object(),
                          [&](std::optional<json::Object>) -> asio::awaitable<ToolOutcome> {
                            ++ticks;
                            co_return tool_result(json::Object());
                          }});
  auto agent = std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  auto s = start(options, [agent](const Grant&) { return agent; });
  ASSERT_TRUE(s);
  const std::size_t reply_bytes = [&] {
    auto r = raw_exchange(s->port(), post_bytes(config.token, kSyncStatusCall));
    return r.head.size() + 4 + r.body.size();
  }();
  ASSERT_GT(reply_bytes, 100u);
  ticks = 0;
  constexpr int calls = 4000;
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.open(asio::ip::tcp::v4());
  int small = 4096;
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
  std::string many;
  for (int i = 0; i < calls; ++i) many += kept_alive(post_bytes(config.token, kSyncStatusCall));
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(c, asio::buffer(many), ec);
  });
  // Settled: the count stays put across twenty pings of another connection,
  // each answered in turns the first connection shares.
  for (int same = 0, last = -1, round = 0; same < 20 && round < 5000; ++round) {
    ASSERT_EQ(raw_exchange(s->port(), post_bytes(config.token, kPing)).status, 200u);
    const int now = ticks;
    same = now == last ? same + 1 : 0;
    last = now;
  }
  const int answered = ticks;
  EXPECT_LT(answered, calls);
  // What the server holds unsent, and what the client's small buffer took.
  EXPECT_LE(static_cast<std::size_t>(answered) * reply_bytes, 256u << 10) << answered;
  // Once the client reads, the rest is answered.
  boost::system::error_code ec;
  std::string all;
  char buf[1 << 16];
  int replies = 0;
  while (replies < calls) {
    std::size_t n = c.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
    for (std::size_t at; (at = all.find("HTTP/1.1 200")) != std::string::npos;) {
      ++replies;
      all.erase(0, at + 12);
    }
  }
  writer.join();
  EXPECT_EQ(replies, calls) << ec.message();
  EXPECT_EQ(ticks, calls);
  stop(*s);
}

// Everything the server sends on a new connection that sent `bytes` and
// then `after`, once the first reply has come (not at all when it has not).
std::string exchange_in_two(std::uint16_t port, const std::string& bytes, const std::string& then) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  timeval guard{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string all;
  char buf[4096];
  while (all.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return all;
    all.append(buf, n);
  }
  asio::write(s, asio::buffer(then), ec);
  return all + testing::read_until_closed(s, ec);
}

TEST_F(ServerTest, AnAnswerFromTheHeadAloneClosesItsConnection) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string no_token = kept_alive(post_bytes("", kPing));
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"without the token", no_token, 401},
      {"health", health, 200},
      {"health under another name", "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"with the token, a refused media type",
       kept_alive(post_bytes(config.token, kPing, "X: y\r\n"))
           .replace(kept_alive(post_bytes(config.token, kPing, "X: y\r\n")).find("application/json\r\n"), 16,
                    "text/plain"),
       415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three requests sent at once: the first one's answer ends the connection.
    bool closed = false;
    std::string all = exchange_until_closed(s->port(), c.request + c.request + c.request, closed);
    EXPECT_TRUE(closed);
    auto r = testing::parse_raw(all);
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_NE(lower(r.head).find("connection: close"), std::string::npos) << r.head;
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  }
  // An agent with the token keeps its connection.
  bool closed = false;
  const std::string ping = kept_alive(post_bytes(config.token, kPing));
  std::string all = exchange_until_closed(s->port(), ping + ping + post_bytes(config.token, kPing), closed);
  EXPECT_TRUE(closed);
  std::size_t replies = 0;
  for (std::size_t at = 0; (at = all.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 3u) << all;
  stop(*s);
}

TEST_F(ServerTest, TheHeadIsAnsweredBeforeTheBodyIsRead) {
  auto s = start();
  ASSERT_TRUE(s);
  // A head announcing a body of 4 MiB, the most a request may have: without
  // the token it is refused at once, before any of the body is sent, so no
  // body is held for it; with the token and Expect: 100-continue the server
  // asks for the body, and answers once it has come.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + std::string(max_body_bytes - 40, ' ');
  ASSERT_EQ(body.size(), max_body_bytes);
  auto head = [&](const std::string& token, const std::string& extra) {
    std::string h = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
    return h + "\r\n";
  };
  std::string refused = exchange_in_two(s->port(), head("", ""), body);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused.substr(0, 200);
  EXPECT_EQ(testing::parse_raw(refused).body, bearer_rejection_text);

  std::string asked = exchange_in_two(s->port(), head(config.token, "Expect: 100-continue\r\nConnection: close\r\n"),
                                      body);
  ASSERT_TRUE(asked.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << asked.substr(0, 200);
  auto r = testing::parse_raw(asked.substr(asked.find("\r\n\r\n") + 4));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // A body over the limit is refused from its head, token or not.
  auto over = raw_exchange(s->port(),
                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer " +
                               config.token + "\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(raw_exchange(s->port(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n").status,
            401u);
  stop(*s);
}

TEST_F(ServerTest, RequestsSentAheadLeaveOthersTheirTurn) {
  // One runtime thread, set going only once both clients have sent their
  // requests, so the order of the answers is the server's alone.
  std::mutex m;
  std::vector<std::string> order;
  std::vector<ToolDef> tools;
  auto who = std::make_shared<const json::Value>(json::Object::from_members(
      {{"properties", json::Object::from_members({{"who", json::Object::from_members({{"type", "string"}})}})},
       {"type", "object"}}));
  tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Records its caller.", who, json::Object(),
                          [&](std::optional<json::Object> args) -> asio::awaitable<ToolOutcome> {
                            std::lock_guard lock(m);
                            order.push_back(*args->find("who")->if_string());
                            co_return tool_result(json::Object());
                          }});
  auto agent = std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto started = ServerHandle::start(io.get_executor(), config, [agent](const Grant&) { return agent; }, std::nullopt,
                                     {});
  ASSERT_TRUE(started);
  auto& server = *started;
  auto call = [](std::string who) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sync_status","arguments":{"who":")" +
           who + R"("}}})";
  };
  constexpr int ahead = 40;
  std::string many;
  for (int i = 0; i < ahead - 1; ++i) many += kept_alive(post_bytes(config.token, call("A")));
  many += post_bytes(config.token, call("A"));
  asio::io_context cio;
  asio::ip::tcp::socket a(cio), b(cio);
  a.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
  asio::write(a, asio::buffer(many));
  b.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
  asio::write(b, asio::buffer(post_bytes(config.token, call("B"))));
  std::thread runner([&] { io.run(); });
  boost::system::error_code ec;
  testing::read_until_closed(a, ec);
  EXPECT_EQ(testing::parse_raw(testing::read_until_closed(b, ec)).status, 200u);
  asio::co_spawn(io, server->stop(), asio::use_future).get();
  work.reset();
  runner.join();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(ahead + 1));
  // B's one request is answered before all of A's, which had come first.
  auto at = std::find(order.begin(), order.end(), "B") - order.begin();
  EXPECT_LT(at, ahead);
}

TEST_F(ServerTest, AConnectionChosenForEvictionIsClosedOrSpared) {
  // Room for one connection. The first waits for its next request; the
  // second's arrival chooses it for eviction, and while the eviction holds
  // that choice the first's request comes in and turns it busy, as it may
  // on another thread at any moment. The busy one is spared and answered
  // (its tool has run: closing it now would lose the answer of work done),
  // and the newcomer is closed instead, so the cap holds.
  std::mutex mutex;
  std::condition_variable changed;
  bool chosen = false;
  int tool_runs = 0;
  auto wait_for = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  };
  auto note = [&](auto change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  };
  ServerOptions options;
  options.max_connections = 1;
  options.on_eviction_choice = [&] {
    note([&] { chosen = true; });
    // Until the chosen connection's request has reached its tool.
    wait_for([&] { return tool_runs > 0; });
  };
  std::vector<ToolDef> tools;
  tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Answers.", nullptr, json::Object(),
                          [&](std::optional<json::Object>) -> asio::awaitable<ToolOutcome> {
                            note([&] { ++tool_runs; });
                            // Long enough for an eviction let through to reach it mid-answer.
                            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
                            co_await t.async_wait(asio::use_awaitable);
                            co_return tool_result(json::Object::from_members({{"ok", true}}));
                          }});
  auto agent = std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto started = ServerHandle::start(
      io.get_executor(), config, [agent](const Grant&) { return agent; }, std::nullopt, options);
  ASSERT_TRUE(started);
  auto& server = *started;
  asio::io_context cio;
  asio::ip::tcp::socket first(cio), second(cio);
  first.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
  // The first connection is served once, and waits for its next request
  // once the server has nothing left to do.
  asio::write(first, asio::buffer(kept_alive(post_bytes(config.token, kPing))));
  while (first.available() == 0) io.run_one();
  char reply[4096];
  std::size_t got = first.read_some(asio::buffer(reply));
  ASSERT_EQ(testing::parse_raw(std::string(reply, got)).status, 200u);
  while (io.poll() > 0) {
  }
  // Two threads from here: the eviction waits on one while the first
  // connection's request is answered on the other.
  std::thread runners[] = {std::thread([&] { io.run(); }), std::thread([&] { io.run(); })};
  second.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
  for (auto* c : {&first, &second}) {
    timeval guard{60, 0};
    ::setsockopt(c->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ASSERT_TRUE(wait_for([&] { return chosen; }));
  asio::write(first, asio::buffer(post_bytes(config.token, kSyncStatusCall)));
  boost::system::error_code ec;
  const testing::RawReply answered = testing::parse_raw(testing::read_until_closed(first, ec));
  EXPECT_EQ(answered.status, 200u);
  EXPECT_NE(answered.body.find(R"("structuredContent":{"ok":true})"), std::string::npos) << answered.body;
  const std::string refused = testing::read_until_closed(second, ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(refused, "");
  EXPECT_EQ(tool_runs, 1);
  asio::co_spawn(io, server->stop(), asio::use_future).get();
  work.reset();
  for (auto& r : runners) r.join();
}

TEST_F(ServerTest, AnAbsoluteFormTargetIsServed) {
  auto s = start();
  ASSERT_TRUE(s);
  std::string request = post_bytes(config.token, kPing);
  std::string port = std::to_string(s->port());
  auto absolute = [&](std::string authority) {
    std::string r = request;
    return r.replace(r.find("/mcp"), 4, "http://" + authority + "/mcp");
  };
  auto r = raw_exchange(s->port(), absolute("127.0.0.1:" + port));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(raw_exchange(s->port(), absolute("attacker.example:" + port)).status, 403u);
  stop(*s);
}

TEST_F(ServerTest, RunningOutOfDescriptorsWarnsOnceAndRecovers) {
  vantle::test::LogCapture logs{"trace"};
  std::mutex mutex;
  std::condition_variable retried;
  int retries = 0;
  // The retries the accept loop has gone through, once there are `n`.
  auto wait_for_retries = [&](int n) {
    std::unique_lock lock(mutex);
    return retried.wait_for(lock, std::chrono::seconds(60), [&] { return retries >= n; });
  };
  ServerOptions options;
  options.on_accept_retry = [&] {
    {
      std::lock_guard lock(mutex);
      ++retries;
    }
    retried.notify_all();
  };
  auto s = start(options);
  ASSERT_TRUE(s);
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  std::vector<int> fillers;
  {
    FileLimit limit(static_cast<rlim_t>(open_descriptors() + 8));
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    timeval guard{60, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
    const std::string warning = "mcp server cannot accept connections: out of file descriptors";
    // The first failed accept is told after its warning.
    ASSERT_TRUE(wait_for_retries(1));
    ASSERT_TRUE(logs.has(warning)) << logs.all();
    // Several retries go by without a word more.
    ASSERT_TRUE(wait_for_retries(5));
    for (int fd : fillers) ::close(fd);
    std::string all = logs.all();
    EXPECT_EQ(all.find(warning), all.rfind(warning)) << all;
  }
  // The connection waiting all along is answered once descriptors are free.
  std::string bytes = post_bytes(config.token, kPing);
  asio::write(client, asio::buffer(bytes));
  boost::system::error_code ec;
  EXPECT_EQ(testing::parse_raw(testing::read_until_closed(client, ec)).status, 200u);
  stop(*s);
}

TEST_F(ServerTest, AnOversizedUploadGetsItsRefusalAndNotABrokenPipe) {
  auto s = start();
  ASSERT_TRUE(s);
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
  // As an ordinary client does: the whole upload first, then the reply.
  std::string body(max_body_bytes + 1024 * 1024, ' ');
  std::string bytes = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + config.token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
  boost::system::error_code ec;
  asio::write(c, asio::buffer(bytes), ec);
  EXPECT_FALSE(ec) << ec.message();
  auto r = testing::parse_raw(testing::read_until_closed(c, ec));
  EXPECT_EQ(r.status, 413u) << ec.message();
  EXPECT_NE(lower(r.head).find("connection: close"), std::string::npos) << r.head;
  stop(*s);
}

TEST_F(ServerTest, HeadOfHealthAnswersAsGetWithoutTheBody) {
  auto s = start();
  ASSERT_TRUE(s);
  auto get = raw_exchange(s->port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto head = raw_exchange(s->port(), "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(get.body, "");
  EXPECT_NE(lower(head.head).find("content-length: " + std::to_string(get.body.size())), std::string::npos)
      << head.head;
  EXPECT_NE(lower(head.head).find("content-type: application/json"), std::string::npos) << head.head;
  stop(*s);
}

// A tool that waits until it is cancelled.
std::shared_ptr<const AgentServer> stuck_agent(std::atomic<int>* entered, std::atomic<int>* cancelled) {
  std::vector<ToolDef> tools;
  tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Waits.", nullptr, json::Object(),
                          [entered, cancelled](std::optional<json::Object>) -> asio::awaitable<ToolOutcome> {
                            auto ex = co_await asio::this_coro::executor;
                            asio::steady_timer t(ex, std::chrono::hours(1));
                            ++*entered;
                            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                            if (ec == asio::error::operation_aborted) ++*cancelled;
                            co_return tool_result(json::Object());
                          }});
  return std::make_shared<AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
}

TEST_F(ServerTest, StopCutsOffAStuckCallAfterTheGrace) {
  std::atomic<int> entered{0}, cancelled{0};
  auto clock = std::make_shared<base::ManualClock>();
  ServerOptions options;
  options.stop_grace = std::chrono::seconds(10);
  options.clock = clock;
  auto s = start(options, [&](const Grant&) { return stuck_agent(&entered, &cancelled); });
  ASSERT_TRUE(s);
  std::uint16_t port = s->port();
  auto client = std::async(std::launch::async, [&] {
    return raw_exchange(
        port, post_bytes(config.token,
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sync_status"}})"));
  });
  while (entered == 0) std::this_thread::yield();
  // An idle keep-alive connection must not hold the stop either.
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  auto stopped = asio::co_spawn(rt.ex(), s->stop(), asio::use_future);
  // The stop waits out its grace on the clock; the call runs on meanwhile.
  while (clock->sleeps_ahead() == 0) std::this_thread::yield();
  EXPECT_EQ(cancelled, 0);
  clock->advance(std::chrono::seconds(10));
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(client.get().status, 0u);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(s->running());
}

TEST_F(ServerTest, ABusyCallFinishesWithinTheGrace) {
  auto s = start();
  ASSERT_TRUE(s);
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
  // Only an idle connection is open: the stop does not wait for the grace.
  auto fut = asio::co_spawn(rt.ex(), s->stop(), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  char b;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, AFailedListenerEndsTheServeTask) {
  vantle::test::LogCapture logs{"trace"};
  auto s = start();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->running());
  ::shutdown(s->native_listener_for_tests(), SHUT_RDWR);
  for (int i = 0; i < 5000 && s->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(s->running());
  EXPECT_TRUE(logs.has("mcp http server exited")) << logs.all();
  stop(*s);
}

TEST_F(ServerTest, APortAnotherProgramHoldsIsNotSwappedForAnother) {
  // Agents are set up with the address: a server on another port would
  // leave them sending their token to whoever holds this one.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  config.port = holder.local_endpoint().port();
  auto s = ServerHandle::start(rt.ex(), config, testing::fake_agent, root, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StartError::Kind::port_in_use);
  EXPECT_EQ(s.error().text, "port " + std::to_string(config.port) + " is in use by another program");
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
  // Port 0 takes whatever port the system gives.
  config.port = 0;
  auto any = start();
  ASSERT_TRUE(any);
  EXPECT_NE(any->port(), 0);
  stop(*any);
}

// A ping on an agent's kept-alive connection, opened earlier; the status of
// its answer, 0 when the connection closed first.
unsigned ping_on(asio::ip::tcp::socket& agent, const std::string& token) {
  boost::system::error_code ec;
  asio::write(agent, asio::buffer(kept_alive(post_bytes(token, kPing))), ec);
  std::string all;
  char buf[4096];
  while (!ec && (all.find("\r\n\r\n") == std::string::npos || !all.ends_with("}"))) {
    std::size_t n = agent.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
  }
  return testing::parse_raw(all).status;
}

TEST_F(ServerTest, NewSettingsAreTakenOnTheSameListener) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string old_token = config.token;
  // A kept-alive agent connection, open across the changes.
  asio::io_context io;
  asio::ip::tcp::socket agent(io);
  agent.connect({asio::ip::make_address_v4("127.0.0.1"), s->port()});
  timeval guard{60, 0};
  ::setsockopt(agent.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  auto ask = [&](const std::string& token) { return ping_on(agent, token); };
  EXPECT_EQ(ask(old_token), 200u);
  McpConfig next = config;
  next.token = McpConfig::defaults().token;
  next.scopes = {true, false, false};
  ASSERT_TRUE(s->update(next));
  EXPECT_EQ(read_discovery_file(root)->token, next.token);
  EXPECT_EQ(read_discovery_file(root)->url, s->url());
  EXPECT_EQ(ask(next.token), 200u);
  // The old token is refused from now on, which closes the connection.
  EXPECT_EQ(raw_exchange(s->port(), post_bytes(old_token, kPing)).status, 401u);
  auto listed = raw_exchange(s->port(), post_bytes(next.token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(listed.body.find("mark_messages"), std::string::npos);
  EXPECT_NE(listed.body.find("list_threads"), std::string::npos);
  stop(*s);
}

TEST_F(ServerTest, AnUnwritableDiscoveryFileStopsTheStart) {
  fs::create_directory(root / "mcp-server.json");  // a folder in its place
  auto s = ServerHandle::start(rt.ex(), config, testing::fake_agent, root, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StartError::Kind::config);
  EXPECT_TRUE(s.error().text.starts_with("mcp config io: ")) << s.error().text;
}

class ManagerTest : public ServerTest {
 protected:
  std::shared_ptr<McpManager> make() {
    auto m = McpManager::create(rt.ex(), root, testing::fake_agent, {});
    EXPECT_TRUE(m);
    return m ? *m : nullptr;
  }
  McpStatus set(McpManager& m, const std::string& update) {
    auto u = json::deserialize_record_from_text<McpConfigUpdate>(update);
    EXPECT_TRUE(u);
    auto r = rt.run(m.set_config(*u));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : McpStatus{};
  }
};

TEST_F(ManagerTest, SettingsOperationsStartRestartAndStop) {
  auto m = make();
  ASSERT_TRUE(m);
  McpStatus s0 = rt.run(m->status());
  EXPECT_FALSE(s0.enabled);
  EXPECT_FALSE(s0.running);
  EXPECT_FALSE(s0.url);
  EXPECT_EQ(
      *json::serialize_record_to_text(s0),
      R"({"enabled":false,"running":false,"url":null,"port":8737,"scopes":{"read":true,"modify":true,"send":false},"requireToken":true,"token":")" +
          s0.token + "\",\"error\":null}");

  McpStatus s1 = set(*m, R"({"enabled":true,"port":0})");
  ASSERT_TRUE(s1.running);
  EXPECT_EQ(s1.port, 0);
  ASSERT_TRUE(s1.url);
  EXPECT_EQ(read_discovery_file(root)->url, *s1.url);
  std::uint16_t port1 = static_cast<std::uint16_t>(std::stoi(s1.url->substr(s1.url->rfind(':') + 1)));
  EXPECT_EQ(raw_exchange(port1, post_bytes(s1.token, kPing)).status, 200u);

  // A restart with the same settings keeps the token.
  McpStatus s2 = set(*m, "{}");
  EXPECT_TRUE(s2.running);
  EXPECT_EQ(s2.token, s1.token);
  EXPECT_EQ(read_discovery_file(root)->token, s1.token);
  EXPECT_EQ(McpConfig::load(root)->token, s1.token);

  // A new token: the old one is refused from then on.
  auto s3 = rt.run(m->regenerate_token());
  ASSERT_TRUE(s3);
  EXPECT_NE(s3->token, s1.token);
  std::uint16_t port3 = static_cast<std::uint16_t>(std::stoi(s3->url->substr(s3->url->rfind(':') + 1)));
  EXPECT_EQ(raw_exchange(port3, post_bytes(s1.token, kPing)).status, 401u);
  EXPECT_EQ(raw_exchange(port3, post_bytes(s3->token, kPing)).status, 200u);
  EXPECT_EQ(McpConfig::load(root)->token, s3->token);

  McpStatus s4 = set(*m, R"({"enabled":false})");
  EXPECT_FALSE(s4.running);
  EXPECT_FALSE(s4.url);
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
  rt.run(m->shutdown());
}

// A free port, for settings that name one: the system's choice of a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(ManagerTest, SettingsChangesKeepTheListenerAndNoOtherProgramGetsThePort) {
  auto m = make();
  ASSERT_TRUE(m);
  const std::uint16_t port = free_port();
  McpStatus s = set(*m, R"({"enabled":true,"port":)" + std::to_string(port) + "}");
  ASSERT_TRUE(s.running);
  ASSERT_EQ(*s.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // A local program that keeps trying to take the port, as one waiting for
  // the agents' token would.
  std::atomic<bool> done{false};
  std::atomic<int> won{0};
  std::thread squatter([&] {
    while (!done) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) ++won;
      ::close(fd);
    }
  });
  // An agent's kept-alive connection, open across every change.
  asio::io_context io;
  asio::ip::tcp::socket agent(io);
  agent.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  timeval guard{60, 0};
  ::setsockopt(agent.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  auto ask = [&](const std::string& token) { return ping_on(agent, token); };
  std::string token = s.token;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ask(token), 200u);
    switch (round % 3) {
      case 0:
        s = set(*m, R"({"scopes":{"read":true,"modify":)" + std::string(round % 2 ? "true" : "false") +
                        R"(,"send":false}})");
        break;
      case 1: s = set(*m, R"({"requireToken":)" + std::string(round % 2 ? "false" : "true") + "}"); break;
      case 2: s = *rt.run(m->regenerate_token()); break;
    }
    ASSERT_TRUE(s.running);
    EXPECT_EQ(*s.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    EXPECT_EQ(read_discovery_file(root)->token, s.token);
    token = s.token;
  }
  EXPECT_EQ(ask(token), 200u);
  done = true;
  squatter.join();
  EXPECT_EQ(won, 0);
  // A new port is a new listener: the old one is let go.
  const std::uint16_t other = free_port();
  s = set(*m, R"({"port":)" + std::to_string(other) + "}");
  EXPECT_EQ(*s.url, "http://127.0.0.1:" + std::to_string(other) + "/mcp");
  rt.run(m->shutdown());
}

TEST_F(ManagerTest, APortHeldByAnotherProgramLeavesAgentAccessOffAndSaysSo) {
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = holder->local_endpoint().port();
  McpConfig saved = McpConfig::defaults();
  saved.enabled = true;
  saved.port = port;
  ASSERT_TRUE(saved.save(root));
  auto m = make();
  ASSERT_TRUE(m);
  // At start-up.
  rt.run(m->start_if_enabled());
  const std::string held = "port " + std::to_string(port) + " is in use by another program";
  McpStatus s = rt.run(m->status());
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.url);
  EXPECT_EQ(s.error, held);
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
  EXPECT_NE(json::serialize_record_to_text(s)->find(R"("error":"port )" + std::to_string(port)), std::string::npos);
  // A change while it is held says so again.
  s = set(*m, R"({"requireToken":false})");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, held);
  // Off is off, without a reason.
  s = set(*m, R"({"enabled":false})");
  EXPECT_FALSE(s.error);
  s = set(*m, R"({"enabled":true})");
  EXPECT_EQ(s.error, held);
  // Once the program lets go, the next change starts it where it belongs.
  holder.reset();
  s = set(*m, "{}");
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(*s.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  rt.run(m->shutdown());
}

TEST_F(ManagerTest, StartUpAndExit) {
  // A file left by a run that ended without stopping (its process is gone).
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(write_discovery_file({"http://127.0.0.1:1/mcp", "x", static_cast<std::uint32_t>(child), "0.1.0"}, root));
  auto m = make();
  ASSERT_TRUE(m);
  rt.run(m->start_if_enabled());
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
  // Shutdown without a server leaves files alone.
  ASSERT_TRUE(write_discovery_file({"http://127.0.0.1:1/mcp", "x", current_pid(), "0.1.0"}, root));
  rt.run(m->shutdown());
  EXPECT_TRUE(fs::exists(root / "mcp-server.json"));

  set(*m, R"({"enabled":true,"port":0})");
  rt.run(m->start_if_enabled());  // a second start changes nothing
  EXPECT_TRUE(rt.run(m->status()).running);
  rt.run(m->shutdown());
  EXPECT_FALSE(rt.run(m->status()).running);
  EXPECT_FALSE(fs::exists(root / "mcp-server.json"));
}

TEST_F(ManagerTest, StatusFollowsTheServeTask) {
  auto m = make();
  ASSERT_TRUE(m);
  set(*m, R"({"enabled":true,"port":0})");
  int fd = -1;
  rt.run([&]() -> asio::awaitable<void> {
    auto permit = co_await m->mutex_for_tests().lock();
    base::AsyncMutexLock lock(m->mutex_for_tests(), std::move(permit));
    fd = m->state_locked().server->native_listener_for_tests();
  }());
  ::shutdown(fd, SHUT_RDWR);
  McpStatus s;
  for (int i = 0; i < 5000; ++i) {
    s = rt.run(m->status());
    if (!s.running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.url);
  // The next restart brings it back.
  EXPECT_TRUE(set(*m, "{}").running);
  rt.run(m->shutdown());
}

TEST_F(ManagerTest, AFailedSaveChangesNothing) {
  auto m = make();
  ASSERT_TRUE(m);
  const McpStatus before = set(*m, R"({"enabled":true,"port":0})");
  ASSERT_TRUE(before.url);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(before.url->substr(before.url->rfind(':') + 1)));
  // The settings file cannot be written while a folder stands in its place.
  fs::remove(root / "mcp.json");
  fs::create_directory(root / "mcp.json");

  auto u = json::deserialize_record_from_text<McpConfigUpdate>(R"({"enabled":false,"requireToken":false})");
  auto r = rt.run(m->set_config(*u));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mcp config io: ")) << r.error();
  auto t = rt.run(m->regenerate_token());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("mcp config io: ")) << t.error();

  // Memory, the token and the very server that ran before are unchanged:
  // it still answers the old token and still refuses a wrong one.
  EXPECT_EQ(rt.run(m->status()), before);
  EXPECT_EQ(raw_exchange(port, post_bytes(before.token, kPing)).status, 200u);
  EXPECT_EQ(raw_exchange(port, post_bytes("wrong", kPing)).status, 401u);
  EXPECT_EQ(read_discovery_file(root)->token, before.token);

  // Once the file can be written again, the next change is the only one saved.
  fs::remove(root / "mcp.json");
  const McpStatus after = set(*m, R"({"scopes":{"read":true,"modify":false,"send":false}})");
  EXPECT_TRUE(after.running);
  EXPECT_TRUE(after.require_token);
  EXPECT_EQ(after.token, before.token);
  auto loaded = McpConfig::load(root);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->enabled);
  EXPECT_TRUE(loaded->require_token);
  EXPECT_FALSE(loaded->scopes.modify);
  EXPECT_EQ(loaded->token, before.token);
  rt.run(m->shutdown());
}

}  // namespace
}  // namespace vantle::mcp
