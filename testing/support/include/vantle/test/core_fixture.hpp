// The core's test bench: the sync engine's bench (a fake JMAP server on
// loopback, the io_context driven from the test thread, captured log
// lines) with a Core opened on the temporary profile folder and an
// in-memory keychain. `store` is the core's own store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/core/core.hpp>
#include <vantle/platform/keychain.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::core::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sync::test::kAccount;

class CoreFixture : public sync::test::SyncFixture {
 protected:
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<Core> core;
  // Takes over from the engine bench's capture, with the core's lines too.
  vantle::test::LogCapture core_logs{"vantle_sync=debug,vantle_core=info,vantle_send::runner=trace,warn"};

  void SetUp() override {
    auto opened = Core::open(io.get_executor(), dir.path(), keychain);
    ASSERT_TRUE(opened) << opened.error();
    core = std::move(*opened);
    store.emplace(core->store());
  }

  void TearDown() override {
    // The send runner stops in a task of its own, which would outlive the
    // core: it is joined here, so that none of its frames is still waiting
    // when the context goes (a fixed pause after the core was gone let it,
    // on a loaded machine, and the sanitizer saw the whole session leak).
    stop_core();
    SyncFixture::TearDown();
  }

  // The live session stopped, the send runner's task joined, the core let
  // go of: what the application's exit leaves.
  void stop_core() {
    if (core) {
      await([](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
        Core::Stopped stopped;
        {
          auto live = co_await c->lock_live();
          stopped = c->stop_live(*live);
        }
        if (stopped.outbox) co_await stopped.outbox.join();
        co_return true;
      }(core));
    }
    core.reset();
  }

  // What sign-in leaves behind, without the account service: the server's
  // accounts stored, the client and the credential in the live session, the
  // session online.
  void sign_in(std::string send_key = "send-key") {
    if (!server) start_server();
    for (const auto& [id, a] : client->session().accounts)
      ASSERT_TRUE(await(store->upsert_account(store::Account{id, a.name, a.is_personal, a.is_read_only})));
    auto online = await([](std::shared_ptr<Core> core, std::shared_ptr<jmap::JmapClient> client,
                           std::string key) -> asio::awaitable<std::expected<void, CoreError>> {
      auto live = co_await core->lock_live();
      live->jmap = client;
      live->send_credential = SendCredential{"https://account.example", base::Secret(std::move(key))};
      co_return co_await core->go_online(*live);
    }(core, client, std::move(send_key)));
    ASSERT_TRUE(online) << online.error();
  }

  bool online() {
    return await([](std::shared_ptr<Core> core) -> asio::awaitable<bool> {
      auto live = co_await core->lock_live();
      co_return live->online();
    }(core));
  }

  // Every core event received so far.
  std::vector<CoreEvent> drain(base::BroadcastReceiver<CoreEvent>& rx) {
    settle();
    std::vector<CoreEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

}  // namespace vantle::core::test
