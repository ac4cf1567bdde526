// The HTTP client against real loopback servers.
#include <vantle/http/client.hpp>

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/io_context.hpp>

#include <vantle/base/log.hpp>
#include <vantle/base/task.hpp>
#include <vantle/testing/http_server.hpp>

#include <vantle/test/log_capture.hpp>
#include <vantle/test/run_coro.hpp>

namespace vantle::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;
using vantle::test::run_coro;

Request get(const std::string& url) {
  Request r;
  r.url = *Url::parse(url);
  r.timeout = 5s;
  return r;
}

std::shared_ptr<HttpClient> make_client(asio::io_context& io, ClientOptions o = {}) {
  return *HttpClient::create(io.get_executor(), std::move(o));
}

std::expected<Response, Error> send(asio::io_context& io, HttpClient& c, Request r) {
  return run_coro(io, c.send(std::move(r)));
}

// The server reads request `index` and closes the connection unanswered.
void close_without_reply_on(HttpServer& server, std::size_t index) {
  server.set_interceptor([index](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.index != index) return std::nullopt;
    Reply close;
    close.fault = Reply::Fault::close;
    return close;
  });
}

class HttpClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  HttpServer server;
  std::shared_ptr<HttpClient> client = make_client(io);
  std::string url(std::string_view path) { return server.base_url() + std::string(path); }
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheReply) {
  server.route("POST", "/echo", [](const RecordedRequest& r) {
    Reply reply = Reply::json("{\"got\":" + std::to_string(r.body.size()) + "}", 201);
    reply.headers.push_back({"X-Seen", r.method});
    return reply;
  });
  Request r = get(url("/echo?x=1"));
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{\"a\":1}";
  auto resp = send(io, *client, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201u);
  EXPECT_EQ(resp->body, "{\"got\":7}");
  ASSERT_NE(resp->header("x-seen"), nullptr);
  EXPECT_EQ(*resp->header("x-seen"), "POST");

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(*seen.header("Content-Type"), "application/json");
  EXPECT_EQ(*seen.header("Content-Length"), "7");
  EXPECT_EQ(*seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(*seen.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen.header("User-Agent"), nullptr);
}

TEST_F(HttpClientTest, ReusesOneKeepAliveConnectionForSequentialRequests) {
  server.route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(io, *client, get(url("/a"))).has_value());
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client->TEST_connections_opened(), 1u);
}

TEST_F(HttpClientTest, AHeadReplyHasNoBodyWhateverItsLengthSays) {
  server.route("HEAD", "/a", [](const RecordedRequest&) { return Reply::text(200, std::string(1000, 'x')); });
  server.route("GET", "/b", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "send");
    Request head = get(url("/a"));
    head.method = "HEAD";
    if (stream) {
      auto opened = run_coro(io, client->open_stream(std::move(head)));
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(*opened->response().header("Content-Length"), "1000");
      auto end = run_coro(io, opened->read());
      ASSERT_TRUE(end.has_value()) << end.error().message();
      EXPECT_FALSE(end->has_value());
    } else {
      auto r = send(io, *client, std::move(head));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r->header("Content-Length"), "1000");
      EXPECT_EQ(r->body, "");
    }
    // Nothing of the next reply was taken for a body; after a whole read
    // (a stream closes its connection) it comes on the same connection.
    auto next = send(io, *client, get(url("/b")));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "ok");
    if (!stream) {
      EXPECT_EQ(server.connections_accepted(), 1u);
    }
  }
}

TEST_F(HttpClientTest, KeepsNoIdleConnectionWhenToldToKeepNone) {
  server.route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  ClientOptions o;
  o.max_idle_per_origin = 0;
  auto unpooled = make_client(io, o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(io, *unpooled, get(url("/a"))).has_value());
  EXPECT_EQ(unpooled->TEST_connections_opened(), 3u);
}

