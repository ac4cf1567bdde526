// The push loop against the fake server's event stream: connection states,
// stale-kind requests, polling only while push is down, the session probe.
#include <gtest/gtest.h>

#include <vantle/test/sync_fixture.hpp>
#include "recording_steps.hpp"

namespace vantle::sync::test {
namespace {

const std::string kBob = "bob@example.test";  // a second account; only the engine knows it

class PushLoopTest : public SyncFixture {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<SyncEngine> engine;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  std::vector<SyncEvent> seen;

  void SetUp() override {
    SyncFixture::SetUp();
    rec->clock = clock;
  }
  void TearDown() override {
    engine.reset();
    SyncFixture::TearDown();
  }

  void start(std::vector<std::string> accounts = {kAccount}) {
    start_server();
    engine = start_engine(recording_steps(rec), {}, accounts);
    events.emplace(engine->subscribe());
    wait_for_startup(accounts.size());
  }

  std::vector<SyncEvent>& collect() {
    for (auto& e : drain(*events)) seen.push_back(std::move(e));
    return seen;
  }
  std::vector<ConnectionState> connections() {
    std::vector<ConnectionState> out;
    for (const auto& e : collect())
      if (auto* c = e.as<SyncEvent::Connection>()) out.push_back(c->state);
    return out;
  }
  std::size_t session_changes() {
    std::size_t n = 0;
    for (const auto& e : collect()) n += e.as<SyncEvent::SessionChanged>() != nullptr;
    return n;
  }
  void wait_for_push() {
    ASSERT_TRUE(run_until([&] { return !connections().empty() && connections().back() == ConnectionState::push; }));
  }
  std::size_t requests(std::string_view account, std::string_view reason) const {
    return logs.count({"sync requested", account, "reason=" + std::string(reason)});
  }

  void push_state(const std::string& changed_json) {
    server->push_raw("event: state\ndata: {\"@type\":\"StateChange\",\"changed\":" + changed_json + "}\n\n");
  }
};

TEST_F(PushLoopTest, OpeningThePushChannelReportsPushProbesTheSessionAndCatchesUp) {
  start();
  wait_for_push();
  EXPECT_EQ(connections(), (std::vector<ConnectionState>{ConnectionState::polling, ConnectionState::push}));
  // The latest state stays readable for a listener that subscribes late.
  EXPECT_EQ(engine->connection().state, ConnectionState::push);
  // The probe re-reads the session (the first read was the client's own).
  ASSERT_TRUE(run_until([&] { return server->session_request_count() == 2; }));
  // What changed while nobody listened is fetched now.
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "Push") == 1; }));
  EXPECT_EQ(logs.count({"sync requested", "reason=Push", "MAILBOX | THREAD | EMAIL | CONTACT_CARD | CALENDAR_EVENT"}),
            1u);
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);

  // While push is up, the poll tick does not run.
  advance(61s);
  advance(61s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 0u);
  EXPECT_EQ(rec->passes.size(), 1u);
}

