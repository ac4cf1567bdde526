// A start while the server or the keychain is out of reach, against the
// fake JMAP server and the fake mail service on one loopback address: a
// synced profile takes every change and every send at once, queues them and
// says what only the server can give; the status names a keychain that
// cannot be read and "try again" reads it; once the server answers, the
// queue goes out. Also a server that accepts and never answers, and a
// keychain with no Secret Service at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include <vantle/json/text.hpp>
#include <vantle/platform/os_keychain.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

using sync::test::object_of;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kStoredKeys = R"({"receive":"k","send":"send-key"})";
constexpr const char* kPlaneDraft =
    R"({"accountId":"alice@example.test","localId":"d1","from":{"name":null,"email":"alice@example.test"},)"
    R"("to":[{"name":null,"email":"bob@example.test"}],"subject":"From the plane","textBody":"Landed."})";

// A keychain whose reads fail until it is unlocked; writes and removals
// go to the in-memory one.
class LockedKeychain final : public platform::KeychainStore {
 public:
  explicit LockedKeychain(std::shared_ptr<platform::KeychainStore> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> locked{true};
  std::expected<void, platform::KeychainError> set(std::string_view user, const base::Secret& s) override {
    return inner_->set(user, s);
  }
  std::expected<std::optional<base::Secret>, platform::KeychainError> get(std::string_view user) override {
    if (locked) return std::unexpected(platform::KeychainError{"the keyring is locked"});
    return inner_->get(user);
  }
  std::expected<void, platform::KeychainError> remove(std::string_view user) override { return inner_->remove(user); }

 private:
  std::shared_ptr<platform::KeychainStore> inner_;
};

constexpr const char* kEveryRight =
    R"({"mayReadItems":true,"mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,)"
    R"("mayCreateChild":true,"mayRename":true,"mayDelete":true,"maySubmit":true})";

class OfflineStart : public CoreFixture {
 protected:
  std::optional<testing::FakeMailService> mail;
  std::shared_ptr<base::ManualClock> runner_clock = std::make_shared<base::ManualClock>(1'800'000'000);
  std::atomic<int> discoveries{0};
  std::atomic<bool> down{false};
  std::atomic<bool> hold{false};

  void SetUp() override {
    CoreFixture::SetUp();
    start_server();
    // The account service beside the JMAP server, as the service runs them.
    mail.emplace(server->http());
    mail->add_api_key("send-key", "send");
    server->http().set_interceptor([this](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path() != "/.well-known/jmap") return std::nullopt;
      ++discoveries;
      Reply held;
      held.fault = Reply::Fault::hold;
      if (hold) return held;
      if (down) return Reply::text(503);
      return std::nullopt;
    });
    for (const auto& [id, role, order] :
         {std::tuple{"inbox", "inbox", 1}, {"archive", "archive", 2}, {"trash", "trash", 3}, {"junk", "junk", 4}}) {
      server->put("Mailbox", id,
                  object_of(fmt::format(R"({{"name":"{}","role":"{}","sortOrder":{},"myRights":{}}})", id, role, order,
                                        kEveryRight)));
    }
    for (int i = 1; i <= 4; ++i) {
      const std::string e = "e" + std::to_string(i), t = "t" + std::to_string(i);
      server->put("Email", e,
                  object_of(fmt::format(R"({{"blobId":"B{0}","threadId":"{1}","mailboxIds":{{"inbox":true}},)"
                                        R"("keywords":{{}},"size":10,"receivedAt":"2026-03-01T10:0{2}:00Z",)"
                                        R"("subject":"S {0}","from":[{{"name":null,"email":"bob@example.test"}}]}})",
                                        e, t, i)));
      server->put("Thread", t, object_of(fmt::format(R"({{"emailIds":["{}"]}})", e)));
    }
    // A synced profile, signed in as the service signs in.
    sign_in();
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
    ASSERT_TRUE(await(store->set_meta("account.host", host())));
    ASSERT_TRUE(await(store->set_meta("account.email", kAccount)));
    ASSERT_TRUE(keychain->set(format_host_email(host(), kAccount), base::Secret(kStoredKeys)));
  }

  void TearDown() override {
    CoreFixture::TearDown();
    server.reset();  // its routes call into the mail service
    mail.reset();
  }

  std::string host() const { return server->base_url(); }

