// The account-service client: the address check, the readers, and the calls
// over real loopback HTTP against a scripted stand-in of the service.
#include <vantle/core/ferncast_auth.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/json/text.hpp>
#include <vantle/testing/http_server.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::core {
namespace {

namespace asio = boost::asio;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;
using vantle::test::run_coro;

// Checks the account-service client, from its plain functions up to calls over HTTP. The tables
// feed address texts, parsed JSON and hand-made responses to the readers and compare values or
// exact error texts. The AuthCallTest cases set scripted replies on a local server first, then run
// one of the client's coroutines to its end with run_coro, and look at its result and, in places,
// at what the server recorded. This helper parses the JSON of the tables; bad JSON marks the test
// as failed and gives a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(NormalizeServerUrl, Table) {
  struct Case {
    std::string_view input;
    std::string_view result;  // the normalised text, or the error text
    bool ok;
  } cases[] = {
      {"  mail.example.test//  ", "https://mail.example.test", true},
      {"\u00a0\u3000Mail.Example.Test:8443/API/\u2003", "https://Mail.Example.Test:8443/API", true},
      {"HTTPS://Mail.Example.Test", "HTTPS://Mail.Example.Test", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://localhost:3000", "http://localhost:3000", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"", "server URL is required", false},
      {" / // ", "server URL is required", false},
      {"ftp://mail.example.test", "unsupported URL scheme ftp", false},
      {"FTP://mail.example.test", "unsupported URL scheme ftp", false},
      {"http://", "invalid server URL: empty host", false},
      {"https://mail.example.test:99999", "invalid server URL: invalid port number", false},
      // Passwords and keys would travel in clear.
      {"http://mail.example.test", "server URL must use https (plain http only for this machine)", false},
      {"http://127.0.0.1.example.test", "server URL must use https (plain http only for this machine)", false},
      {"https://user:pw@mail.example.test", "server URL must not contain a user name or password", false},
      {"evil.test@mail.example.test", "server URL must not contain a user name or password", false},
      {"https://mail.example.test/?x=1", "server URL must not contain a query or fragment", false},
      {"https://mail.example.test/#top", "server URL must not contain a query or fragment", false},
  };
  for (const auto& c : cases) {
    auto got = normalize_server_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message;
      EXPECT_EQ(*got, c.result) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().message, c.result) << c.input;
    }
  }
}