TEST_F(PushLoopTest, AStateChangeAsksOnlyForTheKindsWhoseStoredStateIsBehind) {
  start({kAccount, kBob});
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return requests(kBob, "Push") == 1; }));  // the catch-up
  for (auto [type, state] : {std::pair{ObjectType::Mailbox, "m3"},
                             {ObjectType::Email, "e5"},
                             {ObjectType::Thread, "t1"},
                             {ObjectType::ContactCard, "cc1"},
                             {ObjectType::Calendar, "c1"},
                             {ObjectType::CalendarEvent, "ce1"}})
    ASSERT_TRUE(await(store->put_sync_state(kAccount, type, state, std::nullopt)));

  struct Case {
    const char* name;
    const char* pushed;
    const char* asked;  // the types text of the request, or null for none
  } cases[] = {
      {"email current, thread behind", R"({"Email":"e5","Thread":"t2"})", "ObjectTypes(THREAD)"},
      {"everything current", R"({"Email":"e5","Thread":"t1","Mailbox":"m3"})", nullptr},
      {"one calendar kind behind", R"({"Calendar":"c1","CalendarEvent":"ce2"})", "ObjectTypes(CALENDAR_EVENT)"},
      {"both calendar kinds behind", R"({"Calendar":"c2","CalendarEvent":"ce2"})", "ObjectTypes(CALENDAR_EVENT)"},
      {"only names outside the table", R"({"AddressBook":"a9","Widget":"1"})", nullptr},
      {"contacts and an unknown name", R"({"ContactCard":"cc2","Widget":"1"})", "ObjectTypes(CONTACT_CARD)"},
      {"a kind never stored", R"({"Mailbox":"m3","Email":"e6"})", "ObjectTypes(EMAIL)"},
  };
  std::size_t sentinels = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requests(kAccount, "Push");
    const std::size_t asked_before = c.asked ? logs.count({"sync requested", kAccount, c.asked}) : 0;
    // Bob's change comes after Alice's in the same notice: once Bob's
    // request is logged, Alice's change has been handled.
    push_state("{\"" + kAccount + "\":" + c.pushed + ",\"" + kBob + "\":{\"Email\":\"x\"}}");
    ++sentinels;
    ASSERT_TRUE(run_until([&] { return requests(kBob, "Push") == sentinels; }));
    if (c.asked) {
      EXPECT_EQ(requests(kAccount, "Push"), before + 1);
      EXPECT_EQ(logs.count({"sync requested", kAccount, c.asked}), asked_before + 1);
    } else {
      EXPECT_EQ(requests(kAccount, "Push"), before);
    }
  }
  EXPECT_EQ(session_changes(), 0u);
}

TEST_F(PushLoopTest, AnAccountWithoutATaskSignalsTheSessionOncePerInterval) {
  start();
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "Push") == 1; }));
  ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Thread, "t1", std::nullopt)));
  push_state(R"({"carol@example.test":{"Email":"1"},")" + kAccount + R"(":{"Thread":"t2"}})");
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "Push") == 2; }));
  EXPECT_EQ(session_changes(), 1u);
  push_state(R"({"carol@example.test":{"Email":"2"},")" + kAccount + R"(":{"Thread":"t3"}})");
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "Push") == 3; }));
  EXPECT_EQ(session_changes(), 1u);  // within the throttle interval
  advance(30s);
  push_state(R"({"carol@example.test":{"Email":"3"}})");
  ASSERT_TRUE(run_until([&] { return session_changes() == 2; }));
}

TEST_F(PushLoopTest, PollsEveryAccountOnlyWhilePushIsDown) {
  start();
  wait_for_push();
  advance(300ms);
  ASSERT_EQ(rec->passes.size(), 1u);
  advance(61s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 0u);

  // Push goes down after more than a poll interval: the missed tick runs at once.
  server->set_event_source_status(503);
  server->end_push_streams();
  ASSERT_TRUE(run_until([&] { return connections().back() == ConnectionState::polling; }));
  EXPECT_EQ(engine->connection().state, ConnectionState::polling);
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "PollTick") == 1; }));
  advance(59s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 1u);
  advance(1s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 2u);
  advance(300ms);
  EXPECT_EQ(rec->passes.back().types, ObjectTypes::all());

  // Push comes back: no more polling, and a catch-up sync.
  const std::size_t pushes = requests(kAccount, "Push");
  server->set_event_source_status(0);
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return requests(kAccount, "Push") == pushes + 1; }));
  advance(61s);
  advance(61s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 2u);
  EXPECT_EQ(connections(), (std::vector<ConnectionState>{ConnectionState::polling, ConnectionState::push,
                                                         ConnectionState::polling, ConnectionState::push}));
}