TEST_F(HttpClientTest, KeepsOneConnectionPerConcurrentRequest) {
  server.route("GET", "/slow", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "ok");
    r.delay = 30ms;
    return r;
  });
  auto burst = [&]() -> asio::awaitable<void> {
    std::vector<base::Task<bool>> tasks;
    for (int i = 0; i < 3; ++i)
      tasks.push_back(
          base::spawn(io.get_executor(), [](std::shared_ptr<HttpClient> c, Request r) -> asio::awaitable<bool> {
            co_return (co_await c->send(std::move(r))).has_value();
          }(client, get(url("/slow")))));
    for (auto& t : tasks) {
      auto ok = co_await t.join();
      EXPECT_TRUE(ok.has_value() && *ok);
    }
  };
  run_coro(io, burst());
  run_coro(io, burst());
  EXPECT_EQ(client->TEST_connections_opened(), 3u);
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(HttpClientTest, IgnoresUpgradeOffersOnOrdinaryReplies) {
  server.route("GET", "/h2c", [](const RecordedRequest&) {
    Reply r = Reply::json("{\"x\":1}");
    r.headers.push_back({"Connection", "Upgrade"});
    r.headers.push_back({"Upgrade", "h2c"});
    return r;
  });
  for (int i = 0; i < 3; ++i) {
    auto resp = send(io, *client, get(url("/h2c")));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, "{\"x\":1}");
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, InflatesGzipAndCapsTheInflatedSize) {
  const std::string big(2 * 1024 * 1024, 'a');
  server.route("GET", "/gz", [&](const RecordedRequest&) {
    Reply r = Reply::json(big);
    r.gzip = true;
    return r;
  });
  auto resp = send(io, *client, get(url("/gz")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, big);
  // The wire carried the compressed form.
  EXPECT_LT(client->stats().bytes_received, big.size() / 20);
  EXPECT_EQ(client->stats().requests, 1u);

  // The compressed reply is a few kilobytes; only the inflated size counts.
  Request capped = get(url("/gz"));
  capped.max_body_bytes = 1024 * 1024;
  auto refused = send(io, *client, capped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::too_large);
  EXPECT_EQ(refused.error().message(), "response body too large: inflates to over 1048576 bytes");
}

TEST_F(HttpClientTest, RefusesBodiesOverTheCapAndCorruptGzip) {
  server.route("GET", "/big", [](const RecordedRequest&) { return Reply::text(200, std::string(5000, 'x')); });
  server.route("GET", "/bad-gzip", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "not gzip at all");
    r.headers.push_back({"Content-Encoding", "gzip"});
    return r;
  });
  Request r = get(url("/big"));
  r.max_body_bytes = 4999;
  auto big = send(io, *client, r);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Error::Kind::too_large);

  auto bad = send(io, *client, get(url("/bad-gzip")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Error::Kind::decode);
  EXPECT_EQ(bad.error().message(), "error decoding response body");
}

