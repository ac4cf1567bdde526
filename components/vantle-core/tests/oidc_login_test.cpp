// Single sign-on: the sign-on address, the listener's decisions, and whole
// attempts over real loopback HTTP with a browser stand-in that follows the
// service's redirect to the listener.
#include <vantle/core/oidc_login.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <vantle/base/clock.hpp>
#include <vantle/base/task.hpp>

#include <vantle/testing/following_browser.hpp>
#include <vantle/testing/http_server.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::core {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace std::chrono_literals;
using testing::FollowingBrowser;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;
using vantle::test::run_coro;

// The state for the two table tests below. Its letters are lowercase hex on purpose: one refused
// row sends the same characters in uppercase and must not match. The flow tests do not use it;
// they read the state of a running attempt out of the address opened.
constexpr std::string_view kState = "0b7c3c4e-2d7a-4d2e-9a51-7f3f6d1c2b9a";

// The server address is normalized before the path is added: a trailing slash is not doubled, a
// base path such as /base stays in front of /api, the host becomes lowercase and the port is kept.
// The provider ".." has to come out as %2E%2E, because a bare dot segment would step up out of
// /oidc/.
TEST(OidcLoginUrl, Table) {
  struct Case {
    std::string_view server, provider, expected;
  } cases[] = {
      {"https://mail.example.test/", "acme",
       "https://mail.example.test/api/v1/session/oidc/acme/"
       "login?redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"},
      {"https://Mail.Example.Test:8443/base", "acme",
       "https://mail.example.test:8443/base/api/v1/session/oidc/acme/"
       "login?redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"},
      // The provider is one path segment, whatever it holds.
      {"https://mail.example.test", "my provider",
       "https://mail.example.test/api/v1/session/oidc/my%20provider/"
       "login?redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"},
      {"https://mail.example.test", "a/b?c#d",
       "https://mail.example.test/api/v1/session/oidc/a%2Fb%3Fc%23d/"
       "login?redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"},
      {"https://mail.example.test", "..",
       "https://mail.example.test/api/v1/session/oidc/%2E%2E/"
       "login?redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback"},
  };
  for (const auto& c : cases) {
    auto got = oidc_login_url(c.server, c.provider, "http://127.0.0.1:4567/callback", kState);
    // An assertion, since the next line dereferences the result, which is undefined for an
    // expected that holds an error.
    ASSERT_TRUE(got) << c.provider;
    // The expected texts stop before the state, which is added here, so the test also fixes the
    // order: redirect_uri first, state last. The callback's own colons and slashes must stay
    // escaped to remain inside one query value.
    EXPECT_EQ(*got, std::string(c.expected) + "&state=" + std::string(kState)) << c.provider;
  }
}

