// The fake mail service over real loopback HTTP: sign-in paths, keys, the
// REST send with its refusals, idempotent replays and scripted faults.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include <vantle/http/client.hpp>
#include <vantle/json/text.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::testing {
namespace {

using Route = FakeMailService::Route;

// One exchange flattened for the tests. A reply fills status, body and headers and leaves error
// empty; a failed exchange fills only error, so a status of 0 can't be mistaken for an HTTP
// answer.
struct Answer {
  unsigned status = 0;  // 0: the exchange failed
  std::string body;
  std::vector<http::Header> headers;
  std::string error;
  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
};

class FakeMailServiceTest : public ::testing::Test {
 protected:
  // Declared before the client, which is built from its executor: members are initialised in this
  // order and destroyed in reverse, so io also outlives the fixture's hold on the client.
  boost::asio::io_context io;
  std::shared_ptr<http::HttpClient> client = *http::HttpClient::create(io.get_executor());

  // Sends one request and waits for the outcome by running the client's coroutine on io. No bearer
  // means no authorization at all, which differs from passing a wrong key.
  Answer call(FakeMailService& svc, std::string method, std::string path, std::string body = {},
              std::optional<std::string> bearer = std::nullopt, std::vector<http::Header> headers = {}) {
    http::Request req;
    req.method = std::move(method);
    // The path is joined to the base address as it stands, so a query string must already be
    // percent-encoded by the caller.
    req.url = *http::Url::parse(svc.base_url() + path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (bearer) req.authorization = base::Secret("Bearer " + *bearer);
    // The single sign-on test reads the 302 and its Location itself; following it would lead to a
    // callback port where the test runs no listener.
    req.follow_redirects = false;
    req.timeout = std::chrono::milliseconds(20'000);
    auto r = test::run_coro(io, client->send(std::move(req)));
    Answer a;
    if (!r) {
      a.error = r.error().message();
      return a;
    }
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    return a;
  }

  // A member text of a JSON reply.
  static std::string member(const std::string& body, std::string_view a, std::string_view b = {}) {
    // Unreadable JSON and absent members come back as marker texts instead of stopping the test,
    // so a failed comparison prints what was wrong with the reply.
    auto v = json::parse(body);
    if (!v) return "<not json>";
    const json::Value* m = v->find(a);
    // The second name is looked up only inside a first member that was found; left empty, the
    // first member itself is the result.
    if (m && !b.empty()) m = m->find(b);
    if (!m) return "<absent>";
    if (auto* s = m->if_string()) return *s;
    // Values other than strings are returned as their JSON text, so tests compare with "true" or
    // "[]".
    return *json::write(*m);
  }

  std::string sign_in(FakeMailService& svc) {
    auto login = call(svc, "POST", "/api/v1/session/login",
                      R"({"email":"Alice@Example.test","password":"correct horse battery staple"})");
    EXPECT_EQ(login.status, 200u) << login.body << login.error;
    return member(login.body, "token");
  }

  // The recipients are pasted in as raw JSON, so the caller supplies the brackets or quotes; this
  // is how a test can send an empty list or a bare string. The doubled braces are fmt's escape for
  // literal ones.
  static std::string send_body(std::string_view to = R"(["bob@example.test"])") {
    return fmt::format(R"({{"from":"alice@example.test","to":{},"subject":"Hi","body_text":"Hello"}})", to);
  }
};

TEST_F(FakeMailServiceTest, PasswordSignInMintsKeysThatSend) {
  FakeMailService svc;
  const std::string token = sign_in(svc);
  ASSERT_FALSE(token.empty());

  auto me = call(svc, "GET", "/api/v1/session/me", {}, token);
  EXPECT_EQ(me.status, 200u);
  EXPECT_EQ(member(me.body, "user", "email"), "alice@example.test");
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/me", {}, "forged").status, 401u);
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/me").status, 401u);

  // The order of these two requests matters: key numbers run on across scopes, so the receive key
  // gets 1 and the send key gets 2.
  auto receive = call(svc, "POST", "/api/v1/api-keys", R"({"name":"vantle-desktop","scope":"receive"})", token);
  auto send = call(svc, "POST", "/api/v1/api-keys", R"({"name":"vantle-desktop","scope":"send"})", token);
  ASSERT_EQ(send.status, 200u) << send.body;
  const std::string send_key = member(send.body, "apiKey", "key");
  EXPECT_EQ(member(receive.body, "apiKey", "key"), "receive-key-1");
  EXPECT_EQ(send_key, "send-key-2");
  EXPECT_EQ(svc.minted_keys().size(), 2u);
  EXPECT_EQ(call(svc, "POST", "/api/v1/api-keys", R"({"name":"x","scope":"send"})").status, 401u);
  // A valid session does not help with an unknown scope: that is a bad request (400), while a
  // missing session is 401.
  EXPECT_EQ(call(svc, "POST", "/api/v1/api-keys", R"({"name":"x","scope":"admin"})", token).status, 400u);

  const std::string body =
      R"({"from":"alice@example.test","to":["bob@example.test"],"cc":["carol@example.test"],"subject":"Hi","body_text":"Hello","body_html":"<p>Hello</p>"})";
  auto sent = call(svc, "POST", "/api/v1/rest/send", body, send_key);
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(member(sent.body, "queueItem", "id"), "1");
  auto d = svc.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(d[0].cc, std::vector<std::string>{"carol@example.test"});
  EXPECT_EQ(d[0].body_html, "<p>Hello</p>");
  // Compared as a whole string, so the delivery must keep the request text itself and not a
  // version written again from parsed JSON.
  EXPECT_EQ(d[0].raw_body, body);
  EXPECT_FALSE(d[0].idempotency_key);

  // The recorder keeps what went over the wire.
  auto recorded = svc.requests(Route::send);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, body);
  // An assertion, not an expectation, because the next line dereferences the pointer.
  ASSERT_TRUE(recorded[0].header("authorization"));
  EXPECT_EQ(*recorded[0].header("authorization"), "Bearer " + send_key);
}

TEST_F(FakeMailServiceTest, WrongPasswordAndOneTimeCode) {
  FakeMailService svc({.mfa_code = "123456", .webauthn_available = true, .factors = {}});
  auto wrong = call(svc, "POST", "/api/v1/session/login", R"({"email":"alice@example.test","password":"nope"})");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(member(wrong.body, "error"), "invalid_credentials");

  // With a one-time code configured, the right password still answers 200, but with a challenge.
  // Its mfa_token stands for the half-finished sign-in and must accompany the requests that
  // follow.
  auto challenge = call(svc, "POST", "/api/v1/session/login",
                        R"({"email":"alice@example.test","password":"correct horse battery staple"})");
  ASSERT_EQ(challenge.status, 200u);
  EXPECT_EQ(member(challenge.body, "mfa_required"), "true");
  EXPECT_EQ(member(challenge.body, "webauthn_available"), "true");
  EXPECT_EQ(member(challenge.body, "factors"), "[]");
  const std::string mfa = member(challenge.body, "mfa_token");

  EXPECT_EQ(call(svc, "POST", "/api/v1/session/mfa/send", R"({"mfa_token":")" + mfa + R"("})").status, 200u);
  EXPECT_EQ(call(svc, "POST", "/api/v1/session/mfa/send", R"({"mfa_token":"other"})").status, 401u);
  // Two requests were made, but the one with an unknown token was refused and does not count as a
  // code sent.
  EXPECT_EQ(svc.codes_sent(), 1u);

  // The wrong code goes first on purpose: the same mfa_token must still work in the next call, so
  // a failed guess does not use up the challenge.
  auto bad = call(svc, "POST", "/api/v1/session/mfa/verify", R"({"code":"000000","mfa_token":")" + mfa + R"("})");
  EXPECT_EQ(bad.status, 401u);
  auto good = call(svc, "POST", "/api/v1/session/mfa/verify", R"({"code":"123456","mfa_token":")" + mfa + R"("})");
  ASSERT_EQ(good.status, 200u);
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/me", {}, member(good.body, "token")).status, 200u);
  // A challenge completes once.
  EXPECT_EQ(call(svc, "POST", "/api/v1/session/mfa/verify", R"({"code":"123456","mfa_token":")" + mfa + R"("})").status,
            401u);
}

TEST_F(FakeMailServiceTest, SingleSignOnRedirectsToTheLoopbackListener) {
  FakeMailService svc({.password_login = false,
                       .providers = {{.provider = "acme", .display_name = "Acme", .icon_url = "https://acme/i.png"},
                                     {.provider = "nope", .display_name = "Nope", .error_code = "access_denied"}}});
  auto methods = call(svc, "GET", "/api/v1/session/methods");
  // The whole text is compared, so member order counts, and iconUrl must be left out, not sent
  // empty, for the provider that has none.
  EXPECT_EQ(methods.body,
            R"({"methods":[{"displayName":"Acme","iconUrl":"https://acme/i.png","provider":"acme","type":"oidc"},)"
            R"({"displayName":"Nope","provider":"nope","type":"oidc"}]})");

  const std::string query = "?redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&state=s-1";
  auto ok = call(svc, "GET", "/api/v1/session/oidc/acme/login" + query);
  ASSERT_EQ(ok.status, 302u);
  ASSERT_TRUE(ok.header("Location"));
  const std::string& location = *ok.header("Location");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the token is not fixed.
  EXPECT_EQ(location.rfind("http://127.0.0.1:5555/callback?token=session-", 0), 0u) << location;
  EXPECT_NE(location.find("&state=s-1"), std::string::npos);
  // Cuts out the text between "token=" and the first ampersand. Here "token=" starts at index 31,
  // so the value starts at 37; with the ampersand at 50 the length would be 50 - 31 - 6 = 13. It
  // relies on token being the first parameter.
  const std::string token = location.substr(location.find("token=") + 6,
                                            location.find('&') - location.find("token=") - 6);
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/me", {}, token).status, 200u);

  // A provider with an error code also answers through the redirect, and state is still passed
  // back so that the client can match the refusal to its request.
  auto refused = call(svc, "GET", "/api/v1/session/oidc/nope/login" + query);
  ASSERT_TRUE(refused.header("Location"));
  EXPECT_EQ(*refused.header("Location"),
            "http://127.0.0.1:5555/callback?error=access_denied&error_description=the+user+declined&state=s-1");

  // The redirect carries a session token, so a target outside loopback is refused outright with
  // 400 and not redirected to.
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/oidc/acme/login?redirect_uri=https%3A%2F%2Fevil.test%2F&state=s").status,
            400u);
  EXPECT_EQ(call(svc, "GET", "/api/v1/session/oidc/other/login" + query).status, 404u);
  // The password is wrong as well, yet the answer is 403 and not 401: switched-off password
  // sign-in takes precedence over the credentials.
  EXPECT_EQ(call(svc, "POST", "/api/v1/session/login", R"({"email":"alice@example.test","password":"x"})").status,
            403u);
}

TEST_F(FakeMailServiceTest, SendRefusals) {
  FakeMailService svc({.extra_senders = {"alias@example.test"}});
  svc.add_api_key("sk", "send");
  svc.add_api_key("rk", "receive");
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string body;
    unsigned status;
    const char* error;
  };
  // Each row spoils one thing in a request that would otherwise be accepted, so the status and
  // error can be put down to that one thing.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, send_body(), 401, "unauthorized"},
      {"unknown key", "zz", send_body(), 401, "unauthorized"},
      {"receive key", "rk", send_body(), 403, "insufficient_scope"},
      {"foreign sender", "sk", R"({"from":"eve@example.test","to":["b@x"],"subject":"","body_text":""})", 403,
       "sender_not_permitted"},
      {"no recipients", "sk", send_body("[]"), 400, "no_recipients"},
      {"not json", "sk", "hello", 400, "invalid_request"},
      {"to not a list", "sk", send_body(R"("bob@example.test")"), 400, "invalid_request"},
      {"no subject", "sk", R"({"from":"alice@example.test","to":["b@x"],"body_text":""})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(svc, "POST", "/api/v1/rest/send", c.body, c.key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(member(a.body, "error"), c.error);
  }
  // The rows share one service, so a single zero here covers all eight refusals.
  EXPECT_EQ(svc.delivery_count(), 0u);

