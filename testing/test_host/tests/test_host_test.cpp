// The test host over real loopback HTTP: the page behind its token with the
// shell's policy, files only from the front end's folder, commands with
// their replies and errors, the host check, events on the stream, and a
// stop that closes every connection.
#include <array>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <vantle/test/core_fixture.hpp>
#include "test_host.hpp"

namespace vantle::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Drives a real `TestHost` with raw sockets and checks the bytes that come back. The host runs on
// the fixture's `io`, which the test thread turns through `run_until()`, while blocking clients
// run on `std::async` threads. `exchange()` makes one request on its own connection and `ipc()`
// builds on it for commands; the stream and stop tests write their own clients because they need
// connections that stay open. A client's future must be polled from within `run_until()`, since
// blocking on it directly would stop the host that has to answer.
class TestHostTest : public core::test::CoreFixture {
 protected:
  desktop::AppState state;
  std::shared_ptr<TestHost> host;
  // Filled by the "echo" control on the host's executor, which the test thread itself runs, so no
  // lock is needed.
  std::vector<std::string> control_bodies;

  void SetUp() override {
    // The base fixture goes first, as `core`, `dir` and `io` are used right below.
    CoreFixture::SetUp();
    state.core = core;
    auto dist = dir.path() / "dist";
    std::filesystem::create_directories(dist / "assets");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // request asks for it.
    std::ofstream(dist / "index.html") << "<!doctype html><html><head><title>t</title></head><body></body></html>";
    std::ofstream(dist / "assets" / "index-1.js") << "console.log(1)";
    // Lies beside `dist`, not in it, and has an extension the host does serve, so only the path
    // check can keep it back.
    std::ofstream(dir.path() / "secret.js") << "no";
    // Port 0 and an empty token make the host pick both, so tests read them back from `host`.
    TestHostOptions options{.dist = dist, .port = 0, .token = "", .controls = {}};
    options.controls.emplace("echo", [this](std::string_view body) -> std::expected<std::string, std::string> {
      // The refusal comes before the recording, so an empty body leaves no entry in
      // `control_bodies`.
      if (body.empty()) return std::unexpected(std::string("a body is needed"));
      control_bodies.emplace_back(body);
      return std::string(R"({"echo":true})");
    });
    auto started = TestHost::start(io.get_executor(), state, std::move(options));
    ASSERT_TRUE(started) << started.error();
    host = *started;
  }

  void TearDown() override {
    // `stop()` only posts the closing, so the executor gets a turn before the host, the state it
    // points to and the base fixture are taken down, in that order.
    host->stop();
    settle();
    host.reset();
    state = {};
    CoreFixture::TearDown();
  }