TEST_F(HttpClientTest, FollowsRelativeRedirectsAndReportsTheFinalUrl) {
  server.route("GET", "/.well-known/jmap", [](const RecordedRequest&) {
    Reply r = Reply::text(301);
    r.headers.push_back({"Location", "/jmap/session"});
    r.headers.push_back({"Connection", "Upgrade"});
    r.headers.push_back({"Upgrade", "h2c"});
    return r;
  });
  server.route("GET", "/jmap/session", [](const RecordedRequest&) { return Reply::json("{}"); });
  Request r = get(url("/.well-known/jmap"));
  r.authorization = base::Secret("Bearer k");
  auto resp = send(io, *client, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200u);
  EXPECT_EQ(resp->url.str(), url("/jmap/session"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Same origin: the credential goes along.
  ASSERT_NE(seen[1].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[1].header("Authorization"), "Bearer k");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, LogsARedirectWithoutItsQueryFragmentOrUserInformation) {
  std::optional<vantle::test::LogCapture> logs(std::in_place, "trace");
  server.route("GET", "/start", [&](const RecordedRequest&) {
    Reply r = Reply::text(302);
    r.headers.push_back({"Location", "http://sso-user:pa55word@127.0.0.1:" + std::to_string(server.port()) +
                                         "/done?token=s3ss10n-t0k3n&state=abc#frag-s3cr3t"});
    return r;
  });
  server.route("GET", "/done", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  auto resp = send(io, *client, get(url("/start")));
  const std::string lines = logs->all();
  logs.reset();
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_NE(lines.find("following redirect"), std::string::npos) << lines;
  EXPECT_NE(lines.find("/done"), std::string::npos) << lines;
  for (const char* secret : {"s3ss10n-t0k3n", "state=abc", "frag-s3cr3t", "pa55word", "sso-user"})
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in\n" << lines;
}

TEST_F(HttpClientTest, DropsTheCredentialOnARedirectToAnotherOrigin) {
  HttpServer other;
  other.route("GET", "/landing", [](const RecordedRequest&) { return Reply::text(200, "here"); });
  server.route("POST", "/move", [&](const RecordedRequest&) {
    Reply r = Reply::text(302);
    r.headers.push_back({"Location", other.base_url() + "/landing"});
    return r;
  });
  Request r = get(url("/move"));
  r.method = "POST";
  r.body = "payload";
  r.authorization = base::Secret("Bearer secret");
  auto resp = send(io, *client, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "here");
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.header("Authorization"), nullptr);
  EXPECT_EQ(landed.method, "GET");  // 302 after POST becomes GET, without the body
  EXPECT_TRUE(landed.body.empty());
}

TEST_F(HttpClientTest, KeepsMethodAndBodyOn307AndStopsRedirectLoops) {
  server.route("POST", "/307", [](const RecordedRequest&) {
    Reply r = Reply::text(307);
    r.headers.push_back({"Location", "/target"});
    return r;
  });
  server.route("POST", "/target", [](const RecordedRequest& q) { return Reply::text(200, q.body); });
  server.route("GET", "/loop", [](const RecordedRequest&) {
    Reply r = Reply::text(302);
    r.headers.push_back({"Location", "/loop"});
    return r;
  });
  Request r = get(url("/307"));
  r.method = "POST";
  r.body = "keep me";
  auto resp = send(io, *client, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "keep me");

  auto loop = send(io, *client, get(url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, Error::Kind::too_many_redirects);
  EXPECT_EQ(server.requests().size(), 2u + 11u);  // the first request and ten redirects

  Request no_follow = get(url("/loop"));
  no_follow.follow_redirects = false;
  auto raw = send(io, *client, no_follow);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302u);
}

TEST_F(HttpClientTest, SendsCredentialsOnlyWhereTheyAreSafe) {
  struct Case {
    const char* name;
    const char* url;
    const char* credential;
    Error::Kind kind;
  } cases[] = {
      {"plain http to another machine", "http://mail.example.test/jmap", "Bearer k", Error::Kind::insecure_credential},
      {"a line break in the credential", nullptr, "Bearer k\r\nX-Evil: 1", Error::Kind::invalid_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.url ? std::string(c.url) : url("/x"));
    r.authorization = base::Secret(c.credential);
    auto resp = send(io, *client, r);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, c.kind);
  }
  EXPECT_EQ(server.request_count(), 0u);
  Request bad_header = get(url("/x"));
  bad_header.headers = {{"X-A", "one\ntwo"}};
  EXPECT_EQ(send(io, *client, bad_header).error().kind, Error::Kind::invalid_request);
}

TEST_F(HttpClientTest, RetriesOnceWhenAPooledConnectionWasClosed) {
  server.route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  // The server drops the kept-alive connection when the second request comes.
  close_without_reply_on(server, 1);
  ASSERT_TRUE(send(io, *client, get(url("/a"))).has_value());
  auto second = send(io, *client, get(url("/a")));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpClientTest, DoesNotRepeatAPostWhoseReplyWasLost) {
  server.route("", "/a", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  close_without_reply_on(server, 1);
  ASSERT_TRUE(send(io, *client, get(url("/a"))).has_value());
  Request post = get(url("/a"));
  post.method = "POST";
  post.body = "create something";
  // The server may have acted on it before the connection went: a second
  // copy could create a duplicate.
  auto lost = send(io, *client, post);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, Error::Kind::io);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpClientTest, ReportsTransportFailuresAsErrors) {
  server.route("GET", "/reset", [](const RecordedRequest&) {
    Reply r;
    r.fault = Reply::Fault::reset;
    return r;
  });
  server.route("GET", "/hold", [](const RecordedRequest&) {
    Reply r;
    r.fault = Reply::Fault::hold;
    return r;
  });
  auto reset = send(io, *client, get(url("/reset")));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind, Error::Kind::io);

  Request hold = get(url("/hold"));
  hold.timeout = 100ms;
  auto timed_out = send(io, *client, hold);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Error::Kind::timeout);
  EXPECT_EQ(timed_out.error().message(), "timed out (request)");

  HttpServer gone;
  std::string dead = gone.base_url() + "/x";
  gone.stop();
  auto refused = send(io, *client, get(dead));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::connect);
}