  // The accepted counterpart: a bcc alone is enough of a recipient, the extra sender matches in
  // another case, and subject and text may be empty although a missing subject was refused above.
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send",
                 R"({"from":"ALIAS@example.test","to":[],"bcc":["b@x"],"subject":"","body_text":""})", "sk")
                .status,
            200u);
  svc.revoke_api_key("sk");
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk").status, 401u);
  EXPECT_EQ(svc.delivery_count(), 1u);
}

TEST_F(FakeMailServiceTest, RepeatedIdempotencyKeyReturnsTheFirstReplyAndDeliversOnce) {
  FakeMailService svc;
  svc.add_api_key("sk", "send");
  const std::vector<http::Header> key = {{"Idempotency-Key", "5f0c6a6e-2b1d-4c8e-9a3f-0d1e2f3a4b5c"}};

  // The service accepts the first attempt but the reply is lost on the way.
  svc.script(Route::send, FakeMailService::Scripted{.handle = true, .fault = Reply::Fault::close});
  // With handle set, the service does its work before the connection is closed. The client
  // therefore sees a failed exchange (status 0) while the delivery count is already 1.
  auto lost = call(svc, "POST", "/api/v1/rest/send", send_body(), "sk", key);
  EXPECT_EQ(lost.status, 0u);
  EXPECT_EQ(svc.delivery_count(), 1u);

  auto again = call(svc, "POST", "/api/v1/rest/send", send_body(), "sk", key);
  auto third = call(svc, "POST", "/api/v1/rest/send", send_body(), "sk", key);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(member(again.body, "queueItem", "id"), "1");
  EXPECT_EQ(third.body, again.body);
  ASSERT_EQ(svc.delivery_count(), 1u);
  EXPECT_EQ(svc.deliveries()[0].idempotency_key, "5f0c6a6e-2b1d-4c8e-9a3f-0d1e2f3a4b5c");

  // Another key is another message; a refused attempt remembers nothing.
  svc.script(Route::send, Reply::json(R"({"error":"busy"})", 503));
  // The scripted 503 answers in place of the service, so nothing is stored under this key. The
  // retry with the same key is then a first attempt and gets id 2, not a replay of the 503.
  const std::vector<http::Header> other = {{"Idempotency-Key", "other"}};
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk", other).status, 503u);
  EXPECT_EQ(svc.delivery_count(), 1u);
  EXPECT_EQ(member(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk", other).body, "queueItem", "id"), "2");
  EXPECT_EQ(svc.delivery_count(), 2u);
}

TEST_F(FakeMailServiceTest, ScriptsAreTakenInOrderThenTheResponderThenTheService) {
  FakeMailService svc;
  svc.add_api_key("sk", "send");
  Reply limited = Reply::json(R"({"error":"slow down"})", 429);
  limited.headers.push_back({"Retry-After", "120"});
  svc.script(Route::send, limited);
  svc.script(Route::send, Reply::text(502, "bad gateway"));
  // Counts only the requests that get as far as the responder. The lambda holds it by reference,
  // so it has to outlive the responder's use.
  int asked = 0;
  svc.set_responder(Route::send, [&](const RecordedRequest& r) -> std::optional<FakeMailService::Scripted> {
    ++asked;
    // Returning nullopt passes the request on to the service. The search is on the raw text
    // without a space after the colon, just as send_body writes it.
    if (r.body.find("\"subject\":\"Hi\"") == std::string::npos) return std::nullopt;
    return FakeMailService::Scripted{.reply = Reply::text(500, "responder")};
  });

  auto first = call(svc, "POST", "/api/v1/rest/send", send_body(), "sk");
  EXPECT_EQ(first.status, 429u);
  ASSERT_TRUE(first.header("Retry-After"));
  EXPECT_EQ(*first.header("Retry-After"), "120");
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk").body, "bad gateway");
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk").body, "responder");
  // Three sends so far, but the two scripts used up the first two, so the responder was asked
  // once.
  EXPECT_EQ(asked, 1);
  const std::string other = R"({"from":"alice@example.test","to":["b@x"],"subject":"Other","body_text":""})";
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", other, "sk").status, 200u);
  svc.set_responder(Route::send, nullptr);
  EXPECT_EQ(call(svc, "POST", "/api/v1/rest/send", send_body(), "sk").status, 200u);
  // Only the last two sends reached the service itself; the recorder below counts all five,
  // including those answered by a script or the responder.
  EXPECT_EQ(svc.delivery_count(), 2u);
  EXPECT_EQ(svc.requests(Route::send).size(), 5u);
  EXPECT_TRUE(svc.requests(Route::login).empty());
}

TEST_F(FakeMailServiceTest, SharesAnotherServersAddress) {
  HttpServer http;
  http.route("GET", "/.well-known/jmap", [](const RecordedRequest&) { return Reply::json("{}"); });
  FakeMailService svc(http, {});
  EXPECT_EQ(svc.base_url(), http.base_url());
  EXPECT_FALSE(sign_in(svc).empty());
  EXPECT_EQ(call(svc, "GET", "/.well-known/jmap").status, 200u);
  // Stopped by hand because svc, declared later, is destroyed before http; the server should not
  // still be running when the service goes away.
  http.stop();
}

}  // namespace
}  // namespace vantle::testing
