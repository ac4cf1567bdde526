// The event bridge over a real core on a temporary profile: each event
// under its interface name in order, the full refresh after lost events, and
// the end with the core.
#include "commands/event_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vantle/store/store.hpp>

#include "commands_fixture.hpp"

namespace vantle::desktop::test {
namespace {

namespace asio = boost::asio;

using EventBridgeTest = CommandsFixture;

// One call of the sink that the tests hand to event_bridge. The defaulted equality lets a whole
// recorded sequence be compared at once, so that order, repeats and gaps all count.
struct Sunk {
  std::string name;
  std::string payload;
  friend bool operator==(const Sunk&, const Sunk&) = default;
};

TEST_F(EventBridgeTest, EachCoreEventReachesThePageUnderItsNameInOrder) {
  std::vector<Sunk> sunk;
  // core->subscribe() runs here, while the arguments are built, so the events published below are
  // received even if the bridge has not begun to read.
  asio::co_spawn(io,
                 event_bridge(core, core->subscribe(),
                              [&](std::string n, std::string p) {
                                sunk.push_back({std::move(n), std::move(p)});
                              }),
                 asio::detached);
  using E = sync::SyncEvent;
  core->publish(core::CoreEvent::sync(E{E::MailChanged{"a1", {"m1", "m2"}}}));
  core->publish(core::CoreEvent::sync(E{E::Progress{"email-backfill", 500, 2000}}));
  // Has no entry in the expected list: ten events are published and nine must arrive, with nothing
  // between the progress and the first connection state.
  core->publish(core::CoreEvent::sync(E{E::SessionChanged{}}));
  // The second member is left out and must arrive as "authFailed":false; the next event sets it to
  // true.
  core->publish(core::CoreEvent::sync(E{E::Connection{sync::ConnectionState::polling}}));
  core->publish(core::CoreEvent::sync(E{E::Connection{sync::ConnectionState::offline, true}}));
  core->publish(core::CoreEvent::sync(E{E::OpRejected{"a1", "cannot move: forbidden"}}));
  core->publish(core::CoreEvent::sync(E{E::AccountsChanged{{"a2"}, {"a3"}}}));
  // Only the presence of an error counts: this one gives "failed":true without its text, and the
  // std::nullopt below gives false.
  core->publish(core::CoreEvent::sync(E{E::StoreOutcome{"a1", store::StoreError(store::SqliteError{13, "full"})}}));
  core->publish(core::CoreEvent::sync(E{E::StoreOutcome{"a1", std::nullopt}}));
  // Recipients and last error stay unset, to show that they are written as [] and null and not
  // left out.
  store::OutboxEntry entry;
  entry.id = "-9";
  entry.account_id = "a1";
  entry.subject = "Hi";
  entry.state = store::OutboxState::sending;
  entry.attempts = 1;
  entry.created_at = 1700000000;
  core->publish(core::CoreEvent::outbox(entry));
  settle();
  EXPECT_EQ(sunk, (std::vector<Sunk>{
                      {"mail://changed", R"({"accountId":"a1","mailboxIds":["m1","m2"]})"},
                      {"sync://progress", R"({"phase":"email-backfill","done":500,"total":2000})"},
                      {"conn://state", R"({"state":"polling","authFailed":false})"},
                      {"conn://state", R"({"state":"offline","authFailed":true})"},
                      {"op://rejected", R"({"accountId":"a1","description":"cannot move: forbidden"})"},
                      {"accounts://changed", R"({"added":["a2"],"removed":["a3"]})"},
                      {"store://status", R"({"accountId":"a1","failed":true})"},
                      {"store://status", R"({"accountId":"a1","failed":false})"},
                      {"outbox://changed", R"({"id":"-9","accountId":"a1","subject":"Hi","to":[],"state":"sending",)"
                                           R"("attempts":1,"lastError":null,"createdAt":1700000000})"},
                  }));
}

// Checks what a bridge does whose receiver lost events: one warning, then the full refresh, then
// the events that were still held.
TEST_F(EventBridgeTest, ABridgeThatFellBehindTellsThePageToReadEverythingAgain) {
  // Two accounts, since the refresh must send a mail event for each of them.
  ASSERT_TRUE(await(store->upsert_account(store::Account{"a1", "Alice <alice@example.test>", true, false})));
  ASSERT_TRUE(await(store->upsert_account(store::Account{"a2", "Team", false, false})));
  // The draft exists only to be queued. The queued entry makes the refresh include an outbox
  // event, which resync_events alone does not produce.
  auto draft = await(store->save_draft(store::DraftRow{"", "a1", std::nullopt, R"({"accountId":"a1"})", true, 0}));
  ASSERT_TRUE(draft);
  auto queued = await(store->enqueue_outbox("a1", *draft, "5b3a1f4e-0000-4000-8000-000000000001", 0));
  ASSERT_TRUE(queued);

  std::vector<Sunk> sunk;
  // Subscribed before the loop, so that the events pile up in this receiver while nobody reads it.
  auto rx = core->subscribe();
  // 300 events while the bridge has not run yet: the oldest 44 are gone.
  using E = sync::SyncEvent;
  // The loop counter serves as mailbox id, so each event can be recognized. The receiver keeps the
  // last 256, which are the ids 44 to 299.
  for (int i = 0; i < 300; ++i) core->publish(core::CoreEvent::sync(E{E::MailChanged{"a1", {std::to_string(i)}}}));
  asio::co_spawn(io,
                 event_bridge(core, std::move(rx),
                              [&](std::string n, std::string p) {
                                sunk.push_back({std::move(n), std::move(p)});
                              }),
                 asio::detached);
  // Four refresh events (two for mail, one for accounts, one for the outbox) and the 256 events
  // still held.
  ASSERT_TRUE(run_until([&] { return sunk.size() >= 4 + 256; }));
  settle();
  EXPECT_EQ(core_logs.count({"WARN", "vantle_desktop_lib", "event bridge lagged; UI may refetch", "skipped=44"}), 1u);
  // The wait above accepts more than 260 entries; this exact count, taken after settle(), rules
  // out extras.
  ASSERT_EQ(sunk.size(), 4u + 256u);
  EXPECT_EQ(sunk[0], (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":[]})"}));
  EXPECT_EQ(sunk[1], (Sunk{"mail://changed", R"({"accountId":"a2","mailboxIds":[]})"}));
  EXPECT_EQ(sunk[2], (Sunk{"accounts://changed", R"({"added":[],"removed":[]})"}));
  // Compared in parts, because the entry's id is known only at run time.
  EXPECT_EQ(sunk[3].name, "outbox://changed");
  // The queued id is turned into decimal text, and the quotes in the pattern check that the page
  // gets it as a string.
  EXPECT_NE(sunk[3].payload.find("\"id\":\"" + std::to_string(*queued) + "\""), std::string::npos) << sunk[3].payload;
  EXPECT_NE(sunk[3].payload.find(R"("state":"scheduled")"), std::string::npos) << sunk[3].payload;
  // Then the events still held, from the oldest on.
  EXPECT_EQ(sunk[4], (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":["44"]})"}));
  // 300 events counted from 0 end at 299, so none was lost at the new end.
  EXPECT_EQ(sunk.back(), (Sunk{"mail://changed", R"({"accountId":"a1","mailboxIds":["299"]})"}));
}

TEST_F(EventBridgeTest, TheBridgeEndsWithTheCore) {
  bool ended = false;
  // The lambda captures nothing and takes all it needs as parameters, which the coroutine keeps in
  // its frame. Captures would live in the lambda object, which is gone once this statement ends,
  // while the coroutine still runs.
  asio::co_spawn(
      io,
      [](std::weak_ptr<core::Core> weak, base::BroadcastReceiver<core::CoreEvent> rx,
         bool& done) -> asio::awaitable<void> {
        // The bridge gets a weak pointer, so it does not keep the core alive while it waits for
        // events.
        co_await event_bridge(std::move(weak), std::move(rx), [](std::string, std::string) {});
        done = true;
      }(core, core->subscribe(), ended),
      asio::detached);
  settle();
  // Without this check the test would also pass for a bridge that returned at once.
  EXPECT_FALSE(ended);
  // Both the application state and the fixture hold the core. Were either pointer kept, the core
  // would live on and the bridge would have no reason to end.
  state.core.reset();
  core.reset();
  EXPECT_TRUE(run_until([&] { return ended; }));
}

}  // namespace
}  // namespace vantle::desktop::test