// In this table an outcome comes with 200 and no outcome with 400 or 404. The path is judged
// before the query: /callback/ with the right state is still 404. An error wins over a token in
// the same request, and an error without a description uses its code as the description.
TEST(OidcCallback, OnlyAGetOfTheCallbackWithTheStateDecides) {
  const std::string s(kState);
  struct Case {
    // The rows own their strings because many targets are put together from s at run time; views
    // of those temporaries would dangle.
    std::string method, target;
    unsigned status;
    std::string outcome;  // "token:<t>", "provider:<code>|<description>", or "" for none
  } cases[] = {
      {"GET", "/callback?token=tok&state=" + s, 200, "token:tok"},
      {"GET", "/callback?state=" + s + "&token=a%2Bb+c", 200, "token:a+b c"},
      {"GET", "/callback?error=access_denied&error_description=User+cancelled&state=" + s, 200,
       "provider:access_denied|User cancelled"},
      {"GET", "/callback?error=access_denied&state=" + s, 200, "provider:access_denied|access_denied"},
      {"GET", "/callback?error=e&token=tok&state=" + s, 200, "provider:e|e"},
      {"GET", "/callback?token=&state=" + s, 200, "provider:invalid_response|callback did not include a token"},
      {"GET", "/callback?state=" + s, 200, "provider:invalid_response|callback did not include a token"},
      {"GET", "/callback?state=" + s + "&other=1&token=t", 200, "token:t"},
      // Neither ends the attempt: no state, a wrong one, the right one in
      // other letters, an error without the state.
      {"GET", "/callback", 400, ""},
      {"GET", "/callback?token=tok", 400, ""},
      {"GET", "/callback?token=tok&state=wrong", 400, ""},
      {"GET", "/callback?token=tok&state=0B7C3C4E-2D7A-4D2E-9A51-7F3F6D1C2B9A", 400, ""},
      {"GET", "/callback?error=access_denied", 400, ""},
      {"GET", "/callback?error=access_denied&state=nope", 400, ""},
      {"GET", "/callback?token=a&token=b&state=" + s, 400, ""},
      {"GET", "/callback?state=" + s + "&state=" + s + "&token=t", 400, ""},
      {"GET", "/callback?token=%zz&state=" + s, 400, ""},
      {"POST", "/callback?token=tok&state=" + s, 400, ""},
      {"HEAD", "/callback?token=tok&state=" + s, 400, ""},
      {"GET", "/callback/?token=tok&state=" + s, 404, ""},
      {"GET", "/favicon.ico", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    CallbackAnswer a = oidc_callback(c.method, c.target, kState);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    std::string outcome;
    // The outcome is flattened to one string, so a single comparison checks which alternative was
    // chosen and what it holds. For "a%2Bb+c" the result is "token:a+b c": %2B decodes to a plus
    // sign, the bare plus to a space. No outcome leaves the string empty.
    if (a.outcome) {
      if (auto* t = std::get_if<CallbackToken>(&*a.outcome)) outcome = "token:" + std::string(t->token.expose());
      if (auto* p = std::get_if<CallbackProviderError>(&*a.outcome))
        outcome = "provider:" + p->code + "|" + p->description;
    }
    EXPECT_EQ(outcome, c.outcome) << c.method << " " << c.target;
    // The page never repeats what the request carried.
    for (std::string_view echo : {"tok", "access_denied", "User", "wrong"}) {
      // "tok" is also the start of "token", so the page for a callback without a token cannot show
      // that error's description either.
      EXPECT_EQ(a.body.find(echo), std::string::npos) << c.target;
    }
    // A failed sign-on is answered with 200 as well, so the wording of the page is all that tells
    // the user it failed.
    if (c.outcome.starts_with("provider")) {
      EXPECT_EQ(a.body.find("Signed in"), std::string::npos);
      EXPECT_NE(a.body.find("Sign-in failed"), std::string::npos);
    }
  }
}

// The service's sign-on page as the fake answers it: a redirect to the
// client's listener with the query this test wants.
class OidcFlowTest : public ::testing::Test {
 protected:
  asio::io_context io;
  HttpServer service;
  FollowingBrowser browser;

  // `answer` builds the callback's query from the state sent.
  void serve_login(std::function<std::string(const std::string& state)> answer) {
    // The handler copies answer: it runs when a request comes in, after serve_login has returned
    // and its parameter is gone.
    service.route("GET", "/api/v1/session/oidc/acme/login", [answer](const RecordedRequest& r) {
      // A request's target has a path and a query but no scheme or host, hence parse_origin_form;
      // the full addresses that the browser is given go through parse_uri instead.
      auto u = urls::parse_origin_form(r.target);
      std::string redirect, state;
      for (auto p : u->params()) {
        // The values read through params() are already decoded, so redirect is a plain http
        // address that can go into the Location header.
        if (p.key == "redirect_uri") redirect = p.value;
        if (p.key == "state") state = p.value;
      }
      Reply reply = Reply::text(302);
      // The text from answer is appended as it stands, so it must already be encoded for a query:
      // "User+cancelled" reaches the listener with its plus sign.
      reply.headers.push_back({"Location", redirect + "?" + answer(state)});
      return reply;
    });
  }

  std::expected<base::Secret, AuthError> sign_in(OidcLoginOptions options = {}) {
    // The attempt keeps a view of the server address. Here that is sound because run_coro finishes
    // the attempt within this one expression, before a temporary from base_url would be destroyed.
    // A test that spawns the attempt has to keep the string itself.
    return run_coro(io, run_oidc_login(service.base_url(), "acme", browser, options));
  }

  // The listener's address, from the redirect_uri of the address opened.
  std::string listener() {
    auto opened = browser.opened();
    // EXPECT, because ASSERT cannot return from a function that yields a string. With no address
    // opened, at(0) below throws instead of reading past the end.
    EXPECT_EQ(opened.size(), 1u);
    auto u = urls::parse_uri(opened.at(0));
    for (auto p : u->params()) {
      if (p.key == "redirect_uri") return std::string(p.value);
    }
    return {};
  }

  // Tries a real connection to the callback's port on the loopback address. Only a refused
  // connection counts as closed; success or another error gives false. The connect is synchronous,
  // so it uses a context of its own that never has to run, and the fixture's loop is left alone.
  static bool port_closed(const std::string& callback) {
    auto u = urls::parse_uri(callback);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(u->port_number())}, ec);
    return ec == asio::error::connection_refused;
  }
};

