// Signing in and restoring against the fake JMAP server, with the mail
// service's account routes on the same loopback server, and the in-memory
// keychain.
#include <gtest/gtest.h>

#include <atomic>

#include <vantle/json/record.hpp>
#include <vantle/testing/following_browser.hpp>

#include <vantle/test/core_fixture.hpp>
#include "held_pass.hpp"

namespace vantle::core::test {
namespace {

using testing::RecordedRequest;
using testing::Reply;

// Runs real sign-ins of the core against scripted account routes and then reads back what they
// left behind. The password or code a test sends picks the server's answer: a session token, a
// one-time-code challenge or an error. The token then opens the routes that name the user and hand
// out a receive and a send key. Tests judge the outcome by the account metadata in the store, the
// keychain entry and whether the core is online. The handlers capture the fixture, so changing its
// fields changes what the server says next.
class SignInTest : public CoreFixture {
 protected:
  // The session/me handler reads this at request time, so assigning it makes the server report
  // another user from the next sign-in on. It is a plain string, so change it only while no
  // request is running.
  std::string email = "alice@example.test";
  // Counts granted keys of both scopes, so one complete sign-in adds two. A refused send key is
  // not counted.
  std::atomic<int> keys_minted{0};
  std::atomic<bool> send_key_fails{false};