  // The application closes and starts again on the same profile with
  // `keys`, the server as the switches above have it.
  void restart(std::shared_ptr<platform::KeychainStore> keys = nullptr) {
    stop_core();
    auto opened = Core::open(io.get_executor(), dir.path(), keys ? keys : keychain);
    ASSERT_TRUE(opened) << opened.error();
    core = std::move(*opened);
    store.emplace(core->store());
    SendSettings send;
    send.clock = runner_clock;
    send.runner.tick = 20ms;
    core->set_send_settings(std::move(send));
    SignInOptions sign_in;
    sign_in.restore_retry_base = 5ms;
    sign_in.restore_retry_max = 5ms;
    sign_in.clock = clock;
    core->set_sign_in_options(std::move(sign_in));
  }

  // What the start-up task does.
  std::expected<std::vector<store::Account>, CoreError> start() {
    auto restored = await(core->restore_session());
    EXPECT_TRUE(await(core->start_sync()));
    return restored;
  }

  // Every change kind, each on its own thread, all taken offline.
  void change_everything() {
    auto rx = core->subscribe();
    EXPECT_TRUE(await(core->set_keywords(kAccount, {"e1"}, {"$seen"}, {})));
    auto moved = await(core->move_threads(kAccount, {"t2"}, "archive", "inbox"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->changed, 1u);
    EXPECT_EQ(moved->undo.emails.size(), 1u);
    EXPECT_TRUE(await(core->delete_threads(kAccount, {"t3"}, "inbox")));
    EXPECT_TRUE(await(core->set_spam(kAccount, {"t4"}, true, "inbox")));
    auto moved_back = await(core->move_threads(kAccount, {"t2"}, "trash", "archive"));
    ASSERT_TRUE(moved_back);
    EXPECT_TRUE(await(core->restore_mailboxes(kAccount, moved_back->undo)));
    // The page hears each one, as online.
    std::size_t announced = 0;
    for (const CoreEvent& e : drain(rx))
      if (const auto* s = e.as_sync(); s && s->as<sync::SyncEvent::MailChanged>()) ++announced;
    EXPECT_EQ(announced, 6u);
    EXPECT_EQ(where("e1"), "inbox");
    EXPECT_EQ(where("e2"), "archive");
    EXPECT_EQ(where("e3"), "trash");
    EXPECT_EQ(where("e4"), "junk");
    EXPECT_GT(await(store->list_pending_ops(kAccount))->size(), 0u);
  }

  // Saves the draft and sends it: queued once the undo window is over,
  // sent only online. Returns the entry's id.
  std::string send_offline() {
    auto saved = await(core->save_draft(*json::parse(kPlaneDraft)));
    EXPECT_TRUE(saved) << saved.error();
    auto sent = await(core->send_draft("d1"));
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return {};
    EXPECT_EQ(sent->state, store::OutboxState::scheduled);
    runner_clock->advance(10s);
    EXPECT_TRUE(reaches(sent->id, store::OutboxState::queued));
    EXPECT_EQ(mail->delivery_count(), 0u);
    return sent->id;
  }

  bool reaches(const std::string& id, store::OutboxState state) {
    return run_until([&] {
      auto all = await(core->get_outbox());
      return all && std::ranges::any_of(*all, [&](const auto& e) { return e.id == id && e.state == state; });
    });
  }

  std::string where(const std::string& email) {
    auto marks = await(store::stored_email_marks(*store, kAccount, {email}));
    if (!marks || marks->empty()) return "?";
    std::string out;
    for (const auto& m : marks->front().mailbox_ids) out += (out.empty() ? "" : ",") + m;
    return out;
  }

  std::string server_where(const std::string& email) {
    auto e = server->object("Email", email);
    std::string out;
    if (e)
      if (const json::Value* m = e->find("mailboxIds"); m && m->if_object())
        for (const auto& [box, in] : *m->if_object()) out += (out.empty() ? "" : ",") + box;
    return out;
  }

  bool server_has_seen(const std::string& email) {
    auto e = server->object("Email", email);
    const json::Value* k = e ? e->find("keywords") : nullptr;
    return k && k->find("$seen");
  }

  // Once the server answers: every change and the message reach it.
  void expect_the_queue_goes_out(const std::string& outbox_id) {
    ASSERT_TRUE(run_until([&] { return online(); }));
    EXPECT_TRUE(run_until([&] {
      return server_has_seen("e1") && server_where("e2") == "archive" && server_where("e3") == "trash" &&
             server_where("e4") == "junk";
    })) << server_where("e2")
        << " " << server_where("e3") << " " << server_where("e4");
    EXPECT_TRUE(run_until([&] { return await(store->list_pending_ops(kAccount))->empty(); }));
    EXPECT_TRUE(reaches(outbox_id, store::OutboxState::sent));
    EXPECT_EQ(mail->delivery_count(), 1u);
  }
};

TEST_F(OfflineStart, AServerDownAtStartTakesEveryChangeAndSendAndSendsThemOnceItAnswers) {
  down = true;
  restart();
  auto restored = start();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->size(), 1u);
  ASSERT_TRUE(run_until([&] { return core_logs.count({"server unreachable at startup; staying offline"}) == 1; }));
  EXPECT_FALSE(online());