  // Sends `head` (and `body`) on a connection of its own, closed after the
  // reply, while the test thread runs the host.
  std::string exchange(std::string method, std::string target, std::string extra = {}, std::string body = {},
                       std::string host_name = {}) {
    if (host_name.empty()) host_name = fmt::format("127.0.0.1:{}", host->port());
    // `extra` must be empty or whole header lines, each ending in "\r\n", because Content-Length
    // follows it directly. "Connection: close" makes the host end the connection after its reply,
    // and that lets the client read to the end.
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}", method, target, host_name,
        extra, body.size(), body);
    // The port and request are captured by value, so the client thread does not touch the fixture.
    auto reply = std::async(std::launch::async, [port = host->port(), request] {
      asio::io_context client;
      tcp::socket s(client);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      asio::write(s, asio::buffer(request));
      std::string out;
      boost::system::error_code ec;
      // Reading to the end always finishes with an error, normally end of file; taking it in `ec`
      // keeps the call from throwing.
      asio::read(s, asio::dynamic_buffer(out), ec);
      return out;
    });
    // A zero wait only asks whether the client is done, leaving this thread free to run the host
    // between checks.
    EXPECT_TRUE(run_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return reply.get();
  }

  std::string ipc(const std::string& name, const std::string& args, bool with_token = true) {
    std::string extra = with_token ? "X-Vantle-Token: " + host->token() + "\r\n" : "";
    auto reply = exchange("POST", "/__ipc/" + name, extra + "Content-Type: application/json\r\n", args);
    // Skips the blank line's four characters, leaving the body alone; the status is not checked
    // here.
    return reply.substr(reply.find("\r\n\r\n") + 4);
  }
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(TestHostTest, PageNeedsTheTokenAndCarriesThePolicy) {
  // A missing and a wrong token get the same answer.
  EXPECT_EQ(status_line(exchange("GET", "/")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(exchange("GET", "/?token=wrong")), "HTTP/1.1 403 Forbidden");
  auto page = exchange("GET", "/?token=" + host->token());
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find(std::string("Content-Security-Policy: ") + kContentSecurityPolicy + "\r\n"), std::string::npos);
  EXPECT_NE(page.find("object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Pins the exact place and spelling of the inserted element, directly behind the opening tag.
  EXPECT_NE(page.find("<head>\n    <meta name=\"vantle-test-host\" content=\"" + host->token() + "\" />"),
            std::string::npos)
      << page;
}

TEST_F(TestHostTest, OnlyTheFrontEndsFilesAreServed) {
  auto js = exchange("GET", "/assets/index-1.js");
  EXPECT_EQ(status_line(js), "HTTP/1.1 200 OK");
  EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos);
  // The first two hold "..", the fourth a '%' and the fifth "//", so the path check refuses them.
  // The third is well formed but has no file, and the last has an extension with no content type.
  // Raw sockets matter here, since a browser would resolve the dots before sending.
  for (const char* path : {"/../secret.js", "/assets/../../secret.js", "/assets/missing.js", "/assets/%2e%2e/x.js",
                           "/assets//index-1.js", "/assets/index-1.exe"}) {
    EXPECT_EQ(status_line(exchange("GET", path)), "HTTP/1.1 404 Not Found") << path;
  }
  // The token is right, so the 421 can only come from the Host check.
  EXPECT_EQ(status_line(exchange("GET", "/?token=" + host->token(), {}, {}, "evil.example")),
            "HTTP/1.1 421 Misdirected Request");
  // The method is checked before the page's token, hence 405 and not 403.
  EXPECT_EQ(status_line(exchange("DELETE", "/index.html")), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(TestHostTest, CommandsAnswerThroughTheTable) {
  EXPECT_EQ(ipc("list_accounts", "{}"), R"({"ok":[]})");
  EXPECT_EQ(
      ipc("get_sync_status", ""),
      R"({"ok":{"connection":"offline","lastSyncedAt":null,"syncingPhase":null,"authFailed":false,"accounts":[],"storeError":null,"pushSince":null,"keychainError":null}})");
  EXPECT_EQ(ipc("nope", "{}"), R"({"error":"Command nope not found"})");
  EXPECT_EQ(
      ipc("get_thread", R"({"accountId":"a"})"),
      R"({"error":"invalid args `threadId` for command `get_thread`: command get_thread missing required key threadId"})");
  // Refusals of the host itself are plain text, unlike a command's own errors, which are JSON.
  EXPECT_EQ(ipc("list_accounts", "{}", false), "wrong token\n");
  // No token is sent, yet the answer is 405: the method is checked before the token.
  EXPECT_EQ(status_line(exchange("GET", "/__ipc/list_accounts")), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(TestHostTest, ControlsAnswerOnlyWithTheToken) {
  const std::string token = "X-Vantle-Token: " + host->token() + "\r\n";
  auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  auto answered = exchange("POST", "/__test/echo", token, "[1]");
  EXPECT_EQ(status_line(answered), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(answered), R"({"echo":true})");
  auto refused = exchange("POST", "/__test/echo", token, "");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 400 Bad Request");
  // The newline is added by the host to the control's own text.
  EXPECT_EQ(body(refused), "a body is needed\n");
  EXPECT_EQ(status_line(exchange("POST", "/__test/echo", {}, "[2]")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(exchange("POST", "/__test/echo", "X-Vantle-Token: wrong\r\n", "[3]")),
            "HTTP/1.1 403 Forbidden");
  // With the right token an unknown name is 404, so the token and name checks can be told apart.
  EXPECT_EQ(status_line(exchange("POST", "/__test/other", token, "[4]")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(exchange("GET", "/__test/echo", token)), "HTTP/1.1 405 Method Not Allowed");
  // Only the first call was recorded: "[2]" and "[3]" were turned away before the control ran,
  // "[4]" named another control, and the empty body was refused inside it.
  EXPECT_EQ(control_bodies, std::vector<std::string>{"[1]"});
}

TEST_F(TestHostTest, EventsReachTheStream) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{"P1", "me", true, false})));
  ASSERT_TRUE(await(store->upsert_account(store::Account{"S2", "shared", false, false})));
  EXPECT_EQ(status_line(exchange("GET", "/__events?token=nope")), "HTTP/1.1 403 Forbidden");

  // Tells the test thread that the client has read ": connected" and is therefore subscribed.
  std::promise<void> connected;
  auto stream = std::async(std::launch::async, [port = host->port(), token = host->token(), &connected] {
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(
        s, asio::buffer(fmt::format("GET /__events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port)));
    std::string out;
    asio::read_until(s, asio::dynamic_buffer(out), ": connected\n\n");
    connected.set_value();
    // Waits for the event's text rather than the end of the connection, which stays open. Bytes
    // already read past the first marker are still in `out` and are searched too.
    asio::read_until(s, asio::dynamic_buffer(out), "removed\":[\"S2\"]}\n\n");
    return out;
  });
  auto ready = connected.get_future();
  // The removal below must come after this, or its event could precede the subscription and the
  // client would wait in vain.
  ASSERT_TRUE(run_until([&] { return ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(ipc("remove_account", R"({"accountId":"S2"})"), R"({"ok":null})");
  ASSERT_TRUE(run_until([&] { return stream.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto text = stream.get();
  EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos);
  // Checks the whole frame: the name line, the data line and the blank line that ends the event.
  EXPECT_NE(text.find("event: accounts://changed\ndata: {\"added\":[],\"removed\":[\"S2\"]}\n\n"), std::string::npos)
      << text;
}

TEST_F(TestHostTest, StopEndsTheOpenConnectionsAndTheListener) {
  std::promise<void> opened;
  auto clients = std::async(std::launch::async, [port = host->port(), token = host->token(), &opened] {
    asio::io_context client;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    // A kept-alive connection idle after its first reply, and an event stream.
    tcp::socket idle(client), events(client);
    idle.connect(at);
    // HTTP/1.1 without a Connection header stays open after the reply, which makes this socket
    // idle but alive.
    asio::write(idle, asio::buffer(fmt::format("GET /missing.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
    std::string out;
    asio::read_until(idle, asio::dynamic_buffer(out), "not found\n");
    events.connect(at);
    asio::write(events, asio::buffer(
                            fmt::format("GET /__events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port)));
    asio::read_until(events, asio::dynamic_buffer(out), ": connected\n\n");
    // Signalled only when both connections are established on the host's side, so the stop meets
    // one waiting for a request and one streaming.
    opened.set_value();
    std::vector<boost::system::error_code> ends;
    for (tcp::socket* s : {&idle, &events}) {
      // Drains whatever is left until the read fails, and keeps the error that ended it.
      boost::system::error_code ec;
      std::array<char, 4096> sink;
      while (!ec) s->read_some(asio::buffer(sink), ec);
      ends.push_back(ec);
    }
    return ends;
  });
  auto ready = opened.get_future();
  ASSERT_TRUE(run_until([&] { return ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Called while both clients are blocked in a read; the posted closing runs inside the
  // `run_until()` below.
  host->stop();
  ASSERT_TRUE(run_until([&] { return clients.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // End of file shows that the host closed the connections in the ordinary way; a reset would fail
  // here.
  for (const auto& ec : clients.get()) EXPECT_EQ(ec, asio::error::eof) << ec.message();

  asio::io_context late;
  tcp::socket s(late);
  boost::system::error_code ec;
  // A direct blocking call works here because the system refuses the connection itself, without
  // the host running. `port()` still gives the number recorded at the start, although the listener
  // is closed.
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host->port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

}  // namespace
}  // namespace vantle::testing
