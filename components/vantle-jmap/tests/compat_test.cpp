// The client against servers that use the freedoms RFC 8620/8621 leave them:
// redirects and relative URLs, Upgrade offers on every reply, push switched
// off, small limits, other names for the contacts and calendars
// capabilities, compressed replies, states they refuse as malformed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/json/text.hpp>
#include <vantle/test/log_capture.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include "jmap_test_support.hpp"

namespace vantle::jmap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeJmapOptions;
using testing::FakeJmapServer;
using vantle::test::run_coro;

using test::get_args;
using test::kAccount;
using test::send;

TEST(DeployedServer, RedirectUpgradeOffersAndDisabledPushOnOneReusedConnection) {
  asio::io_context io;
  FakeJmapServer server({.redirect_well_known = true,
                         .relative_urls = true,
                         .upgrade_headers = true,
                         .push_disabled = true,
                         .gzip = true});
  ClientSettings settings;
  // Ten minutes' wait after a 204 against a back-off of at least half an
  // hour, on a clock the test moves: the second attempt comes exactly when
  // the first has waited the interval of a server with push switched off.
  auto clock = std::make_shared<base::ManualClock>();
  settings.push.backoff_unit = std::chrono::duration<double>(3600.0);
  settings.push.disabled_retry = std::chrono::minutes(10);
  settings.push.random = [] { return 0.0; };
  settings.push.clock = clock;
  auto client = test::connect_client(io, server, settings);
  ASSERT_TRUE(client);

  // Relative URLs are taken from where the session was finally read.
  EXPECT_EQ(client->api_url().str(), server.base_url() + "/jmap/");
  for (int i = 0; i < 3; ++i) {
    Batch b(*client);
    b.mailbox_get(get_args());
    auto reply = send(io, std::move(b));
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }
  // "Connection: Upgrade" on every reply does not stop reuse: the redirect,
  // the session and three API requests went over one connection.
  EXPECT_EQ(server.http().connections_accepted(), 1u);
  EXPECT_EQ(client->http()->stats().connections, 1u);

  // Push answered 204: no stream, no warning, and the next attempt waits
  // for the interval of a server with push switched off (not the back-off
  // of a failure, and not nothing), then waits again.
  vantle::test::LogCapture warnings;
  auto handle = client->event_source(io.get_executor());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  run_coro(io, [](FakeJmapServer& s, base::ManualClock& clock, PushHandle& h) -> asio::awaitable<void> {
    // Until the task waits after the given number of attempts.
    const auto waiting_after = [&](std::size_t attempts) -> asio::awaitable<bool> {
      for (int i = 0; i < 5000; ++i) {
        if (s.event_source_request_count() == attempts && clock.sleeps_ahead() == 1) co_return true;
        co_await vantle::test::sleep_for(2ms);
      }
      co_return false;
    };
    EXPECT_TRUE(co_await waiting_after(1));
    clock.advance(std::chrono::minutes(10) - 1ms);
    EXPECT_EQ(clock.sleeps_ahead(), 1u) << "woke before the interval";
    EXPECT_EQ(s.event_source_request_count(), 1u);
    clock.advance(1ms);
    EXPECT_TRUE(co_await waiting_after(2));
    EXPECT_NE(h.status.borrow(), PushStatus::Open);
    h.task.abort();
    (void)co_await h.task.join();
  }(server, *clock, *handle));
  auto seen = server.http().requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/jmap/eventsource/?types=*&closeafter=no&ping=30");
  EXPECT_TRUE(warnings.lines().empty()) << warnings.lines().front();
}

TEST(DeployedServer, ContactsAndCalendarsOfferedOnlyUnderVendorNames) {
  asio::io_context io;
  FakeJmapServer server({.contacts = true, .calendars = true, .vendor_pim_capabilities = true});
  auto client = test::connect_client(io, server);
  ASSERT_TRUE(client);
  const Session& s = client->session();
  const SessionAccount& account = s.accounts.at(kAccount);
  for (std::string_view standard : {contacts_capability, calendars_capability}) {
    SCOPED_TRACE(standard);
    EXPECT_FALSE(s.capabilities.contains(std::string(standard)));
    EXPECT_FALSE(account.account_capabilities.contains(std::string(standard)));
  }
  EXPECT_TRUE(account.account_capabilities.contains(std::string(FakeJmapServer::kVendorContacts)));
  EXPECT_TRUE(account.account_capabilities.contains(std::string(FakeJmapServer::kVendorCalendars)));

  // Asking under the standard names fails the whole request, which is why
  // those kinds are left out for such an account; mail is unaffected.
  Batch pim(*client);
  pim.address_book_get(get_args());
  auto refused = send(io, std::move(pim));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "malformed server response: api request: http 400 Bad Request");
  Batch mail(*client);
  mail.mailbox_get(get_args());
  EXPECT_TRUE(send(io, std::move(mail)).has_value());
}

