// The log at its most verbose holds none of the secrets the program handles:
// a password sign-in with a one-time code, a single sign-on whose redirect
// carries the session token, an update check whose manifest is redirected
// to a signed address, and a send, all over real loopback HTTP against the
// fake mail service, with every line of every target captured.
#include <sodium.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/testing/fake_service.hpp>
#include <vantle/testing/following_browser.hpp>
#include <vantle/testing/http_server.hpp>

#include <vantle/test/store.hpp>
#include "updater.hpp"

namespace vantle::desktop {
namespace {

namespace asio = boost::asio;
using testing::RecordedRequest;
using testing::Reply;

// Every line every target writes, from the most verbose filter on.
class AllLines {
 public:
  AllLines() {
    base::install_logging(*base::LogFilter::parse("trace"), [this](base::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line).append("\n");
    });
  }
  ~AllLines() {
    base::install_logging(base::LogFilter::default_filter(), [](base::Level, std::string_view) {});
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A minisign public key line, for an updater that only checks.
std::string public_key() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string raw = "Ed" + std::string(8, 'k') + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class LogSecretsTest : public ::testing::Test {
 protected:
  AllLines logs;  // first, so that it sees everything
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  store::test::TempDir dir;

  ~LogSecretsTest() override {
    work.reset();
    io.stop();
    runner.join();
  }

  template <class T>
  T await(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

TEST_F(LogSecretsTest, ASignInAnUpdateCheckAndASendLogNoSecret) {
  testing::FakeMailServiceOptions options;
  options.password = "pw-Tr0ub4dor&3";
  options.mfa_code = "731946";
  options.providers = {testing::FakeOidcProvider{}};
  testing::FakeService service(options);
  const std::string host = service.base_url();
  std::set<std::string> secrets = {options.password, *options.mfa_code};

  auto browser = std::make_shared<testing::FollowingBrowser>();
  // The runner's clock, moved by the test past the undo window.
  auto clock = std::make_shared<base::ManualClock>(1'800'000'000);
  {
    auto opened = core::Core::open(io.get_executor(), dir.path(), std::make_shared<platform::MemoryKeychain>());
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<core::Core> core = *opened;
    core::SignInOptions sign_in;
    sign_in.browser = browser;
    core->set_sign_in_options(sign_in);
    core::SendSettings sending;
    sending.clock = clock;
    sending.runner.tick = std::chrono::milliseconds(20);
    core->set_send_settings(std::move(sending));

    // A password, then the one-time code.
    auto challenge = await(core->login_password(host, options.email, base::Secret(options.password)));
    ASSERT_TRUE(challenge) << challenge.error();
    auto* mfa = std::get_if<core::MfaRequired>(&challenge->result);
    ASSERT_TRUE(mfa);
    secrets.insert(std::string(mfa->mfa_token.expose()));
    auto verified = await(core->verify_mfa_code(host, base::Secret(std::string(mfa->mfa_token.expose())),
                                                base::Secret(*options.mfa_code)));
    ASSERT_TRUE(verified) << verified.error();

    // Single sign-on: the service sends the browser back with the token.
    auto sso = await(core->login_oidc(host, "acme"));
    ASSERT_TRUE(sso) << sso.error();
    browser->wait_for_pages();

    // A send through the outbox, past its undo window.
    auto events = core->subscribe();
    auto account = (*sso)[0].id;
    auto saved = await(core->save_draft(*json::parse(R"({"accountId":")" + account +
                                                     R"(","from":{"name":null,"email":")" + options.email +
                                                     R"("},"to":[{"name":null,"email":"bob@example.test"}],)"
                                                     R"("subject":"Lunch","textBody":"At noon?"})")));
    ASSERT_TRUE(saved) << saved.error();
    auto entry = await(core->send_draft(*saved));
    ASSERT_TRUE(entry) << entry.error();
    clock->advance(std::chrono::seconds(11));
    auto sent = await([](base::BroadcastReceiver<core::CoreEvent> rx, std::string id) -> asio::awaitable<bool> {
      for (;;) {
        auto e = co_await rx.recv();
        if (!e && e.error().closed()) co_return false;
        if (!e) continue;  // lagged: the rest still comes
        if (auto* o = std::get_if<store::OutboxEntry>(&e->value); o && o->id == id) {
          if (o->state == store::OutboxState::sent) co_return true;
          if (o->state == store::OutboxState::failed || o->state == store::OutboxState::failed_retryable)
            co_return false;
        }
      }
    }(std::move(events), entry->id));
    ASSERT_TRUE(sent);
    EXPECT_EQ(service.mail().delivery_count(), 1u);
    core.reset();
  }

  // An update check whose address and redirect carry credentials.
  testing::HttpServer release;
  const std::string port = std::to_string(release.port());
  release.route("GET", "/latest/latest.json", [port](const RecordedRequest&) {
    Reply r = Reply::text(302);
    r.headers.push_back({"Location", "http://cdn-user:cdn-pa55@127.0.0.1:" + port +
                                         "/cdn/latest.json?X-Signature=cdn-s1gn4ture#frag-t0ken"});
    return r;
  });
  release.route("GET", "/cdn/latest.json",
                [](const RecordedRequest&) { return Reply::json(R"({"version":"0.0.1"})"); });
  UpdaterConfig updates;
  updates.endpoint = "http://rel-user:rel-pa55@127.0.0.1:" + port +
                     "/latest/latest.json?channel=stable&token=upd-t0ken";
  updates.public_key = public_key();
  updates.current_version = "0.1.0";
  updates.allow_loopback_http = true;
  auto updater = Updater::create(io.get_executor(), updates);
  ASSERT_TRUE(updater) << updater.error();
  auto checked = await((*updater)->check());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->has_value());
  secrets.insert({"rel-pa55", "upd-t0ken", "cdn-pa55", "cdn-s1gn4ture", "frag-t0ken"});

  // Every credential that went over the wire: session tokens, both keys.
  for (const auto& r : service.jmap().http().requests()) {
    if (const std::string* auth = r.header("Authorization"); auth && auth->starts_with("Bearer "))
      secrets.insert(auth->substr(7));
  }
  for (const auto& [key, scope] : service.mail().minted_keys()) secrets.insert(key);
  EXPECT_GE(secrets.size(), 12u) << "fewer secrets were handled than the test means to look for";

  const std::string text = logs.text();
  // The log was written at its most verbose through all of it.
  for (const char* expected : {"following redirect status=302 to=http://127.0.0.1:", "ferncast accepted send", "DEBUG"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    const auto at = text.find(secret);
    EXPECT_EQ(at, std::string::npos) << "the log holds \"" << secret << "\" in:\n"
                                     << (at == std::string::npos ? "" : text.substr(text.rfind('\n', at) + 1, 300));
  }
}

}  // namespace
}  // namespace vantle::desktop