TEST_F(HttpClientTest, StreamsABodyAsItArrivesAndEnforcesTheIdleLimit) {
  server.route("GET", "/events", [](const RecordedRequest&) {
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = {{0ms, "data: a\n"}, {20ms, "\n"}, {20ms, "data: b\n\n"}};
    return r;
  });
  server.route("GET", "/silent", [](const RecordedRequest&) {
    Reply r;
    r.pieces = {{0ms, ":hello\n"}};
    r.keep_open = true;
    return r;
  });
  run_coro(io, [](std::shared_ptr<HttpClient> c, std::string base) -> asio::awaitable<void> {
    Request r = get(base + "/events");
    r.timeout.reset();
    auto stream = co_await c->open_stream(r);
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    EXPECT_EQ(stream->response().status, 200u);
    std::string all;
    for (;;) {
      auto chunk = co_await stream->read();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || !*chunk) break;
      all += **chunk;
    }
    EXPECT_EQ(all, "data: a\n\ndata: b\n\n");

    Request s = get(base + "/silent");
    s.timeout.reset();
    s.idle_timeout = 80ms;
    auto silent = co_await c->open_stream(s);
    EXPECT_TRUE(silent.has_value());
    if (!silent) co_return;
    auto first = co_await silent->read();
    EXPECT_TRUE(first && *first && **first == ":hello\n");
    auto idle = co_await silent->read();
    EXPECT_FALSE(idle.has_value());
    if (!idle) {
      EXPECT_EQ(idle.error().kind, Error::Kind::timeout);
      EXPECT_EQ(idle.error().message(), "timed out (stream idle)");
    }
  }(client, server.base_url()));
}

TEST_F(HttpClientTest, AStreamedBodyEndsWhenTheRequestsTimeOutRunsOut) {
  // A byte now and then keeps the idle limit from firing for ever; the
  // request's own limit still must.
  server.route("GET", "/trickle", [](const RecordedRequest&) {
    Reply r;
    for (int i = 0; i < 400; ++i) r.pieces.push_back({10ms, "x"});
    r.keep_open = true;
    return r;
  });
  run_coro(io, [](std::shared_ptr<HttpClient> c, std::string base) -> asio::awaitable<void> {
    Request r = get(base + "/trickle");
    r.timeout = 500ms;
    r.idle_timeout = 2s;
    auto stream = co_await c->open_stream(r);
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    std::size_t bytes = 0;
    for (;;) {
      auto chunk = co_await stream->read();
      if (!chunk) {
        EXPECT_EQ(chunk.error().kind, Error::Kind::timeout);
        EXPECT_EQ(chunk.error().message(), "timed out (request)");
        break;
      }
      EXPECT_TRUE(*chunk) << "the body never ends";
      if (!*chunk) break;
      bytes += (*chunk)->size();
    }
    EXPECT_LT(bytes, 400u);
  }(client, server.base_url()));
}