TEST_F(PushLoopTest, AStreamThatOpensAndClosesAtOnceGetsOneCatchUpPerInterval) {
  start_server();
  server->script_event_stream({{0ms, ": hello\n\n"}}, false);  // every stream ends at once
  engine = start_engine(recording_steps(rec));
  events.emplace(engine->subscribe());
  wait_for_startup();
  ASSERT_TRUE(run_until([&] { return server->event_source_request_count() >= 6; }));
  settle();
  // Many opens, one catch-up and one session probe (the first read was the
  // client's own).
  EXPECT_EQ(requests(kAccount, "Push"), 1u);
  EXPECT_EQ(server->session_request_count(), 2u);

  // The stream now stays open: once the interval is over, the catch-up
  // held back runs.
  server->script_event_stream({{0ms, ": hello\n\n"}}, true);
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return server->event_source_request_count() >= 7; }));
  wait_for_push();
  advance(59s);
  EXPECT_EQ(requests(kAccount, "Push"), 1u);
  advance(1s);
  EXPECT_EQ(requests(kAccount, "Push"), 2u);
}

TEST_F(PushLoopTest, AFailedSessionProbeIsLoggedAndChangesNothingElse) {
  start();
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return server->session_request_count() == 2; }));
  server->set_event_source_status(503);
  server->end_push_streams();
  ASSERT_TRUE(run_until([&] { return connections().back() == ConnectionState::polling; }));
  advance(60s);  // past the least spacing of catch-ups

  server->set_session_status(500);
  server->set_event_source_status(0);
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return logs.count({"session probe after SSE reconnect failed", "error="}) == 1; }));
  EXPECT_EQ(server->session_request_count(), 3u);  // not retried
  EXPECT_EQ(session_changes(), 0u);
  EXPECT_EQ(connections().back(), ConnectionState::push);
}

TEST_F(PushLoopTest, WithoutAnEventSourceTheEnginePollsForGood) {
  server_options.no_event_source = true;
  start();
  EXPECT_EQ(logs.count({"eventsource unavailable; polling only", "session advertises no eventSourceUrl"}), 1u);
  advance(59999ms);
  EXPECT_EQ(requests(kAccount, "PollTick"), 0u);  // the first tick is one interval after the start
  advance(1ms);
  EXPECT_EQ(requests(kAccount, "PollTick"), 1u);
  advance(60s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 2u);
  // The loop polls on the clock alone, so the moves above have run all it
  // did: it never reported anything but polling, and the session probe,
  // which only follows an open push channel, never went out.
  EXPECT_EQ(connections(), std::vector<ConnectionState>{ConnectionState::polling});
  EXPECT_EQ(server->session_request_count(), 1u);  // no probe
}

TEST_F(PushLoopTest, AServerWithPushSwitchedOffIsPolledWithoutWarnings) {
  server_options.push_disabled = true;  // the event source answers 204
  start();
  ASSERT_TRUE(run_until([&] { return server->event_source_request_count() == 1; }));
  advance(60s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 1u);
  advance(60s);
  EXPECT_EQ(requests(kAccount, "PollTick"), 2u);
  // Push is asked for again only after a long while, and quietly.
  ASSERT_TRUE(wait_for_push_disabled_wait());
  EXPECT_EQ(server->event_source_request_count(), 1u);
  EXPECT_EQ(logs.count({"WARN"}), 0u);
  EXPECT_EQ(connections(), std::vector<ConnectionState>{ConnectionState::polling});
}

TEST_F(PushLoopTest, ADroppedEngineSendsNoFurtherRequestAndNoEvent) {
  start();
  wait_for_push();
  ASSERT_TRUE(run_until([&] { return server->session_request_count() == 2; }));
  collect();
  seen.clear();
  engine.reset();
  // Every task and session probe of the engine holds its event broadcast:
  // once the broadcast is closed (and nothing waits on the clock), nothing
  // of the engine is left that could make a request, whenever it is asked.
  ASSERT_TRUE(run_until([&] {
    collect();
    return events->is_closed() && clock->sleeps_ahead() == 0;
  }));
  const auto api = server->api_request_count();
  const auto streams = server->event_source_request_count();
  const auto sessions = server->session_request_count();
  server->put("Mailbox", "m1", object_of(R"({"name":"Inbox"})"));
  server->end_push_streams();
  advance(2min);
  EXPECT_EQ(server->api_request_count(), api);
  EXPECT_EQ(server->event_source_request_count(), streams);
  EXPECT_EQ(server->session_request_count(), sessions);
  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(events->is_closed());
}

}  // namespace
}  // namespace vantle::sync::test
