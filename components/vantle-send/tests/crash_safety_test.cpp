// A runner killed with SIGKILL while an entry is sending, then started again
// on the same profile, delivers that mail exactly once: the start-up
// recovery sends it again and the stored idempotency key makes the service
// answer with its first reply.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <vantle/store/store.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include "store_test_support.hpp"

extern char** environ;

namespace vantle::send::test {
namespace {

using Route = testing::FakeMailService::Route;

pid_t spawn_runner(const std::filesystem::path& db, const std::string& url) {
  const std::string child = SEND_RUNNER_CHILD;
  const std::string db_text = db.string();
  std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(db_text.c_str()),
                             const_cast<char*>(url.c_str()), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("VANTLE_TEST_SEND_KEY=send-key");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
  return pid;
}

void kill_hard(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

template <class F>
bool eventually(F&& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SendCrashSafety, KilledWhileSendingThenRestartedDeliversExactlyOnce) {
  store::test::TempDir dir;
  testing::FakeMailService service;
  service.add_api_key("send-key", "send");
  // The service takes the message but the reply never comes: the child is
  // killed while the entry is in sending.
  testing::FakeMailService::Scripted held;
  held.handle = true;
  held.fault = testing::Reply::Fault::hold;
  service.script(Route::send, held);

  std::int64_t id = 0;
  {
    auto store = *store::Store::open(dir.db());
    store::DraftRow draft;
    draft.local_id = "draft-1";
    draft.account_id = "acct";
    draft.payload = R"({"from":{"email":"alice@example.test"},"to":[{"email":"bob@example.test"}],"subject":"Once"})";
    ASSERT_TRUE(store::test::run_await(store.save_draft(draft)));
    id = *store::test::run_await(store.enqueue_outbox("acct", "draft-1", "7d444840-9dc0-11d1-b245-5ffdce74fad2", 0));
  }

  const pid_t first = spawn_runner(dir.db(), service.base_url());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return service.delivery_count() == 1; }));
  kill_hard(first);

  auto store = *store::Store::open(dir.db());
  auto state = [&] { return (*store::test::run_await(store.get_outbox_entry(id)))->state; };
  EXPECT_EQ(state(), jmap::OutboxState::sending);

  const pid_t second = spawn_runner(dir.db(), service.base_url());
  ASSERT_GT(second, 0);
  const bool sent = eventually([&] { return state() == jmap::OutboxState::sent; });
  kill_hard(second);
  ASSERT_TRUE(sent);

  EXPECT_EQ(service.delivery_count(), 1u);
  const auto sends = service.requests(Route::send);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(*sends[0].header("Idempotency-Key"), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_EQ(*sends[1].header("Idempotency-Key"), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_FALSE(*store::test::run_await(store.get_draft("draft-1")));
}

}  // namespace
}  // namespace vantle::send::test
