// Session discovery and client set-up against the fake JMAP server.
#include <vantle/jmap/client.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/json/record.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::jmap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeJmapOptions;
using testing::FakeJmapServer;
using testing::RecordedRequest;
using testing::Reply;
using vantle::test::run_coro;

// Exercises JmapClient set-up by two routes. The connect helper runs the connecting coroutine to
// its end against a local fake server, so those tests can also read back the requests which that
// server recorded. The from helper skips discovery and gives a hand-built Session to from_session,
// which leaves just the checks on capabilities and URLs. Servers and io_contexts are local to a
// test or a loop turn, so request counts do not carry over between tests. The closing test turns
// error values into text without a client.
std::shared_ptr<const AuthProvider> bearer(const char* key = "k") {
  return std::make_shared<BearerTokenAuth>(base::Secret(key));
}

// Blocks until the coroutine has finished, so a test reads the result like that of a plain call.
// Callers declare io before the client they keep, so io is destroyed after the client that was
// given its executor.
std::expected<std::shared_ptr<JmapClient>, JmapError> connect(asio::io_context& io, std::string base,
                                                              std::shared_ptr<const AuthProvider> auth = bearer(),
                                                              ClientSettings settings = {}) {
  return run_coro(io, JmapClient::connect(io.get_executor(), base, std::move(auth), std::move(settings)));
}

TEST(JmapConnect, FindsTheSessionWhateverTheBaseLooksLike) {
  struct Case {
    const char* name;
    const char* suffix;
    bool relative;
  } cases[] = {
      {"bare origin", "", false},
      {"trailing slash", "/", false},
      {"own path and query", "/webmail/app?lang=de#inbox", false},
      {"relative apiUrl", "/x/", true},
  };
  // A new server for each case keeps the request count below to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeJmapServer server({.relative_urls = c.relative});
    auto client = connect(io, server.base_url() + c.suffix);
    ASSERT_TRUE(client.has_value()) << client.error();
    // The result is the same whether the server reports its URLs as absolute or relative, and
    // nothing of the base's own path is left in it.
    EXPECT_EQ((*client)->api_url().str(), server.base_url() + "/jmap/");
    EXPECT_EQ((*client)->session().accounts.count("alice@example.test"), 1u);
    auto seen = server.http().requests();
    // A single request shows that discovery goes straight to the well-known path and does not try
    // the base's path first. For "/webmail/app?lang=de#inbox" the path, query and fragment are all
    // dropped.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/.well-known/jmap");
    EXPECT_EQ(*seen[0].header("Authorization"), "Bearer k");
  }
}

TEST(JmapConnect, ResolvesRelativeUrlsAgainstWhereTheSessionWasReadAfterARedirect) {
  asio::io_context io;
  FakeJmapServer server({.redirect_well_known = true, .relative_urls = true, .upgrade_headers = true});
  auto client = connect(io, server.base_url());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The client keeps the address the redirect led to, not the well-known one it asked for, because
  // relative URLs are resolved against it.
  EXPECT_EQ((*client)->session_url().str(), server.base_url() + "/jmap/session");
  EXPECT_EQ((*client)->api_url().str(), server.base_url() + "/jmap/");
  auto seen = server.http().requests();
  // One request for the well-known path and one for the redirect's target.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/jmap/session");
  EXPECT_EQ(server.http().connections_accepted(), 1u);  // the Upgrade offer does not end the connection
}

// The steps share one server, so its settings and its request count build up from one step to the
// next.
TEST(JmapConnect, ReportsEachFailureWithItsText) {
  asio::io_context io;
  FakeJmapServer server;
  auto no_scheme = connect(io, "mail.example.test");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().message(), "invalid url: relative URL without a base");

  server.set_session_status(503);
  auto unavailable = connect(io, server.base_url());
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "malformed server response: session fetch: http 503 Service Unavailable");

  // Lifts the forced 503, so that the bearer check decides the next answer.
  server.set_session_status(0);
  server.require_bearer("right");
  auto rejected = connect(io, server.base_url(), bearer("wrong"));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "authentication failed");
  EXPECT_EQ(server.http().request_count(), 2u);  // the 503, then exactly one 401

  // Plain http to another machine would carry the key in clear.
  auto insecure = connect(io, "http://mail.example.test");
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error().kind(), JmapError::Kind::Http);
  // The HTTP layer makes this refusal, so the outer kind is Http and the reason is found in the
  // wrapped error.
  EXPECT_EQ(insecure.error().http_error()->kind, http::Error::Kind::insecure_credential);
}