TEST(DeployedServer, ACompressedReplyIsCappedByItsInflatedSize) {
  asio::io_context io;
  FakeJmapServer server({.gzip = true, .gzip_padding = 4 * 1024 * 1024});
  ClientSettings settings;
  settings.max_api_reply_bytes = 256 * 1024;
  auto client = test::connect_client(io, server, settings);
  ASSERT_TRUE(client);
  const auto before = client->http()->stats().bytes_received;
  Batch b(*client);
  b.mailbox_get(get_args());
  auto sent = send(io, std::move(b));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "http error: response body too large: inflates to over 262144 bytes");
  // What came over the wire was well under the cap: only inflating shows
  // the reply's size.
  EXPECT_LT(client->http()->stats().bytes_received - before, 64u * 1024);
  EXPECT_EQ(*server.http().requests().back().header("Accept-Encoding"), "gzip");
}

TEST(DeployedServer, RefusesRequestsOverItsLimitsWithTheRfcErrors) {
  asio::io_context io;
  FakeJmapServer server({.max_calls_in_request = 4, .max_objects_in_get = 64, .max_objects_in_set = 2});
  auto client = test::connect_client(io, server);
  ASSERT_TRUE(client);
  server.put("Email", "e1", json::Object());

  // Straight to the server, past the client's own splitting.
  json::Array calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(
        json::Array{"Mailbox/get", json::Object::from_members({{"accountId", kAccount}}), "c" + std::to_string(i)});
  http::Request r;
  r.method = "POST";
  r.url = client->api_url();
  r.headers = {{"Content-Type", "application/json"}};
  r.body = *json::write(json::Object::from_members(
      {{"using", json::Array{std::string(core_capability), std::string(mail_capability)}}, {"methodCalls", calls}}));
  auto raw = run_coro(io, client->http()->send(std::move(r)));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->status, 400u);
  auto problem = json::parse(raw->body);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem->find("type")->if_string(), "urn:ietf:params:jmap:error:limit");
  EXPECT_EQ(*problem->find("limit")->if_string(), "maxCallsInRequest");

  // Objects per call: method errors, the rest of the request goes on.
  Batch b(*client);
  GetArgs many = get_args(std::vector<std::string>(65, "e1"));
  auto too_many_gets = b.mailbox_get(many);
  EmailGetArgs all;
  all.account_id = kAccount;
  auto null_ids = b.email_get(all);  // refused only where refuse_null_ids is on
  SetArgs set;
  set.account_id = kAccount;
  set.destroy = {"e1", "e2", "e3"};
  auto too_many_sets = b.email_set(set);
  auto reply = send(io, std::move(b));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  using Got = GetResponse<json::Value>;
  EXPECT_EQ(read_response<Got>(*reply, too_many_gets, "Mailbox/get").error().server()->error_type, "requestTooLarge");
  EXPECT_TRUE(read_response<Got>(*reply, null_ids, "Email/get").has_value());
  EXPECT_EQ(read_email_set(*reply, too_many_sets).error().server()->error_type, "requestTooLarge");
  EXPECT_TRUE(server.object("Email", "e1").has_value());  // nothing of the refused set was done
}

TEST(ChangesFallback, ForgottenAndMalformedStatesBothCallForAFullFetch) {
  struct Case {
    const char* name;
    MethodError error;
    ChangesFallback want;
  } cases[] = {
      {"too old", {MethodError::Server{"cannotCalculateChanges", std::nullopt}}, ChangesFallback::cannot_calculate},
      {"malformed", {MethodError::Server{"invalidArguments", "bad sinceState"}}, ChangesFallback::invalid_state},
      {"server failure", {MethodError::Server{"serverFail", std::nullopt}}, ChangesFallback::none},
      {"letter case differs", {MethodError::Server{"CannotCalculateChanges", std::nullopt}}, ChangesFallback::none},
      {"no answer", {MethodError::NotFound{"c0"}}, ChangesFallback::none},
      {"undecodable answer", {MethodError::Decode{"Email/changes", "x"}}, ChangesFallback::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changes_fallback(c.error), c.want);
    EXPECT_EQ(needs_full_fetch(c.error), c.want != ChangesFallback::none);
  }

  // And as the fake answers them, in both of its modes.
  for (bool invalid_arguments : {false, true}) {
    SCOPED_TRACE(invalid_arguments ? "invalidArguments server" : "cannotCalculateChanges server");
    asio::io_context io;
    FakeJmapServer server({.shared_counter = true, .invalid_state_is_invalid_arguments = invalid_arguments});
    auto client = test::connect_client(io, server);
    ASSERT_TRUE(client);
    server.put("Email", "e1", json::Object());
    server.truncate_change_log("Email");
    Batch b(*client);
    auto malformed = b.email_changes(ChangesArgs{kAccount, "not-a-state", std::nullopt});
    auto forgotten = b.email_changes(ChangesArgs{kAccount, "0", std::nullopt});
    auto reply = send(io, std::move(b));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto m = read_changes(*reply, malformed, "Email/changes");
    auto f = read_changes(*reply, forgotten, "Email/changes");
    ASSERT_FALSE(m.has_value());
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(changes_fallback(m.error()),
              invalid_arguments ? ChangesFallback::invalid_state : ChangesFallback::cannot_calculate);
    EXPECT_EQ(changes_fallback(f.error()), ChangesFallback::cannot_calculate);
  }
}

}  // namespace
}  // namespace vantle::jmap