  // The account routes of the service beside the JMAP server.
  void serve_account_routes() {
    // A test that has already started the server, for instance to have a running session, keeps
    // it; the account routes are added to that same address.
    if (!server) start_server();
    auto& http = server->http();
    http.route("POST", "/api/v1/session/login", [](const RecordedRequest& r) {
      // This check has to come before the next one, which answers 401 to every body without the
      // password "right" and would swallow the challenge.
      if (r.body.find("\"password\":\"mfa\"") != std::string::npos)
        return Reply::json(R"({"mfa_required":true,"mfa_token":"challenge-1"})");
      if (r.body.find("\"password\":\"right\"") == std::string::npos)
        return Reply::json(R"({"error":"invalid credentials"})", 401);
      return Reply::json(R"({"token":"session-token"})");
    });
    http.route("POST", "/api/v1/session/mfa/verify", [](const RecordedRequest& r) {
      // The whole body is compared, here and below, so the order of the JSON fields is part of
      // what the test fixes: the code first, then the token. An extra field would end in the 400.
      if (r.body == R"({"code":"again","mfa_token":"challenge-1"})")
        return Reply::json(R"({"mfa_required":true,"mfa_token":"challenge-2"})");
      if (r.body != R"({"code":"123456","mfa_token":"challenge-1"})")
        return Reply::json(R"({"error":"bad code"})", 400);
      return Reply::json(R"({"token":"session-token"})");
    });
    http.route("GET", "/api/v1/session/me", [this](const RecordedRequest& r) {
      if (!r.header("Authorization") || *r.header("Authorization") != "Bearer session-token") return Reply::text(401);
      return Reply::json(R"({"user":{"email":")" + email + R"("}})");
    });
    http.route("POST", "/api/v1/api-keys", [this](const RecordedRequest& r) {
      // Any body that does not name the send scope is answered as a request for the receive key.
      const bool send = r.body.find("\"scope\":\"send\"") != std::string::npos;
      // Returns before the counter, and only for the send scope, so a sign-in can fail here with
      // its receive key already granted.
      if (send && send_key_fails) return Reply::json(R"({"error":"quota"})", 500);
      ++keys_minted;
      return Reply::json(send ? R"({"apiKey":{"key":"send-key"}})" : R"({"apiKey":{"key":"receive-key"}})");
    });
    http.route("GET", "/api/v1/session/methods", [](const RecordedRequest&) {
      return Reply::json(R"({"methods":[{"type":"password"},{"type":"oidc","provider":"acme","displayName":"Acme"}]})");
    });
    http.route("GET", "/api/v1/session/oidc/acme/login", [](const RecordedRequest& r) {
      auto q = r.target.substr(r.target.find('?') + 1);
      // redirect_uri=<encoded>&state=<uuid>
      auto redirect_enc = q.substr(13, q.find('&') - 13);
      std::string redirect;
      for (std::size_t i = 0; i < redirect_enc.size(); ++i) {
        if (redirect_enc[i] == '%') {
          // Two hex digits become one byte: "%3A" gives 58, a colon. The index then skips both
          // digits, and the loop's own increment passes the percent sign.
          redirect += static_cast<char>(std::stoi(redirect_enc.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          redirect += redirect_enc[i];
        }
      }
      // Takes everything after "state=" to the end of the query, so state must be the last
      // parameter. It goes back exactly as it came, still encoded if it was encoded.
      auto state = q.substr(q.find("state=") + 6);
      Reply reply = Reply::text(302);
      reply.headers.push_back({"Location", redirect + "?token=session-token&state=" + state});
      return reply;
    });
  }

  std::string host() { return server->base_url(); }
  // Built from the current email, so after a test changes that field this names the new user's
  // entry. Save the result first if the old entry is still to be looked up.
  std::string user() { return format_host_email(host(), email); }

  // An empty optional means the key is not stored.
  std::optional<std::string> meta(const std::string& key) { return *await(store->get_meta(key)); }
  // Tells a missing entry (empty optional) from a stored one, whose secret is exposed as plain
  // text so that tests can compare the JSON.
  std::optional<std::string> entry(const std::string& u) {
    auto e = keychain->get(u);
    if (!*e) return std::nullopt;
    return std::string((*e)->expose());
  }
};

TEST_F(SignInTest, PasswordSignInKeepsTheKeysAndGoesOnline) {
  serve_account_routes();
  // The blanks around both values and the slash after the host must be gone by the time they are
  // stored: the metadata is compared below with the bare host and email, and the keychain entry is
  // looked up under them.
  auto got = await(core->login_password("  " + host() + "/ ", "  " + email + " ", base::Secret("right")));
  ASSERT_TRUE(got) << got.error();
  auto* accounts = std::get_if<std::vector<store::Account>>(&got->result);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).id, kAccount);
  EXPECT_EQ(entry(user()), R"({"receive":"receive-key","send":"send-key"})");
  EXPECT_EQ(meta("account.host"), host());
  EXPECT_EQ(meta("account.email"), email);
  EXPECT_TRUE(online());
  // The JMAP server was reached with the receive key.
  bool saw_receive_key = false;
  for (const auto& r : server->http().requests()) {
    if (r.path() == "/.well-known/jmap" && r.header("Authorization") &&
        *r.header("Authorization") == "Bearer receive-key") {
      saw_receive_key = true;
    }
  }
  EXPECT_TRUE(saw_receive_key);
  // The search is for plain substrings, so a harmless log line containing the word "right" would
  // fail this too.
  for (const auto& line : core_logs.lines()) {
    for (std::string_view secret : {"right", "session-token", "receive-key", "send-key"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(SignInTest, OneTimeCodePath) {
  serve_account_routes();
  auto challenge = await(core->login_password(host(), email, base::Secret("mfa")));
  ASSERT_TRUE(challenge) << challenge.error();
  auto* mfa = std::get_if<MfaRequired>(&challenge->result);
  ASSERT_TRUE(mfa);
  EXPECT_EQ(mfa->mfa_token.expose(), "challenge-1");
  // A challenge is only half a sign-in, so the account settings must not be written yet.
  EXPECT_FALSE(meta("account.host"));

  // The code "again" makes the server answer with a second challenge. The core has to report that
  // as an error instead of returning an empty or partial account list.
  auto again = await(core->verify_mfa_code(host(), base::Secret("challenge-1"), base::Secret("again")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "malformed response from server: server re-issued an MFA challenge instead of completing sign-in");
  auto refused = await(core->verify_mfa_code(host(), base::Secret("challenge-1"), base::Secret("000000")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(server returned 400: {"error":"bad code"})");
  EXPECT_FALSE(meta("account.host"));

  // The same challenge still works after two failed tries because the fake server keeps no record
  // of them.
  auto done = await(core->verify_mfa_code(host(), base::Secret("challenge-1"), base::Secret("123456")));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->size(), 1u);
  EXPECT_TRUE(online());
}

TEST_F(SignInTest, AFailedKeyCallWritesNothingAndTheRunningSessionStaysOnline) {
  // This session comes from the fixture's own sign-in, which leaves no keychain entry and no
  // account settings. That is why finding none after the failed login shows that the login wrote
  // nothing.
  sign_in();
  ASSERT_TRUE(online());
  serve_account_routes();
  send_key_fails = true;
  auto got = await(core->login_password(host(), email, base::Secret("right")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(server returned 500: {"error":"quota"})");
  EXPECT_FALSE(entry(user()));
  EXPECT_FALSE(meta("account.host"));
  EXPECT_FALSE(meta("account.email"));
  EXPECT_TRUE(online());
}

TEST_F(SignInTest, ARefusedPasswordChangesNothing) {
  serve_account_routes();
  auto got = await(core->login_password(host(), email, base::Secret("wrong")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(server returned 401: {"error":"invalid credentials"})");
  // The refusal comes before any key is requested, so no key is left on the server for a sign-in
  // that never happened.
  EXPECT_EQ(keys_minted, 0);
  // With both fields empty the server URL is the one reported, so it is checked before the email.
  auto empty = await(core->login_password("", "", base::Secret("x")));
  EXPECT_EQ(empty.error().message(), "server URL is required");
  // An email of blanks alone counts as empty.
  auto no_email = await(core->login_password(host(), "  ", base::Secret("x")));
  EXPECT_EQ(no_email.error().message(), "email is required");
}

TEST_F(SignInTest, SigningInAsAnotherUserRemovesThePreviousEntry) {
  serve_account_routes();
  ASSERT_TRUE(await(core->login_password(host(), email, base::Secret("right"))));
  // Must be taken before the email changes below, since user() would then name the second user's
  // entry.
  const std::string first = user();
  ASSERT_TRUE(entry(first));
  // Changes both sides at once: the address passed to the login and the one the server reports for
  // the session.
  email = "bob@example.test";
  ASSERT_TRUE(await(core->login_password(host(), email, base::Secret("right"))));
  EXPECT_FALSE(entry(first));
  EXPECT_TRUE(entry(user()));
  EXPECT_EQ(meta("account.email"), "bob@example.test");
}

// A sign-in after a sign-out that had not finished takes the accounts over:
// the next start restores it instead of finishing that sign-out.
TEST_F(SignInTest, SigningInEndsASignOutThatHadNotFinished) {
  serve_account_routes();
  // Stands in for a sign-out cut short: the marker alone is what a later start would act on.
  ASSERT_TRUE(await(store->set_meta(kSignOutPendingKey, "1")));
  ASSERT_TRUE(await(core->login_password(host(), email, base::Secret("right"))));
  EXPECT_EQ(meta(std::string(kSignOutPendingKey)), std::nullopt);
  auto restored = await(core->restore_session());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->size(), 1u);
  EXPECT_EQ(entry(user()), R"({"receive":"receive-key","send":"send-key"})");
  // Restoring one account is not enough as proof; the missing log line shows that the old sign-out
  // was not resumed on the way.
  EXPECT_EQ(core_logs.count({"finishing the sign-out that had not finished before the application closed"}), 0u);
}

// A sign-in after a sign-out whose task did not stop: the reconcile would
// purge the account the new session lacks while that task can still write
// it back. The sign-in writes nothing while the task runs, and once it has
// ended purges the account for good.
TEST_F(SignInTest, ASignInWaitsForATaskASignOutCouldNotWaitOut) {
  // The false makes the held pass ignore the abort, so its task outlasts the 100 ms grace and the
  // sign-out below ends as Busy.
  auto held = std::make_shared<HeldPass>(io, "shared-1", false);
  SyncSettings settings;
  settings.runtime.steps = held_pass_steps(held);
  settings.stop_grace = 100ms;
  core->set_sync_settings(std::move(settings));
  ASSERT_TRUE(await(store->upsert_account(store::Account{"shared-1", "Team", false, false})));
  sign_in();
  // The sign-out must find the pass already running; if it came earlier, there might be nothing to
  // wait for.
  ASSERT_TRUE(run_until([&] { return held->entered; }));
  auto out = await(core->sign_out());
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), CoreError::Kind::Busy);
  serve_account_routes();

  auto refused = await(core->login_password(host(), email, base::Secret("right")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Busy);
  EXPECT_EQ(refused.error().message(),
            "signing in is not finished: syncing of the account signed out before did not stop in time; sign in "
            "again");
  EXPECT_FALSE(meta("account.host"));
  EXPECT_FALSE(entry(user()));
  EXPECT_FALSE(online());
  // Both accounts are still there: the refused sign-in has purged nothing, not even the shared
  // account its session lacks.
  EXPECT_EQ(await(core->list_accounts())->size(), 2u);

  held->release();
  ASSERT_TRUE(run_until([&] { return held->left; }));
  // The pass did write after the sign-out had given up on it. Without this the checks below could
  // pass merely because there was nothing to purge.
  EXPECT_TRUE(held->wrote);
  auto got = await(core->login_password(host(), email, base::Secret("right")));
  ASSERT_TRUE(got) << got.error();
  auto accounts = await(core->list_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().id, kAccount);
  // The purge must also take the time the late pass stored, not just the account's row.
  EXPECT_EQ(meta(store::account_meta_key(store::AccountMeta::pass_completed_at, "shared-1")), std::nullopt);
  EXPECT_TRUE(online());
}

TEST_F(SignInTest, OverlappingSignInsLeaveTheSettingsNamingTheLiveAccount) {
  serve_account_routes();
  // The core and host are parameters taken by value, so the coroutine's frame keeps them alive
  // across its suspensions.
  auto both = [](std::shared_ptr<Core> core, std::string host) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Both logins are spawned before either is joined; joining the first at once would run them
    // one after the other and test no overlap.
    auto a = base::spawn(ex, core->login_password(host, "alice@example.test", base::Secret("right")));
    auto b = base::spawn(ex, core->login_password(host, "alice@example.test", base::Secret("right")));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // For each task, the first test asks whether it ended normally and the second whether its
    // login succeeded.
    co_return ra&&* ra&& rb&&* rb;
  };
  EXPECT_TRUE(await(both(core, host())));
  // Two sign-ins with two keys each: both ran to the end, and neither was dropped or merged with
  // the other.
  EXPECT_EQ(keys_minted, 4);
  auto send_server = await([](std::shared_ptr<Core> core) -> asio::awaitable<std::string> {
    auto live = co_await core->lock_live();
    co_return live->send_credential ? live->send_credential->server : std::string();
  }(core));
  // Whichever login finished last, the live send credential and the stored host must name the same
  // server.
  EXPECT_EQ(send_server, meta("account.host"));
  EXPECT_TRUE(online());
}

TEST_F(SignInTest, SingleSignOnWithAListedProvider) {
  serve_account_routes();
  auto browser = std::make_shared<testing::FollowingBrowser>();
  SignInOptions options;
  options.browser = browser;
  core->set_sign_in_options(options);
  auto unlisted = await(core->login_oidc(host(), "other"));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "the server offers no sign-in provider \"other\"");
  // The provider is checked against the server's list before a page is opened, so a wrong name
  // never reaches the browser.
  EXPECT_TRUE(browser->opened().empty());

  auto got = await(core->login_oidc(host(), "acme"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(entry(user()), R"({"receive":"receive-key","send":"send-key"})");
  browser->wait_for_pages();
}

// Writes the pieces of an earlier sign-in straight into the store and the keychain, without
// logging in, so each test chooses which of them are present when restore_session runs.
class RestoreTest : public SignInTest {
 protected:
  // Discoveries of the session (each restore attempt makes one).
  std::atomic<int> discoveries{0};
  // Whether the server's interceptor refuses them. A member, not a local of
  // the test: the core goes on discovering until the fixture stops it,
  // after the test's own body has returned.
  std::atomic<bool> down{true};

  // Needs a started server, because the stored host is its address. Passing no secret leaves the
  // settings without a keychain entry, which is one of the states under test.
  void configure(std::optional<std::string> secret) {
    ASSERT_TRUE(await(store->set_meta("account.host", host())));
    ASSERT_TRUE(await(store->set_meta("account.email", email)));
    if (secret) {
      ASSERT_TRUE(keychain->set(user(), base::Secret(*secret)));
    }
  }

  // The restore's back-off on the bench's clock, which only the retry
  // waits on here.
  void retry_on_the_clock(std::chrono::milliseconds base, std::chrono::milliseconds max) {
    SignInOptions options;
    options.restore_retry_base = base;
    options.restore_retry_max = max;
    options.clock = clock;
    core->set_sign_in_options(options);
  }

  // Until the retry waits for its next attempt.
  bool retry_waits() {
    // Wait for this before moving the clock: an advance made before the retry has gone to sleep
    // would not count towards its wait.
    return run_until([&] { return clock->sleeps_ahead() == 1; });
  }
};

TEST_F(RestoreTest, OutcomeTable) {
  start_server();
  struct Case {
    bool configured;
    std::optional<std::string> secret;
    std::string warning;  // empty: none
    bool online;
  } cases[] = {
      {false, std::nullopt, "", false},
      {true, std::nullopt, "account configured but no keychain entry; staying offline", false},
      {true, "not json", "keychain entry is not in the expected format; staying offline", false},
      {true, R"({"receive":"k","send":"s"})", "", true},
  };
  // The rows share one core, so each starts by clearing the settings and the entry. The row that
  // goes online has to stay last, since nothing in the loop takes the session offline again.
  for (const auto& c : cases) {
    ASSERT_TRUE(await(store->delete_meta("account.host")));
    ASSERT_TRUE(await(store->delete_meta("account.email")));
    ASSERT_TRUE(keychain->remove(user()));
    if (c.configured) configure(c.secret);
    // The log keeps the lines of earlier rows, so the check below is for exactly one more than
    // before.
    const std::size_t before = c.warning.empty() ? 0 : core_logs.count({c.warning});
    auto got = await(core->restore_session());
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(await(core->start_sync()));
    // The server is reached beside the start.
    if (c.online) {
      EXPECT_TRUE(run_until([&] { return online(); }));
    }
    // Lets outstanding work finish first, so that a row expected to stay offline cannot pass just
    // because it was looked at too early.
    settle();
    EXPECT_EQ(online(), c.online) << c.warning;
    if (!c.warning.empty()) {
      EXPECT_EQ(core_logs.count({c.warning}), before + 1);
    }
    if (c.secret) {
      EXPECT_EQ(entry(user()), c.secret) << "an unreadable entry is left in place";
    }
  }
}

// Only a sign-out that was asked and had not finished removes anything at
// start. A profile whose sign-in is missing, partial or cannot be read keeps
// its mail, drafts and queued changes, for the user to sign in again.
TEST_F(RestoreTest, WithoutAnUnfinishedSignOutTheLocalCopyStays) {
  // Fails on reading, where a missing entry would be a success with an empty optional. The core
  // must keep the two apart: one is an error of the restore, the other is not.
  class UnreachableKeychain final : public platform::KeychainStore {
   public:
    std::expected<void, platform::KeychainError> set(std::string_view, const base::Secret&) override { return {}; }
    std::expected<std::optional<base::Secret>, platform::KeychainError> get(std::string_view) override {
      return std::unexpected(platform::KeychainError{"the keyring is locked"});
    }
    std::expected<void, platform::KeychainError> remove(std::string_view) override { return {}; }
  };
  start_server();
  // One account, one unsaved draft and one queued change, made once before the loop. Each row must
  // still find exactly one of each, so a loss in any row also shows in the rows after it.
  ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, "Alice", true, false})));
  ASSERT_TRUE(await(store->save_draft(
      store::DraftRow{"", kAccount, std::nullopt, R"({"accountId":")" + kAccount + R"("})", true, 0})));
  ASSERT_TRUE(await(store->set_keywords(kAccount, {"e-unknown"}, {"$seen"}, {})));
  const struct {
    const char* name;
    bool host, email, entry, keychain_answers;
  } cases[] = {
      {"nothing signed in", false, false, false, true},
      {"only the server", true, false, true, true},
      {"no keychain entry", true, true, false, true},
      {"the keychain unreachable", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(await(store->delete_meta("account.host")));
    ASSERT_TRUE(await(store->delete_meta("account.email")));
    ASSERT_TRUE(keychain->remove(user()));
    if (c.host) {
      ASSERT_TRUE(await(store->set_meta("account.host", host())));
    }
    if (c.email) {
      ASSERT_TRUE(await(store->set_meta("account.email", email)));
    }
    if (c.entry) {
      ASSERT_TRUE(keychain->set(user(), base::Secret(R"({"receive":"k","send":"s"})")));
    }
    // A start on the same profile.
    core.reset();
    std::shared_ptr<platform::KeychainStore> keys = keychain;
    if (!c.keychain_answers) keys = std::make_shared<UnreachableKeychain>();
    auto opened = Core::open(io.get_executor(), dir.path(), keys);
    ASSERT_TRUE(opened) << opened.error();
    core = std::move(*opened);
    // The handle still belongs to the core that was closed; it has to be replaced before the
    // checks below and the next row use the store.
    store.emplace(core->store());
    auto restored = await(core->restore_session());
    if (c.keychain_answers) {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(restored->size(), 1u);
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().message(), "keychain: the keyring is locked");
    }
    EXPECT_EQ(await(core->list_accounts())->size(), 1u);
    EXPECT_EQ(await(store->dirty_drafts(kAccount))->size(), 1u);
    EXPECT_EQ(await(store->list_pending_ops(kAccount))->size(), 1u);
    EXPECT_FALSE(online());
  }
}

TEST_F(RestoreTest, AnUnreachableServerIsTriedAgainUntilItAnswers) {
  start_server();
  server->http().set_interceptor([&](const RecordedRequest& r) -> std::optional<Reply> {
    // An empty optional hands the request on to the ordinary routes, so only discovery is counted
    // and refused.
    if (r.path() != "/.well-known/jmap") return std::nullopt;
    ++discoveries;
    if (down) return Reply::text(503);
    return std::nullopt;
  });
  retry_on_the_clock(5ms, 20ms);
  configure(R"({"receive":"k","send":"s"})");
  auto got = await(core->restore_session());
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(await(core->start_sync()));
  // The first attempt comes at once, beside the start.
  ASSERT_TRUE(run_until([&] { return core_logs.count({"server unreachable at startup; staying offline"}) == 1; }));
  EXPECT_FALSE(online());
  // Each wait twice the one before, up to the longest.
  for (auto wait : {5ms, 10ms, 20ms, 20ms}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(retry_waits());
    // Read while the retry sleeps, so no attempt is in flight and the next increase can only come
    // from the wait that is about to end.
    const int tried = discoveries;
    // Stops one nanosecond short, where the sleep must still be pending; the last nanosecond then
    // has to set off the attempt. Together they pin the wait from both sides.
    advance(wait - 1ns);
    EXPECT_EQ(clock->sleeps_ahead(), 1u) << "tried again early";
    advance(1ns);
    ASSERT_TRUE(run_until([&] { return discoveries > tried; }));
  }
  ASSERT_TRUE(retry_waits());
  // Set while the retry is asleep, so the very next attempt is the one that succeeds.
  down = false;
  advance(20ms);
  EXPECT_TRUE(run_until([&] { return online(); }));
  EXPECT_EQ(core_logs.count({"server reachable again; going online"}), 1u);
  EXPECT_EQ(clock->sleeps_ahead(), 0u) << "the retry ended once online";
}

TEST_F(RestoreTest, SigningOutStopsTheRetry) {
  start_server();
  server->http().set_interceptor([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path() != "/.well-known/jmap") return std::nullopt;
    ++discoveries;
    return Reply::text(503);
  });
  retry_on_the_clock(5ms, 5ms);
  configure(R"({"receive":"k","send":"s"})");
  ASSERT_TRUE(await(core->restore_session()));
  // One retry has failed and the next one waits.
  ASSERT_TRUE(retry_waits());
  advance(5ms);
  // Two discoveries are the first attempt and one retry, so the sign-out meets a retry already in
  // its cycle.
  ASSERT_TRUE(run_until([&] { return discoveries >= 2; }));
  ASSERT_TRUE(retry_waits());

  ASSERT_TRUE(await(core->sign_out()));
  // The server answers again from here on, so a retry that survived the sign-out would get through
  // and show up as online or as a new request.
  server->http().set_interceptor(nullptr);
  const std::size_t seen = server->http().request_count();
  settle();
  EXPECT_EQ(clock->sleeps_ahead(), 0u) << "the retry still waits";
  // With a wait of 5 ms, a minute leaves room for thousands of retries, yet the request count must
  // not move.
  advance(1min);
  EXPECT_FALSE(online());
  EXPECT_EQ(server->http().request_count(), seen);
}

}  // namespace
}  // namespace vantle::core::test