// A provider whose refresh swaps in a key the server accepts.
class RotatingAuth : public AuthProvider {
 public:
  // Reads the key on every call, so a request prepared after refresh() carries the new one.
  void apply(http::Request& r) const override { r.authorization = base::Secret("Bearer " + *key_); }
  // Returning true reports a changed credential, upon which the client sends the request again.
  asio::awaitable<bool> refresh() const override {
    ++*refreshes_;
    *key_ = "fresh";
    co_return true;
  }
  // Both overrides are const, so the changing state sits behind pointers: const protects the
  // pointer, not the string or the counter it points to.
  std::shared_ptr<std::string> key_ = std::make_shared<std::string>("stale");
  std::shared_ptr<int> refreshes_ = std::make_shared<int>(0);
};

TEST(JmapConnect, RefreshesTheCredentialOnceAfterA401) {
  asio::io_context io;
  FakeJmapServer server;
  server.require_bearer("fresh");
  // Kept under its concrete type, because the refresh counter is read after the client has taken
  // its share of the pointer.
  auto auth = std::make_shared<RotatingAuth>();
  auto client = connect(io, server.base_url(), auth);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(*auth->refreshes_, 1);
  auto seen = server.http().requests();
  // The first request went out with "stale" and got the 401; the second is the repeat after the
  // refresh.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[1].header("Authorization"), "Bearer fresh");

  // The provider can only change to "fresh", which this server refuses too. The second refusal has
  // to end in an Auth error and not in another round of refreshing.
  server.require_bearer("never");
  auto again = connect(io, server.base_url(), std::make_shared<RotatingAuth>());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), JmapError::Kind::Auth);

  // A 403 refuses a credential the server knows: no refresh mends that.
  server.require_bearer("");
  server.set_session_status(403);
  auto refresher = std::make_shared<RotatingAuth>();
  auto forbidden = connect(io, server.base_url(), refresher);
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().kind(), JmapError::Kind::Auth);
  EXPECT_EQ(*refresher->refreshes_, 0);
}

TEST(JmapConnect, CapsTheSessionBody) {
  asio::io_context io;
  testing::HttpServer server;
  // The body is well-formed JSON of 2,097,152 letters plus 8 bytes around them, so its size is the
  // only thing that can make the fetch fail.
  server.route("GET", "/.well-known/jmap",
               [](const RecordedRequest&) { return Reply::json("{\"x\":\"" + std::string(2 << 20, 'a') + "\"}"); });
  auto client = connect(io, server.base_url());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().http_error()->kind, http::Error::Kind::too_large);

  // Registering the same route again replaces the answer. This body is tiny but cut off after the
  // colon, so it passes the size cap and fails in decoding.
  server.route("GET", "/.well-known/jmap", [](const RecordedRequest&) { return Reply::json("{\"apiUrl\":"); });
  auto broken = connect(io, server.base_url());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "http error: error decoding response body");
}

// Fills in only the capabilities and the two URLs; everything else in the Session keeps its
// default. The caps_json argument must be a JSON object keyed by capability name.
Session session_with(std::string caps_json, std::string api_url = "/jmap/",
                     std::optional<std::string> event_source = std::nullopt) {
  Session s;
  auto caps = json::deserialize_record_from_text<std::map<std::string, json::Value>>(caps_json);
  EXPECT_TRUE(caps.has_value());
  s.capabilities = std::move(*caps);
  s.api_url = std::move(api_url);
  s.event_source_url = std::move(event_source);
  return s;
}

// Nothing is awaited here, so io is never run and no server is needed. The base stands for the URL
// the session was read from and must be a valid absolute URL, since the parse result is used
// directly.
std::expected<std::shared_ptr<JmapClient>, JmapError> from(asio::io_context& io, Session s,
                                                           std::string base = "https://mail.example.test/") {
  return JmapClient::from_session(*http::HttpClient::create(io.get_executor()), *http::Url::parse(base), std::move(s),
                                  bearer());
}