  change_everything();
  const std::string sent = send_offline();
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection, ConnectionState::offline);
  EXPECT_EQ(status->keychain_error, std::nullopt);
  auto waiting = await(core->unsent_work());
  ASSERT_TRUE(waiting);
  EXPECT_GT(waiting->pending_changes, 0u);
  EXPECT_EQ(waiting->unsent_messages, 1u);
  // What only the server has says so, and not that nobody is signed in.
  auto body = await(core->get_message_body(kAccount, "e1"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), CoreError::Kind::Offline);
  EXPECT_EQ(body.error().message(),
            "this message's body is not on this device yet; it is downloaded once Vantle reaches the server");

  down = false;
  advance(5ms);
  expect_the_queue_goes_out(sent);
}

// A server that takes the connection and never answers holds the session
// discovery for its whole time-out; nothing else waits for it.
TEST_F(OfflineStart, AServerThatNeverAnswersHoldsNothingUp) {
  hold = true;
  restart();
  const int before = discoveries;
  ASSERT_TRUE(start());
  ASSERT_TRUE(run_until([&] { return discoveries == before + 1; }));
  EXPECT_EQ(core_logs.count({"server unreachable at startup; staying offline"}), 0u) << "the discovery still waits";
  change_everything();
  EXPECT_FALSE(send_offline().empty());
  EXPECT_EQ(core_logs.count({"server unreachable at startup; staying offline"}), 0u) << "the discovery still waits";
}

TEST_F(OfflineStart, AKeychainThatCannotBeReadIsNamedAndTriedAgain) {
  auto locked = std::make_shared<LockedKeychain>(keychain);
  restart(locked);
  auto rx = core->subscribe();
  auto restored = start();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "keychain: the keyring is locked");
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->keychain_error, "the keyring is locked");
  EXPECT_EQ(status->connection, ConnectionState::offline);
  EXPECT_EQ(core_logs.count({"the keychain could not be read; staying offline until it can"}), 1u);
  // Listeners hear the state again, so the page reads the status anew.
  const std::vector<CoreEvent> heard = drain(rx);
  EXPECT_TRUE(std::ranges::any_of(heard, [](const CoreEvent& e) {
    const auto* s = e.as_sync();
    const auto* c = s ? s->as<sync::SyncEvent::Connection>() : nullptr;
    return c && c->state == ConnectionState::offline && !c->auth_failed;
  }));

  // Changes and sends wait on this device meanwhile.
  change_everything();
  const std::string sent = send_offline();

  // Tried again with back-off, and at the user's asking: still locked.
  advance(5ms);
  ASSERT_TRUE(run_until([&] { return clock->sleeps_ahead() == 1; }));
  auto again = await(core->reconnect());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "keychain: the keyring is locked");
  EXPECT_EQ(await(core->sync_status())->keychain_error, "the keyring is locked");
  EXPECT_EQ(core_logs.count({"the keychain could not be read; staying offline until it can"}), 1u) << "said once";

  locked->locked = false;
  ASSERT_TRUE(await(core->reconnect()));
  EXPECT_EQ(await(core->sync_status())->keychain_error, std::nullopt);
  expect_the_queue_goes_out(sent);
}

// No Secret Service at all (no session bus): the start says the keychain
// failed, in its own words, and the local copy takes changes all the same.
// Run with no bus, as the keychain's own such test is.
TEST_F(OfflineStart, NoSecretServiceIsNamedAsAKeychainFailure) {
  struct NoBus {
    std::optional<std::string> bus, display;
    static std::optional<std::string> get(const char* name) {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
    NoBus() : bus(get("DBUS_SESSION_BUS_ADDRESS")), display(get("DISPLAY")) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantle-no-bus", 1);
      ::setenv("DISPLAY", "", 1);
    }
    ~NoBus() {
      put("DBUS_SESSION_BUS_ADDRESS", bus);
      put("DISPLAY", display);
    }
  } no_bus;
  restart(std::make_shared<platform::OsKeychain>());
  auto restored = start();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), CoreError::Kind::Keychain);
  auto status = await(core->sync_status());
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->keychain_error);
  EXPECT_FALSE(status->keychain_error->empty());
  EXPECT_EQ(restored.error().message(), "keychain: " + *status->keychain_error);
  change_everything();
  EXPECT_FALSE(send_offline().empty());
}

}  // namespace
}  // namespace vantle::core::test