// Unknown fields such as extra are ignored, and a null iconUrl counts as absent. One item of an
// unknown type fails the whole list instead of being skipped, and the message gives the item's
// index, counted from 0.
TEST(LoginMethods, ReadTable) {
  auto ok = read_login_methods(parse(
      R"({"methods":[{"type":"password","extra":1},{"type":"oidc","provider":"acme","displayName":"Acme","iconUrl":null},{"type":"oidc","provider":"x y","displayName":"X","iconUrl":"https://i.test/x.png"}]})"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PasswordMethod>((*ok)[0]));
  EXPECT_EQ(std::get<OidcMethod>((*ok)[1]), (OidcMethod{"acme", "Acme", std::nullopt}));
  EXPECT_EQ(std::get<OidcMethod>((*ok)[2]), (OidcMethod{"x y", "X", "https://i.test/x.png"}));
  // The writer gives a bare array without the methods object around it, so its output is not input
  // for read_login_methods. An absent icon is left out and not written as null.
  EXPECT_EQ(write_login_methods(*ok),
            R"([{"type":"password"},{"type":"oidc","provider":"acme","displayName":"Acme"},)"
            R"({"type":"oidc","provider":"x y","displayName":"X","iconUrl":"https://i.test/x.png"}])");
  // An empty list is a valid reply, unlike a missing one.
  EXPECT_TRUE(read_login_methods(parse(R"({"methods":[]})")));

  struct Bad {
    std::string_view reply;
    // Left empty where only the kind of error is checked, as for the provider given as a number.
    std::string_view message;
  } bad[] = {
      {R"([])", "malformed response from server: missing `methods`"},
      {R"({})", "malformed response from server: missing `methods`"},
      {R"(null)", "malformed response from server: missing `methods`"},
      {R"({"methods":{}})",
       "malformed response from server: invalid type of `methods`, expected a list of login methods"},
      {R"({"methods":[{"type":"saml"}]})",
       "malformed response from server: unknown variant of `type`, expected `password` or `oidc` in login method 0"},
      {R"({"methods":[{"type":"password"},{}]})",
       "malformed response from server: missing field `type` in login method 1"},
      {R"({"methods":[{"type":"oidc","displayName":"A"}]})",
       "malformed response from server: missing field `provider` in login method 0"},
      {R"({"methods":[{"type":"oidc","provider":7,"displayName":"A"}]})", ""},
      {R"({"methods":["password"]})",
       "malformed response from server: invalid type, expected a login method object in login method 0"},
  };
  for (const auto& b : bad) {
    auto got = read_login_methods(parse(b.reply));
    ASSERT_FALSE(got) << b.reply;
    EXPECT_EQ(got.error().kind(), AuthError::Kind::InvalidResponse) << b.reply;
    if (!b.message.empty()) {
      EXPECT_EQ(got.error().message(), b.message) << b.reply;
    }
  }
}

// A reply becomes a session token or a challenge. Only a JSON true in mfa_required makes a
// challenge; the string "true" beside a token is read as a plain sign-in. webauthn_only is set
// when WebAuthn is available and no other factor is listed: factors that are missing, empty or not
// a list give true, and ["totp"] gives false.
TEST(LoginReply, Table) {
  struct Case {
    std::string_view reply;
    std::optional<bool> webauthn_only;  // a challenge, with this flag
    std::string_view token;             // a session token
    std::string_view error;
  } cases[] = {
      {R"({"token":"t1"})", std::nullopt, "t1", ""},
      {R"({"mfa_required":false,"token":"t2"})", std::nullopt, "t2", ""},
      {R"({"mfa_required":"true","token":"t3"})", std::nullopt, "t3", ""},
      {R"({"mfa_required":true,"mfa_token":"m"})", false, "", ""},
      {R"({"mfa_required":true,"mfa_token":"m","webauthn_available":true})", true, "", ""},
      {R"({"mfa_required":true,"mfa_token":"m","webauthn_available":true,"factors":[]})", true, "", ""},
      {R"({"mfa_required":true,"mfa_token":"m","webauthn_available":true,"factors":"totp"})", true, "", ""},
      {R"({"mfa_required":true,"mfa_token":"m","webauthn_available":true,"factors":["totp"]})", false, "", ""},
      {R"({"mfa_required":true,"mfa_token":"m","factors":[]})", false, "", ""},
      {R"({"mfa_required":true})", std::nullopt, "", "malformed response from server: missing `mfa_token`"},
      {R"({"mfa_required":false})", std::nullopt, "", "malformed response from server: missing `token`"},
      {R"({"token":null})", std::nullopt, "", "malformed response from server: missing `token`"},
      {R"(null)", std::nullopt, "", "malformed response from server: missing `token`"},
      {R"(["token"])", std::nullopt, "", "malformed response from server: missing `token`"},
  };
  for (const auto& c : cases) {
    auto got = parse_login_reply(parse(c.reply));
    // A row is sorted by its error text first, then by its flag, and expects a token if it has
    // neither. The flag is tested for being present and not for its value, since false also stands
    // for a challenge.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), c.error) << c.reply;
    } else if (c.webauthn_only) {
      // Asserted before std::get, which throws when the variant holds the other type.
      ASSERT_TRUE(got && std::holds_alternative<MfaChallenge>(*got)) << c.reply;
      EXPECT_EQ(std::get<MfaChallenge>(*got).mfa_token.expose(), "m");
      EXPECT_EQ(std::get<MfaChallenge>(*got).webauthn_only, *c.webauthn_only) << c.reply;
    } else {
      ASSERT_TRUE(got && std::holds_alternative<SessionToken>(*got)) << c.reply;
      EXPECT_EQ(std::get<SessionToken>(*got).token.expose(), c.token);
    }
  }
}

// A 2xx reply is decoded, and an empty or blank body counts as null. Other statuses give an error
// that carries the status and the body. A web page under 200 gets the hint about the address,
// while the same page under 502 is reported as it came.
TEST(DecodeAuthResponse, Table) {
  // The blanks in front are deliberate: the page has to be recognised although its body does not
  // begin with the doctype.
  const std::string page = "  \n<!doctype html><html>webmail</html>";
  const std::string hint =
      "malformed response from server: server returned a web page instead of JSON \u2014 this looks like the "
      "webmail app's address rather than the JMAP/API server; use the API host instead";
  struct Case {
    unsigned status;
    std::string body;
    // Empty when the row must fail. A body that decodes to JSON null has the text null here, so
    // the two cases stay apart.
    std::string json;  // the value written back, when it decodes
    std::string error;
  } cases[] = {
      {200, R"({"a":1})", R"({"a":1})", ""},
      {204, "", "null", ""},
      {200, " \n\t", "null", ""},
      {201, "[1,2]", "[1,2]", ""},
      {200, page, "", hint},
      {502, page, "", "server returned 502: " + page},  // the hint is for 2xx replies only
      {401, R"({"error":"invalid credentials"})", "", R"(server returned 401: {"error":"invalid credentials"})"},
      {302, "", "", "server returned 302: "},  // redirects are not followed
      {200, "not json", "", ""},
      {500, "bad \xff byte", "", "server returned 500: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.status = c.status;
    r.body = c.body;
    auto got = decode_auth_response(r);
    if (!c.json.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(*json::write(*got), c.json);
    } else {
      ASSERT_FALSE(got) << c.body;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error);
      }
      // The parser's own wording is left open for this row; only the kind and the prefix are
      // fixed.
      if (c.status == 200 && c.body == "not json") {
        EXPECT_EQ(got.error().kind(), AuthError::Kind::InvalidResponse);
        EXPECT_TRUE(got.error().message().starts_with("malformed response from server: ")) << got.error().message();
      }
    }
  }
}

// The cap is 1024 bytes. The é takes two bytes, here the 1024th and the 1025th, so cutting at the
// cap would split it. The cut moves back to 1023 bytes, and the ellipsis that marks it is added on
// top of the cap.
TEST(DecodeAuthResponse, ErrorBodiesAreCappedAtACharacterBoundary) {
  http::Response r;
  r.status = 500;
  r.body = std::string(1023, 'x') + "\u00e9" + std::string(5000, 'y');  // é straddles the cap
  auto got = decode_auth_response(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().body(), std::string(1023, 'x') + "\u2026");
  // Tests the limit itself: at 1024 bytes nothing is cut and no ellipsis is added.
  r.body = std::string(1024, 'z');
  EXPECT_EQ(decode_auth_response(r).error().body(), r.body) << "a body of exactly the cap is kept whole";
}

// The routes' handlers run on the server thread, so they hold copies of what
// they answer: the route table hands a copy over under its lock. A reference
// to a test's local would be read there ordered with the test's end only
// through the socket, which ThreadSanitizer cannot see.
class AuthCallTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Each test gets a new fixture object and so a new server, which keeps routes and recorded
  // requests from carrying over.
  HttpServer server;
};