TEST(HttpClientTls, VerifiesTheServerAgainstTrustedRoots) {
  asio::io_context io;
  HttpServer server({.tls = true});
  server.route("GET", "/", [](const RecordedRequest&) { return Reply::text(200, "secure"); });
  auto trusting = make_client(io, {.extra_ca_pem = server.ca_pem()});
  auto port = std::to_string(server.port());

  auto by_ip = send(io, *trusting, get("https://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().message();
  EXPECT_EQ(by_ip->body, "secure");
  auto by_name = send(io, *trusting, get("https://localhost:" + port + "/"));
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  auto seen = server.requests();
  EXPECT_EQ(seen.at(0).sni, "");  // no server name for an address
  EXPECT_EQ(seen.at(1).sni, "localhost");

  // The system store does not know the test CA.
  auto strict = make_client(io);
  auto untrusted = send(io, *strict, get("https://127.0.0.1:" + port + "/"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, Error::Kind::tls);
}

TEST(HttpClientTls, RefusesACertificateForAnotherName) {
  asio::io_context io;
  HttpServer server({.tls = true, .cert_names = {"other.example.test"}});
  server.route("GET", "/", [](const RecordedRequest&) { return Reply::text(200, "x"); });
  auto client = make_client(io, {.extra_ca_pem = server.ca_pem()});
  auto resp = send(io, *client, get(server.base_url() + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, Error::Kind::tls);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTls, RefusesARedirectFromHttpsToHttp) {
  asio::io_context io;
  HttpServer plain;
  HttpServer secure({.tls = true});
  secure.route("GET", "/", [&](const RecordedRequest&) {
    Reply r = Reply::text(301);
    r.headers.push_back({"Location", plain.base_url() + "/"});
    return r;
  });
  auto client = make_client(io, {.extra_ca_pem = secure.ca_pem()});
  auto resp = send(io, *client, get(secure.base_url() + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, Error::Kind::insecure_redirect);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpStatusText, NamesStandardCodes) {
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(503), "Service Unavailable");
  EXPECT_EQ(status_text(299), "<unknown status code>");
}

// An abort must end the request whatever step it is in: resolving,
// connecting, writing, or waiting for a reply that never comes. A cancel
// that lands between two steps must not be lost.
TEST_F(HttpClientTest, AbortingTheTaskEndsTheRequestInEveryStep) {
  server.route("GET", "/hold", [](const RecordedRequest&) {
    Reply r;
    r.fault = Reply::Fault::hold;
    return r;
  });
  auto body = [](std::shared_ptr<HttpClient> c, Request r) -> asio::awaitable<bool> {
    co_return (co_await c->send(std::move(r))).has_value();
  };
  auto abort_after = [](base::Task<bool> t, std::chrono::milliseconds d, HttpServer* held) -> asio::awaitable<void> {
    if (held) {
      while (held->requests().empty()) co_await vantle::test::sleep_for(1ms);
    } else {
      co_await vantle::test::sleep_for(d);
    }
    t.abort();
    auto outcome = co_await t.join();
    EXPECT_TRUE(!outcome.has_value() && outcome.error().cancelled());
  };
  for (int delay : {0, 1, 2, 3, 5, 8}) {
    SCOPED_TRACE(delay);
    auto fresh = make_client(io);  // a new connection each time: every step is reached
    auto task = base::spawn(io.get_executor(), body(fresh, get(url("/hold"))));
    run_coro(io, abort_after(task, std::chrono::milliseconds(delay), nullptr));
  }
  SCOPED_TRACE("held by the server");
  server.clear_requests();
  auto task = base::spawn(io.get_executor(), body(client, get(url("/hold"))));
  run_coro(io, abort_after(task, 0ms, &server));
}

}  // namespace
}  // namespace vantle::http