TEST_F(OidcFlowTest, TheTokenOfTheRedirectEndsTheAttempt) {
  serve_login([](const std::string& state) { return "token=session-123&state=" + state; });
  auto got = sign_in();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->expose(), "session-123");
  // The attempt can end before the browser has read its page, so the pages are waited for before
  // they are checked.
  auto pages = browser.wait_for_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200u) << pages[0].error;
  EXPECT_NE(pages[0].body.find("Sign-in received"), std::string::npos);
  EXPECT_EQ(pages[0].headers["cache-control"], "no-store");
  EXPECT_EQ(pages[0].headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(pages[0].headers["content-type"], "text/html; charset=utf-8");
  // Checked after sign_in has returned: the listener must not outlive its attempt.
  EXPECT_TRUE(port_closed(listener()));
}

TEST_F(OidcFlowTest, AProviderErrorEndsTheAttemptWithItsDescription) {
  serve_login(
      [](const std::string& state) { return "error=access_denied&error_description=User+cancelled&state=" + state; });
  auto got = sign_in();
  ASSERT_FALSE(got);
  // The message carries the decoded description, while the provider's code stays available
  // separately through provider_code.
  EXPECT_EQ(got.error().message(), "sign-in failed: User cancelled");
  EXPECT_EQ(got.error().provider_code(), "access_denied");
  auto pages = browser.wait_for_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].body.find("Sign-in failed"), std::string::npos);
  EXPECT_EQ(pages[0].body.find("Signed in"), std::string::npos);
}

TEST_F(OidcFlowTest, StrayAndForgedRequestsAreRefusedAndTheAttemptWaitsOn) {
  serve_login([](const std::string& state) { return "token=the-real-one&state=" + state; });
  std::vector<testing::VisitedPage> strays;
  // The hook sends six requests to the listener of the running attempt. If one of them ended it,
  // sign_in would return "forged" or an error instead of the token of the service's redirect.
  browser.set_before_visit([&](const std::string& url) {
    auto u = urls::parse_uri(url);
    std::string callback, state;
    for (auto p : u->params()) {
      if (p.key == "redirect_uri") callback = p.value;
      if (p.key == "state") state = p.value;
    }
    std::string base = callback.substr(0, callback.size() - std::string_view("/callback").size());
    strays.push_back(testing::fetch_page(callback));
    strays.push_back(testing::fetch_page(callback + "?token=forged&state=wrong"));
    strays.push_back(testing::fetch_page(callback + "?error=access_denied"));
    // This request and the next carry the right state, so they show that the state alone is not
    // enough: a doubled token and a POST are refused all the same.
    strays.push_back(testing::fetch_page(callback + "?token=forged&token=x&state=" + state));
    strays.push_back(testing::fetch_page(callback + "?token=forged&state=" + state, "POST"));
    strays.push_back(testing::fetch_page(base + "/favicon.ico"));
  });
  auto got = sign_in();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->expose(), "the-real-one");
  std::vector<unsigned> statuses;
  for (const auto& p : strays) {
    statuses.push_back(p.status);
    EXPECT_EQ(p.headers.at("cache-control"), "no-store");
    EXPECT_EQ(p.body.find("forged"), std::string::npos);
  }
  // The statuses stand in the order of the requests above; the last is 404 because its path is not
  // the callback.
  EXPECT_EQ(statuses, (std::vector<unsigned>{400, 400, 400, 400, 400, 404}));
}

TEST_F(OidcFlowTest, AnEmptyTokenIsAProviderError) {
  serve_login([](const std::string& state) { return "token=&state=" + state; });
  auto got = sign_in();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sign-in failed: callback did not include a token");
}