TEST(JmapFromSession, ChecksCapabilitiesAndSizesTheSemaphore) {
  asio::io_context io;
  const std::string mail = R"("urn:ietf:params:jmap:mail":{})";
  struct Case {
    const char* name;
    std::string caps;
    // Expected size: 4 when the server states no limit, otherwise the server's number but at least
    // 1. With 0 permits no request could ever start.
    std::size_t permits;
  } cases[] = {
      {"no limit keys", R"({"urn:ietf:params:jmap:core":{},)" + mail + "}", 4},
      {"zero concurrent requests", R"({"urn:ietf:params:jmap:core":{"maxConcurrentRequests":0},)" + mail + "}", 1},
      {"server's own value", R"({"urn:ietf:params:jmap:core":{"maxConcurrentRequests":7},)" + mail + "}", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = from(io, session_with(c.caps));
    ASSERT_TRUE(client.has_value()) << client.error();
    // No request has been sent yet, so the free permits equal the semaphore's full size.
    EXPECT_EQ((*client)->request_semaphore().available(), c.permits);
  }
  auto only_core = from(io, session_with(R"({"urn:ietf:params:jmap:core":{}})"));
  ASSERT_FALSE(only_core.has_value());
  EXPECT_EQ(only_core.error().message(), "server does not advertise capability urn:ietf:params:jmap:mail");
  auto neither = from(io, session_with("{}"));
  // With both capabilities absent the error names core, so core is checked before mail.
  EXPECT_EQ(neither.error().text(), "urn:ietf:params:jmap:core");
}

TEST(JmapFromSession, AcceptsOtherHostsOnlyOverHttps) {
  asio::io_context io;
  const std::string caps = R"({"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}})";
  auto other_https = from(io, session_with(caps, "https://api.other.test/jmap/"));
  ASSERT_TRUE(other_https.has_value()) << other_https.error();
  EXPECT_EQ((*other_https)->api_url().str(), "https://api.other.test/jmap/");

  // Scheme, host and port 8443 come from the base, while "/api/" replaces its path and the query
  // is dropped.
  auto relative = from(io, session_with(caps, "/api/"), "https://mail.example.test:8443/app?x=1");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ((*relative)->api_url().str(), "https://mail.example.test:8443/api/");

  // A plain-http URL on another host is refused at set-up, as a fault in what the server sent
  // (Protocol), before any request is made to it.
  auto plain_api = from(io, session_with(caps, "http://api.other.test/jmap/"));
  ASSERT_FALSE(plain_api.has_value());
  EXPECT_EQ(plain_api.error().kind(), JmapError::Kind::Protocol);
  // The API URL is acceptable here, so the push URL alone causes the refusal, even though push has
  // not been asked for.
  auto plain_push = from(io, session_with(caps, "/jmap/", "http://push.other.test/es?types={types}"));
  ASSERT_FALSE(plain_push.has_value());
  EXPECT_EQ(plain_push.error().kind(), JmapError::Kind::Protocol);

  // A session without a push URL still gives a working client; the error comes only when
  // event_source() is called.
  auto no_push = from(io, session_with(caps));
  ASSERT_TRUE(no_push.has_value());
  auto handle = (*no_push)->event_source(io.get_executor());
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "malformed server response: session advertises no eventSourceUrl");
}

TEST(JmapErrors, DisplayFixedTexts) {
  EXPECT_EQ((MethodError{MethodError::Server{"cannotCalculateChanges", std::nullopt}}).message(),
            "method error cannotCalculateChanges: (no description)");
  // An empty description is printed as it is, leaving the text ending in a space; only an absent
  // one becomes "(no description)".
  EXPECT_EQ((MethodError{MethodError::Server{"x", ""}}).message(), "method error x: ");
  EXPECT_EQ((MethodError{MethodError::NotFound{"c3"}}).message(), "no response for call c3");
  EXPECT_EQ((MethodError{MethodError::Decode{"Mailbox/get", "missing field `id`"}}).message(),
            "cannot decode Mailbox/get response: missing field `id`");
  EXPECT_EQ(JmapError::auth().message(), "authentication failed");
  EXPECT_EQ(JmapError::limit_exceeded("17 method calls exceed maxCallsInRequest 16").message(),
            "request exceeds server limits: 17 method calls exceed maxCallsInRequest 16");
  // The detail "bad" does not show up: a decode error has one fixed text.
  EXPECT_EQ(JmapError::http(http::Error{http::Error::Kind::decode, "bad"}).message(),
            "http error: error decoding response body");
}

}  // namespace
}  // namespace vantle::jmap
