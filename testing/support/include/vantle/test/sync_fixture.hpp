// The engine's test bench: a fake JMAP server on loopback, a real store on a
// temporary file, a manual clock, and the io_context driven from the test
// thread (settle() for what needs no I/O, run_until() for what does).
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/base/log.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/push.hpp>
#include <vantle/json/text.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/context.hpp>
#include <vantle/sync/engine.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include <vantle/test/log_capture.hpp>
#include <vantle/test/store.hpp>

namespace vantle::sync::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const std::string kAccount = "alice@example.test";

// A JSON object from text; fails the test when it does not parse.
inline json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? std::move(*v->if_object()) : json::Object();
}

class SyncFixture : public ::testing::Test {
 protected:
  // The engine's lines, and the push client's, which say when it waits.
  vantle::test::LogCapture logs{"vantle_sync=debug,vantle_jmap::push=debug,warn"};
  // The server's switches; a test changes them before calling start_server().
  testing::FakeJmapOptions server_options;

  asio::io_context io;
  store::test::TempDir dir;
  std::optional<store::Store> store;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<testing::FakeJmapServer> server;
  std::shared_ptr<jmap::JmapClient> client;

  void SetUp() override {
    auto opened = store::Store::open(dir.db());
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  void TearDown() override {
    client.reset();
    // Whatever is still queued (replies of the store, ended tasks) runs
    // before the store and the context go.
    run_for(20ms);
  }

  // One unit of the push client's back-off, in real time: short, so that
  // reconnecting never holds a test up, unless a test is about the wait.
  std::chrono::duration<double> push_backoff_unit{0.001};

  void start_server() {
    server = std::make_unique<testing::FakeJmapServer>(server_options);
    jmap::ClientSettings settings;
    settings.push.backoff_unit = push_backoff_unit;
    settings.push.random = [] { return 0.0; };
    auto connected = await(jmap::JmapClient::connect(
        io.get_executor(), server->base_url(), std::make_shared<jmap::BearerTokenAuth>(base::Secret("k")), settings));
    ASSERT_TRUE(connected) << connected.error().message();
    client = *connected;
  }

  // Runs every handler that is ready, and those they make ready, without
  // waiting for I/O.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      io.restart();
      io.poll();
    }
  }

  // Moves the clock and runs what that makes ready.
  void advance(std::chrono::steady_clock::duration d) {
    clock->advance(d);
    settle();
  }

  // Runs the context until `done` holds; false after `limit` of real time.
  // The limit only catches a hang: under the sanitizers on a busy two-core
  // machine the larger passes take several seconds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_one_for(5ms);
    }
    settle();
    return true;
  }

  // Until the push client waits out a server's switched-off push: from then
  // on it asks again only after the long wait it keeps for such servers.
  bool wait_for_push_disabled_wait() {
    const std::string wait = "retry_in_ms=" + std::to_string(jmap::PushOptions{}.disabled_retry.count());
    return run_until([&] { return logs.count({"eventsource: reconnecting after a wait", wait}) > 0; });
  }

  // Runs the context for a short real time, for whatever is queued to end
  // before the context goes; never before a check that nothing happened.
  void run_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(1ms);
    }
  }

  // Runs `a` on the context to its end.
  template <class T>
  T await(asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; })) << "awaitable did not finish";
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("awaitable did not finish");
    return std::move(*out);
  }

  // An engine on the manual clock with a seeded random source.
  std::shared_ptr<SyncEngine> start_engine(std::shared_ptr<const SyncSteps> steps, SyncConfig config = {},
                                           std::vector<std::string> accounts = {kAccount}) {
    auto generator = std::make_shared<std::mt19937_64>(42);
    SyncRuntime runtime{.clock = clock, .random = [generator] { return (*generator)(); }, .steps = std::move(steps)};
    return SyncEngine::start(io.get_executor(), client, *store, accounts, std::move(config), std::move(runtime));
  }

  // Until the account task has read the startup request (it first waits
  // for the store).
  void wait_for_startup(std::size_t tasks = 1) {
    ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", "reason=Startup"}) >= tasks; }));
  }

  // An account context as the account task builds it.
  std::unique_ptr<AccountCtx> make_ctx(SyncConfig config = {}) {
    base::Broadcast<SyncEvent> events;
    auto watch = std::make_shared<SessionWatch>(client->session().state, events, config.session_signal_interval, clock);
    return std::unique_ptr<AccountCtx>(new AccountCtx{.account_id = kAccount,
                                                      .config = std::move(config),
                                                      .client = client,
                                                      .store = *store,
                                                      .events = std::move(events),
                                                      .session_watch = std::move(watch),
                                                      .clock = clock,
                                                      .watched_drafts = {},
                                                      .unsettled_updated_drafts = {},
                                                      .unsettled_destroyed_drafts = {},
                                                      .failed_steps = {},
                                                      .invalid_arguments_fallbacks = {},
                                                      .reconcile_asked = false,
                                                      .reconcile_not_before = 0});
  }

  // A mailbox on the server.
  void put_mailbox(const std::string& id, const std::string& name, std::optional<std::string> role = std::nullopt) {
    json::Object m;
    m.insert_or_assign("name", name);
    if (role) m.insert_or_assign("role", *role);
    server->put("Mailbox", id, std::move(m));
  }

  // A mailbox both on the server and in the local copy.
  void put_stored_mailbox(const std::string& id, const std::string& name, std::optional<jmap::MailboxRole> role) {
    put_mailbox(id, name, role ? std::optional<std::string>(jmap::mailbox_role_text(*role)) : std::nullopt);
    store::SyncBatch batch;
    jmap::Mailbox m;
    m.account_id = kAccount;
    m.id = id;
    m.name = name;
    m.role = role;
    batch.mailboxes.push_back(std::move(m));
    ASSERT_TRUE(await(store->apply_batch(kAccount, std::move(batch))));
  }

  std::vector<std::string> stored_mailbox_ids() {
    auto listed = await(store->list_mailboxes(kAccount));
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& m : *listed) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::optional<std::string> stored_state(ObjectType type) {
    auto row = await(store->sync_state(kAccount, type));
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? (*row)->state : std::nullopt;
  }
};

// The events a receiver has been sent so far, without waiting.
inline std::vector<SyncEvent> drain(base::BroadcastReceiver<SyncEvent>& rx) {
  std::vector<SyncEvent> out;
  for (;;) {
    auto e = rx.try_recv();
    if (e) {
      out.push_back(std::move(*e));
      continue;
    }
    if (e.error().lagged()) continue;
    return out;
  }
}

// The MailChanged events among `events`.
inline std::vector<SyncEvent::MailChanged> mail_changes(const std::vector<SyncEvent>& events) {
  std::vector<SyncEvent::MailChanged> out;
  for (const auto& e : events)
    if (auto* m = e.as<SyncEvent::MailChanged>()) out.push_back(*m);
  return out;
}

}  // namespace vantle::sync::test
