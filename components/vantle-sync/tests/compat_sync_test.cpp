// The engine with its real steps against a server that uses every freedom
// the fake can switch on at once: a redirected session with relative URLs,
// Upgrade offers on every reply, push answered 204, null /set members, one
// change counter for every type, four calls per request and 64 objects per
// get, no /get without ids, malformed states refused as invalidArguments,
// contacts and calendars only under vendor names, gzip replies. A first
// sync, a polled incremental pass and the push of a local change.
#include <gtest/gtest.h>

#include <cstdio>

#include <vantle/sync/pass.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

class CompatSyncTest : public SyncFixture {
 protected:
  std::shared_ptr<SyncEngine> engine;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  std::size_t mail_changed = 0;

  void TearDown() override {
    events.reset();
    engine.reset();
    SyncFixture::TearDown();
  }

  static std::string email_id(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "e%03d", n);
    return text;
  }

  // An e-mail in the inbox, in a thread of its own, `n` minutes after a
  // fixed time.
  void put_email(int n) {
    const std::string id = email_id(n);
    char received[32];
    std::snprintf(received, sizeof received, "2026-03-01T%02d:%02d:00Z", n / 60, n % 60);
    server->put("Email", id,
                object_of(R"({"blobId":"B)" + id + R"(","threadId":"T)" + id +
                          R"(","mailboxIds":{"m1":true},"keywords":{},"size":100,"receivedAt":")" + received +
                          R"(","subject":"Subject )" + id +
                          R"(","preview":"","from":[{"name":null,"email":"a@example.test"}]})"));
    server->put("Thread", "T" + id, object_of(R"({"emailIds":[")" + id + R"("]})"));
  }

  Ids stored_email_ids() {
    auto c = store::test::raw_connection(dir.db());
    auto st = c.prepare("SELECT id FROM emails ORDER BY id");
    EXPECT_TRUE(st);
    Ids out;
    if (!st) return out;
    auto rows = st->all<std::string>();
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& [v] : *rows) out.push_back(v);
    return out;
  }

  // Until the pass under way has announced what it stored.
  bool wait_for_announcement() {
    const std::size_t before = mail_changed;
    return run_until([&] {
      for (auto& e : drain(*events)) {
        mail_changed += e.as<SyncEvent::MailChanged>() != nullptr;
        if (auto* c = e.as<SyncEvent::Connection>()) connections.push_back(c->state);
      }
      return mail_changed > before;
    });
  }

  void expect_states_match_the_server() {
    for (auto [type, name] : {std::pair{ObjectType::Mailbox, "Mailbox"}, std::pair{ObjectType::Email, "Email"},
                              std::pair{ObjectType::Thread, "Thread"}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(stored_state(type), server->state(name));
    }
  }

  std::vector<ConnectionState> connections;
};

TEST_F(CompatSyncTest, AFirstSyncAPolledPassAndALocalChangeWithEverySwitchOn) {
  server_options = {.max_calls_in_request = 4,
                    .max_objects_in_get = 64,
                    .redirect_well_known = true,
                    .relative_urls = true,
                    .upgrade_headers = true,
                    .push_disabled = true,
                    .null_set_members = true,
                    .shared_counter = true,
                    .refuse_null_ids = true,
                    .invalid_state_is_invalid_arguments = true,
                    .gzip = true,
                    .contacts = true,
                    .calendars = true,
                    .vendor_pim_capabilities = true};
  start_server();
  put_mailbox("m1", "Inbox", "inbox");
  put_mailbox("m2", "Archive", "archive");
  constexpr int kEmails = 150;  // more than two gets' worth
  for (int i = 1; i <= kEmails; ++i) put_email(i);

  engine = start_engine(default_sync_steps());
  events.emplace(engine->subscribe());
  wait_for_startup();
  advance(300ms);  // the debounce of the start-up request
  ASSERT_TRUE(wait_for_announcement());

  // A first sync: every e-mail, every state as the server has it.
  EXPECT_EQ(stored_email_ids().size(), static_cast<std::size_t>(kEmails));
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2"}));
  expect_states_match_the_server();
  // Contacts and calendars exist only under names the steps do not know.
  for (const auto& call : server->api_method_calls()) {
    EXPECT_FALSE(call.starts_with("Contact") || call.starts_with("AddressBook") || call.starts_with("Calendar"))
        << call;
  }
  EXPECT_EQ(logs.count({"skipping ContactCard sync"}), 1u);
  EXPECT_EQ(logs.count({"skipping Calendar/CalendarEvent sync"}), 1u);

  // The server changes mail, and its shared counter moves without a change
  // of the mailboxes; push is off, so the poll tick finds it.
  put_email(kEmails + 1);
  server->destroy("Email", email_id(1));
  server->destroy("Thread", "T" + email_id(1));
  server->bump_shared_counter();
  const std::size_t calls_before = server->api_method_calls().size();
  advance(60s);
  advance(300ms);
  ASSERT_TRUE(wait_for_announcement());

  Ids stored = stored_email_ids();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kEmails));
  EXPECT_EQ(stored.front(), email_id(2));
  EXPECT_EQ(stored.back(), email_id(kEmails + 1));
  // The mailboxes' state moved on with nothing else to do.
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2"}));
  expect_states_match_the_server();
  auto calls = server->api_method_calls();
  Ids incremental(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
  EXPECT_EQ(std::count(incremental.begin(), incremental.end(), "Email/query"), 0) << "no full re-fetch";

  // A local move goes to the server; its Email/set answer names nothing
  // created or destroyed, and says so with nulls.
  auto moved = await(engine->queue_mutation(kAccount, {email_id(2)}, "m1", "m2"));
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(wait_for_announcement());  // the local change itself
  advance(300ms);
  ASSERT_TRUE(wait_for_announcement());  // the pass that pushed it
  auto on_server = server->object("Email", email_id(2));
  ASSERT_TRUE(on_server);
  EXPECT_EQ(*json::write(*on_server->find("mailboxIds")), R"({"m2":true})");
  expect_states_match_the_server();

  // Push stayed off and quiet: polling all along, one event-source request
  // (the client waits out the switched-off push before it asks again), no
  // warning at all (a refused request or a failed pass would warn).
  ASSERT_TRUE(wait_for_push_disabled_wait());
  EXPECT_EQ(server->event_source_request_count(), 1u);
  EXPECT_EQ(connections, std::vector<ConnectionState>{ConnectionState::polling});
  EXPECT_EQ(logs.count({"WARN"}), 0u) << logs.lines().back();
  // Connections are kept despite the Upgrade offers: the dozens of requests
  // went over the first one, the push attempt (which may have taken it from
  // the pool) over one more, and the requests after it over one further.
  EXPECT_LE(server->http().connections_accepted(), 3u);
  // Every reply could come compressed (and one that did not inflate would
  // have failed its pass).
  for (const auto& r : server->http().requests()) {
    if (r.method != "POST") continue;
    const std::string* accept = r.header("Accept-Encoding");
    EXPECT_TRUE(accept && *accept == "gzip") << r.body;
  }
}

}  // namespace
}  // namespace vantle::sync::test
