// The connection state the engine publishes, against the fake server over
// real HTTP with the application's steps: a server stopped in the middle of
// a pass and brought back, a server that refuses the credentials, and the
// time of the last completed pass the interface reads.
#include <gtest/gtest.h>
#include <algorithm>

#include <vantle/store/account_records.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using Connection = SyncEvent::Connection;

class ConnectionTest : public SyncFixture {
 protected:
  std::shared_ptr<SyncEngine> engine;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  std::vector<Connection> seen;
  SyncConfig config;

  void TearDown() override {
    if (server) server->before_api_request({});
    engine.reset();
    SyncFixture::TearDown();
  }

  // Push on, one mailbox, the first pass done and push open.
  void start() {
    start_server();
    put_mailbox("m1", "Inbox", "inbox");
    engine = start_engine(default_sync_steps(), config);
    events.emplace(engine->subscribe());
    wait_for_startup();
    advance(config.debounce);
    ASSERT_TRUE(run_until([&] { return pass_completed_at().has_value(); }));
    ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::push; }));
  }

  std::vector<Connection>& connections() {
    for (const auto& e : drain(*events))
      if (const auto* c = e.as<Connection>()) seen.push_back(*c);
    return seen;
  }
  Connection latest() { return connections().empty() ? Connection{} : connections().back(); }

  // Asks for a pass and runs it: the debounce, then whatever it waits on.
  void ask_for_pass() {
    const std::size_t asked = logs.count({"sync requested", "reason=PostMutation"});
    engine->request_sync(kAccount, ObjectTypes::mail(), SyncReason::PostMutation);
    ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", "reason=PostMutation"}) > asked; }));
    advance(config.debounce);
  }
  // Moves the clock on by the retry delays until `done` holds.
  bool retry_until(const std::function<bool()>& done) {
    return run_until([&] {
      advance(config.retry_max);
      return done();
    });
  }

  std::optional<std::string> pass_completed_at() {
    auto v = await(store->get_meta(store::account_meta_key(store::AccountMeta::pass_completed_at, kAccount)));
    return v ? *v : std::nullopt;
  }
};

TEST_F(ConnectionTest, AServerStoppedMidPassReadsOfflineUntilARequestGetsThroughAgain) {
  start();
  const auto first_pass = pass_completed_at();
  seen.clear();

  // The server goes down while the pass's first request is on the wire.
  testing::FakeJmapServer* s = server.get();
  server->before_api_request([s](std::size_t) { s->http().go_down(); });
  put_mailbox("m2", "Archive");
  clock->advance(std::chrono::minutes(5));
  ask_for_pass();
  ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::offline; }));
  EXPECT_FALSE(latest().auth_failed);
  EXPECT_EQ(engine->connection(), (Connection{ConnectionState::offline, false}));
  // The retries that fail while it is down keep it offline, and the failed
  // pass is not the last one completed.
  server->before_api_request({});
  const auto failed_passes = [&] { return logs.count({"sync pass failed; scheduling retry"}); };
  ASSERT_TRUE(run_until([&] { return failed_passes() > 0; }));
  const std::size_t failed = failed_passes();
  advance(config.retry_max);
  ASSERT_TRUE(run_until([&] { return failed_passes() > failed; }));
  EXPECT_EQ(latest().state, ConnectionState::offline);
  EXPECT_EQ(pass_completed_at(), first_pass);

  // Back: the next request that gets through ends it, and the pass that
  // went wrong is done again.
  server->http().come_back();
  ASSERT_TRUE(retry_until([&] { return latest().state != ConnectionState::offline; }));
  ASSERT_TRUE(run_until([&] { return stored_mailbox_ids() == std::vector<std::string>{"m1", "m2"}; }));
  ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::push; }));
  // The pass that reaches the server first may be one of the failed pass's
  // retries or a pass the push asked for; either way the one that completes
  // can still be waiting out a retry delay, so the clock moves on with it.
  ASSERT_TRUE(retry_until([&] { return pass_completed_at() != first_pass; }));
  EXPECT_GE(logs.count({"the server answers again"}), 1u);
}

// While the server is away the push client's back-off grows (up to a
// minute between attempts); once requests get through again, push is back
// at once, not when that wait happens to end.
TEST_F(ConnectionTest, PushIsBackAsSoonAsRequestsGetThroughAgain) {
  // The push client's first wait is then 15 s of real time.
  push_backoff_unit = std::chrono::seconds(30);
  start();
  seen.clear();
  server->http().go_down();
  ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::polling; }));
  ask_for_pass();
  ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::offline; }));

  server->http().come_back();
  ASSERT_TRUE(retry_until([&] { return latest().state != ConnectionState::offline; }));
  ASSERT_TRUE(run_until([&] { return latest().state == ConnectionState::push; }, std::chrono::seconds(5)))
      << "push came back only after the back-off";
}