TEST_F(OidcFlowTest, NoCallbackTimesOutOnTheClockAndClosesThePort) {
  browser.set_mode(FollowingBrowser::Mode::record_only);
  auto clock = std::make_shared<base::ManualClock>();
  // Two layers: the optional is empty while the attempt runs, and the expected inside it is the
  // attempt's result.
  std::optional<std::expected<base::Secret, AuthError>> got;
  const std::string server = service.base_url();  // outlives the attempt, which keeps a view of it
  // co_spawn only starts the attempt's work on io; it makes progress while the loops below run io.
  // An exception leaves got empty, so the has_value check further down fails.
  asio::co_spawn(io, run_oidc_login(server, "acme", browser, {.timeout = 5min, .clock = clock}),
                 [&](std::exception_ptr e, std::expected<base::Secret, AuthError> r) {
                   if (!e) got = std::move(r);
                 });
  // Until the attempt waits for its callback (the bound only catches a hang).
  for (int i = 0; i < 2000 && clock->sleeps_ahead() == 0; ++i) io.run_one_for(5ms);
  // The one sleeper on the manual clock is the attempt's timeout. Advancing the clock before it is
  // registered would not count towards the five minutes.
  ASSERT_EQ(clock->sleeps_ahead(), 1u);
  // One millisecond short of the limit. poll runs what is ready without blocking, so a timeout
  // that fired early would show up in got.
  clock->advance(5min - 1ms);
  io.poll();
  EXPECT_FALSE(got.has_value()) << "the attempt still waits before its time is up";
  EXPECT_FALSE(port_closed(listener()));
  // Now exactly five minutes have passed on the clock, and that already counts as out of time.
  clock->advance(1ms);
  for (int i = 0; i < 2000 && !got; ++i) io.run_one_for(5ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "sign-in was not completed in time");
  EXPECT_TRUE(port_closed(listener()));
}

TEST_F(OidcFlowTest, ABrowserThatCannotStartFailsAtOnceAndClosesThePort) {
  browser.set_mode(FollowingBrowser::Mode::fail, "no application handles https links");
  auto got = sign_in();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not open the system browser: no application handles https links");
  // The address is recorded even when opening it fails, which is why listener() can still find the
  // port.
  EXPECT_TRUE(port_closed(listener()));
}

TEST_F(OidcFlowTest, TwoAttemptsAtOnceKeepApart) {
  // Once both listeners are up, the second one is sent the first attempt's
  // state (refused, it waits on), then each gets its own.
  browser.set_mode(FollowingBrowser::Mode::record_only);
  // The visits block until a listener answers, and the listeners need io to run, so they get a
  // thread of their own. It is declared out here because it outlives the hook's call.
  std::thread visits;
  std::vector<unsigned> statuses;
  browser.set_on_open([&](const std::string&) {
    auto opened = browser.opened();
    // The hook runs for both attempts. The first call sees one address and returns; the second
    // sees two and starts the visits.
    if (opened.size() != 2) return;
    std::vector<std::pair<std::string, std::string>> ends;  // callback, state
    for (const auto& o : opened) {
      auto u = urls::parse_uri(o);
      std::string cb, st;
      for (auto p : u->params()) {
        if (p.key == "redirect_uri") cb = p.value;
        if (p.key == "state") st = p.value;
      }
      ends.emplace_back(cb, st);
    }
    EXPECT_NE(ends[0].first, ends[1].first);
    EXPECT_NE(ends[0].second, ends[1].second);
    // ends is copied because it is local to the hook. statuses is shared by reference without a
    // lock: the thread alone writes it, and the test reads it after the join.
    visits = std::thread([&statuses, ends] {
      // The mismatched state has to go first, while the second attempt is still waiting; after its
      // own token its listener would be gone.
      statuses.push_back(testing::fetch_page(ends[1].first + "?token=x&state=" + ends[0].second).status);
      statuses.push_back(testing::fetch_page(ends[0].first + "?token=one&state=" + ends[0].second).status);
      statuses.push_back(testing::fetch_page(ends[1].first + "?token=two&state=" + ends[1].second).status);
    });
  });
  std::optional<base::Secret> first, second;
  auto both = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Kept here: each attempt holds a view of it while it runs.
    const std::string server = service.base_url();
    // Both attempts are spawned before either is joined. Awaiting them one after the other would
    // hang until the timeout, as the visits start once two addresses are open.
    auto a = base::spawn(ex, run_oidc_login(server, "acme", browser, {.timeout = 60s, .clock = nullptr}));
    auto b = base::spawn(ex, run_oidc_login(server, "acme", browser, {.timeout = 60s, .clock = nullptr}));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // The outer layer is the result of the spawned task, the inner one that of the attempt; both
    // must hold a value before the secret is moved out.
    if (ra && *ra) first = std::move(**ra);
    if (rb && *rb) second = std::move(**rb);
  };
  run_coro(io, both());
  visits.join();
  EXPECT_EQ(statuses, (std::vector<unsigned>{400, 200, 200}));
  ASSERT_TRUE(first && second);
  // Compared as a set, because which attempt opens its address first is not fixed: first may hold
  // "one" or "two".
  std::set<std::string> tokens{std::string(first->expose()), std::string(second->expose())};
  EXPECT_EQ(tokens, (std::set<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace vantle::core
