// The application's end: a change the user makes just before quitting,
// still being written when the window closes, is in the store when the
// process has ended and reaches the server on the next start (the server
// could not take it while the application ended). The ending
// process is a real one (shutdown_probe, over a real profile against the
// fake mail service and JMAP server of this test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vantle/core/core.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/generated_mail.hpp>

#include "setup.hpp"
#include "shutdown.hpp"

extern char** environ;

namespace vantle::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "demo@example.test";

template <class A>
auto wait(asio::thread_pool& pool, A awaitable) {
  return asio::co_spawn(pool, std::move(awaitable), asio::use_future).get();
}

class ShutdownTest : public ::testing::Test {
 protected:
  testing::FakeMailServiceOptions service_options;
  std::unique_ptr<testing::FakeJmapServer> jmap;
  std::unique_ptr<testing::FakeMailService> service;
  asio::thread_pool runtime{3};
  fs::path profile;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::string email_id;

  void SetUp() override {
    char tmpl[] = "/tmp/vantle-shutdown-test-XXXXXX";
    profile = mkdtemp(tmpl);
    service_options.email = kEmail;
    service_options.password = "demo";
    service_options.receive_key = "receive-shutdown-test";
    jmap = std::make_unique<testing::FakeJmapServer>(
        testing::FakeJmapOptions{.account_id = kEmail, .username = kEmail});
    jmap->require_bearer(service_options.receive_key);
    testing::put_generated_mail(*jmap, 20);
    email_id = jmap->ids("Email").front();
    service = std::make_unique<testing::FakeMailService>(jmap->http(), service_options);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(profile, ec);
  }

  std::shared_ptr<AppState> open() {
    SetupOptions setup;
    setup.profile_dir = profile;
    setup.keychain = keychain;
    auto state = setup_app(runtime.get_executor(), setup);
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? *state : nullptr;
  }

  void end(std::shared_ptr<AppState> state) {
    EXPECT_TRUE(
        shut_down(runtime.get_executor(), std::move(state), nullptr, Clock::now() + std::chrono::seconds(30)).in_time());
  }

  // Signed in and synced once, then ended as the application ends.
  void sign_in_and_sync() {
    auto state = open();
    ASSERT_TRUE(state);
    auto core = state->core;
    auto signed_in = wait(runtime,
                          core->login_password(service->base_url(), kEmail, base::Secret(std::string("demo"))));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    ASSERT_TRUE(until([&] {
      auto status = wait(runtime, core->sync_status());
      return status && status->last_synced_at && !status->syncing_phase;
    }));
    end(std::move(state));
  }

  // Waits for something another process or thread does; the bound only
  // guards against a hang.
  static bool until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs the probe to its end; its standard output.
  std::string run_probe(const char* mode) {
    const std::string user = service->base_url() + ":" + kEmail;
    auto secret = keychain->get(user);
    EXPECT_TRUE(secret && *secret);
    const std::string keys((*secret)->expose());
    const fs::path out = profile / "probe.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{VANTLE_SHUTDOWN_PROBE, profile.string(), user, keys, kEmail, email_id, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, VANTLE_SHUTDOWN_PROBE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool flagged_on_server() {
    auto email = jmap->object("Email", email_id);
    if (!email) return false;
    const json::Value* keywords = email->find("keywords");
    return keywords && keywords->find("$flagged");
  }

  std::size_t pending_changes(const std::shared_ptr<AppState>& state) {
    auto ops = wait(runtime, state->core->store().list_pending_ops(kEmail));
    EXPECT_TRUE(ops);
    return ops ? ops->size() : 0;
  }
};

TEST_F(ShutdownTest, AChangeStillBeingWrittenWhenTheWindowClosesIsKeptAndReachesTheServerOnTheNextStart) {
  sign_in_and_sync();
  // The server cannot take changes while the application ends.
  jmap->fail_method("Email/set", "serverUnavailable");
  EXPECT_EQ(run_probe("ordered"), "answered null\n");
  ASSERT_FALSE(flagged_on_server());
  jmap->fail_method("Email/set", "");

  // The next start: the change waits in the store, and goes out once online.
  auto state = open();
  ASSERT_TRUE(state);
  EXPECT_EQ(pending_changes(state), 1u);
  wait(runtime, startup_task(state));
  EXPECT_TRUE(until([&] { return flagged_on_server(); }));
  EXPECT_TRUE(until([&] { return pending_changes(state) == 0; }));
  end(std::move(state));
}

// What the test above guards against: ending the process as soon as the
// window has closed loses the change the page had just sent.
TEST_F(ShutdownTest, EndingAtOnceLosesTheChange) {
  sign_in_and_sync();
  EXPECT_EQ(run_probe("abrupt"), "");
  auto state = open();
  ASSERT_TRUE(state);
  EXPECT_EQ(pending_changes(state), 0u);
  end(std::move(state));
  EXPECT_FALSE(flagged_on_server());
}

}  // namespace
}  // namespace vantle::desktop
