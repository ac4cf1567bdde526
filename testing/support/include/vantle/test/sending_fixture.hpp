// The core's bench for sending: the core bench with the fake mail service
// as the account service, the send runner on a clock the test moves, and
// reads of the outbox entries.
#pragma once

#include <optional>
#include <string>

#include <vantle/base/clock.hpp>
#include <vantle/core/core.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {

class SendingFixture : public CoreFixture {
 protected:
  testing::FakeMailService mail;
  // The runner's own, apart from the engine bench's: its tick and due times
  // move only when a test moves them.
  std::shared_ptr<base::ManualClock> runner_clock = std::make_shared<base::ManualClock>(1'800'000'000);

  void SetUp() override {
    CoreFixture::SetUp();
    mail.add_api_key("send-key", "send");
    SendSettings settings;
    settings.clock = runner_clock;
    settings.runner.tick = std::chrono::milliseconds(20);
    core->set_send_settings(std::move(settings));
  }

  // Online with the mail service as the account service, once the push
  // channel is up (the runner sends nothing while offline).
  void go_online(std::string send_key) {
    start_server();
    for (const auto& [id, a] : client->session().accounts)
      ASSERT_TRUE(await(store->upsert_account(store::Account{id, a.name, a.is_personal, a.is_read_only})));
    auto online = await([](std::shared_ptr<Core> core, std::shared_ptr<jmap::JmapClient> client, std::string server,
                           std::string key) -> asio::awaitable<std::expected<void, CoreError>> {
      auto live = co_await core->lock_live();
      live->jmap = client;
      live->send_credential = SendCredential{std::move(server), base::Secret(std::move(key))};
      co_return co_await core->go_online(*live);
    }(core, client, mail.base_url(), std::move(send_key)));
    ASSERT_TRUE(online) << online.error();
    ASSERT_TRUE(run_until([&] { return core->live_status().connection != ConnectionState::offline; }));
  }

  // Moves the runner's clock and waits for a whole pass that went by the new
  // time: what it did not send by then it does not send at that time.
  bool advance_and_pass(std::chrono::seconds by) {
    runner_clock->advance(by);
    const std::string now = "now=" + std::to_string(runner_clock->unix_now());
    return run_until([&] { return core_logs.count({"outbox pass done", now}) > 0; });
  }

  std::optional<store::OutboxEntry> entry(const std::string& id) {
    auto all = await(core->get_outbox());
    EXPECT_TRUE(all);
    if (all)
      for (auto& e : *all)
        if (e.id == id) return e;
    return std::nullopt;
  }

  bool reaches(const std::string& id, store::OutboxState state) {
    return run_until([&] {
      auto e = entry(id);
      return e && e->state == state;
    });
  }
};

}  // namespace vantle::core::test