TEST_F(ConnectionTest, RefusedCredentialsReadOfflineWithTheirOwnFlagUntilTheyAreTakenAgain) {
  start();
  seen.clear();
  for (unsigned status : {401u, 403u}) {
    SCOPED_TRACE(status);
    if (status == 401) {
      server->require_bearer("a key the client does not have");
    } else {
      server->require_bearer("");
      server->fault_api_request(server->api_request_count(), testing::Reply::text(403, "forbidden"));
    }
    const std::size_t before = connections().size();
    ask_for_pass();
    // The refusal as it was published: the 403 is a single refused answer,
    // and a push that comes in may bring the retry that clears it at once.
    auto refused = [&]() -> std::optional<Connection> {
      const auto& c = connections();
      auto it = std::find_if(c.begin() + static_cast<std::ptrdiff_t>(before), c.end(),
                             [](const Connection& x) { return x.auth_failed; });
      return it == c.end() ? std::nullopt : std::optional<Connection>(*it);
    };
    ASSERT_TRUE(run_until([&] { return refused().has_value(); }));
    EXPECT_EQ(*refused(), (Connection{ConnectionState::offline, true}));
    if (status == 401) {
      EXPECT_EQ(engine->connection(), (Connection{ConnectionState::offline, true}));
    }

    // Taken again: the first answer clears both.
    server->require_bearer("");
    ASSERT_TRUE(retry_until([&] { return !latest().auth_failed; }));
    EXPECT_NE(latest().state, ConnectionState::offline);
  }
}

// A failure that is the server's answer, not a lost connection, says
// nothing about the connection.
TEST_F(ConnectionTest, AnAnsweredFailureLeavesTheConnectionAsItWas) {
  start();
  seen.clear();
  server->fail_method("Email/changes", "serverFail");
  ask_for_pass();
  ASSERT_TRUE(run_until([&] { return logs.count({"sync pass failed; scheduling retry"}) == 1; }));
  EXPECT_TRUE(connections().empty());
  EXPECT_EQ(engine->connection(), (Connection{ConnectionState::push, false}));
}

TEST(ConnectionMonitorRules, TheStateIsThePushLoopsUnlessARequestFailedSinceTheLastSuccess) {
  base::Broadcast<SyncEvent> events;
  auto rx = events.subscribe();
  ConnectionMonitor monitor(events);
  const auto refused = jmap::JmapError::auth();
  const auto refused_connection = jmap::JmapError::http({http::Error::Kind::connect, "refused"});
  const auto timed_out = jmap::JmapError::http({http::Error::Kind::timeout, "api"});
  const auto undecodable = jmap::JmapError::http({http::Error::Kind::decode, "not JSON"});
  const auto too_large = jmap::JmapError::limit_exceeded("maxSizeRequest");

  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<Connection> sent;  // the event it sends, if any
  } steps[] = {
      {"push opens", [&] { monitor.set_following(ConnectionState::push); }, Connection{ConnectionState::push, false}},
      {"an answer that does not read", [&] { monitor.request_failed(undecodable); }, std::nullopt},
      {"a request over the limits", [&] { monitor.request_failed(too_large); }, std::nullopt},
      {"connection refused", [&] { monitor.request_failed(refused_connection); },
       Connection{ConnectionState::offline, false}},
      {"a time-out on top", [&] { monitor.request_failed(timed_out); }, std::nullopt},
      {"push drops meanwhile", [&] { monitor.set_following(ConnectionState::polling); }, std::nullopt},
      {"the credentials refused", [&] { monitor.request_failed(refused); }, Connection{ConnectionState::offline, true}},
      {"a transport failure does not clear the refusal", [&] { monitor.request_failed(timed_out); }, std::nullopt},
      {"an answer", [&] { monitor.request_succeeded(); }, Connection{ConnectionState::polling, false}},
      {"another", [&] { monitor.request_succeeded(); }, std::nullopt},
      {"a store failure", [&] { monitor.request_failed(SyncError(store::StoreError::closed())); }, std::nullopt},
      {"a pass failed on transport", [&] { monitor.request_failed(SyncError(timed_out)); },
       Connection{ConnectionState::offline, false}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    auto got = drain(rx);
    if (step.sent) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], SyncEvent{*step.sent});
      EXPECT_EQ(monitor.current(), *step.sent);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // The first word of the push loop goes out whether or not it changed.
  monitor.announce();
  EXPECT_EQ(drain(rx).size(), 1u);
}

}  // namespace
}  // namespace vantle::sync::test