// Looks at the request as the server recorded it: the token travels in the Authorization header,
// and the body holds just the name and the scope, without blanks.
TEST_F(AuthCallTest, PostsCompactSortedBodiesAndBearers) {
  server.route("POST", "/api/v1/api-keys",
               [](const RecordedRequest&) { return Reply::json(R"({"apiKey":{"key":"k-123","id":"1"}})"); });
  const base::Secret token("session-token");
  // The extra slash after the base address is there on purpose. The recorded target must still
  // begin with a single slash, so the client has to drop it when it joins address and path.
  auto key = run_coro(io, create_api_key(server.base_url() + "/", token, "vantle-desktop", "receive"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->expose(), "k-123");
  auto reqs = server.requests();
  // Asserted, because indexing an empty list below would be undefined behaviour.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/api-keys");
  EXPECT_EQ(reqs[0].body, R"({"name":"vantle-desktop","scope":"receive"})");
  EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
}

// The replies are well-formed JSON in which a needed field is not where it belongs. The message
// names the first field not found on the way down: {"apiKey":"k"} has an apiKey but no key inside
// it, while {"key":"k"} lacks the apiKey itself.
TEST_F(AuthCallTest, ProfileAndKeyRepliesAreChecked) {
  struct Case {
    std::string path, reply, error;
  } cases[] = {
      {"/api/v1/session/me", R"({"user":{}})", "malformed response from server: missing `email`"},
      {"/api/v1/session/me", R"({})", "malformed response from server: missing `user`"},
      {"/api/v1/api-keys", R"({"apiKey":"k"})", "malformed response from server: missing `key`"},
      {"/api/v1/api-keys", R"({"key":"k"})", "malformed response from server: missing `apiKey`"},
  };
  const base::Secret token("t");
  for (const auto& c : cases) {
    // The empty method matches any, so one line serves both the profile call and the key call.
    // Paths repeat in the table, and a route set again for the same path answers with the newer
    // reply.
    server.route("", c.path, [reply = c.reply](const RecordedRequest&) { return Reply::json(reply); });
    std::string message;
    if (c.path == "/api/v1/session/me") {
      message = run_coro(io, fetch_account_email(server.base_url(), token)).error().message();
    } else {
      message = run_coro(io, create_api_key(server.base_url(), token, "vantle-desktop", "send")).error().message();
    }
    EXPECT_EQ(message, c.error) << c.reply;
  }
  // This route now answers in place of the one that the loop left on the same path.
  server.route("GET", "/api/v1/session/me",
               [](const RecordedRequest&) { return Reply::json(R"({"user":{"email":" Alice@Example.Test "}})"); });
  // The address comes back exactly as the server gave it, with its blanks and capitals; a caller
  // that compares addresses has to allow for that.
  EXPECT_EQ(*run_coro(io, fetch_account_email(server.base_url(), token)), " Alice@Example.Test ");
}

// A 307 asks the client to repeat the POST with the same body at the new place, which would hand
// the password to another server. The second server is there to show that no request reached it.
TEST_F(AuthCallTest, RedirectsAreNotFollowed) {
  HttpServer elsewhere;
  server.route("POST", "/api/v1/session/login", [steal = elsewhere.base_url() + "/steal"](const RecordedRequest&) {
    Reply r = Reply::text(307);
    r.headers.push_back({"Location", steal});
    return r;
  });
  std::vector<BodyField> body{{"email", "a@example.test"}, {"password", "pw"}};
  auto got = run_coro(io, auth_post_json(server.base_url(), "/api/v1/session/login", std::move(body), nullptr));
  ASSERT_FALSE(got);
  // The redirect is reported like other unexpected statuses, and nothing follows the colon because
  // its body is empty.
  EXPECT_EQ(got.error().message(), "server returned 307: ");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The connection is reset in place of a reply, so there is no status to report, and the error is
// of kind Http and not an unexpected status.
TEST_F(AuthCallTest, TransportFailuresAreNetworkErrors) {
  Reply reset;
  reset.fault = Reply::Fault::reset;
  server.route("GET", "/api/v1/session/methods", [reset](const RecordedRequest&) { return reset; });
  auto got = run_coro(io, auth_get_json(server.base_url(), "/api/v1/session/methods", nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), AuthError::Kind::Http);
  // Only the prefix is compared, since what follows is the transport's own description of the
  // failure.
  EXPECT_TRUE(got.error().message().starts_with("network error: ")) << got.error().message();
}

}  // namespace
}  // namespace vantle::core
