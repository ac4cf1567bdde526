// A runner killed with SIGKILL while an entry is sending, then started again
// on the same profile, delivers that mail exactly once: the start-up
// recovery sends it again and the stored idempotency key makes the service
// answer with its first reply. Killed again right after it wrote "sent", it
// leaves no draft behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <vantle/store/store.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/store.hpp>

extern char** environ;

namespace vantle::send::test {
namespace {

using Route = testing::FakeMailService::Route;

pid_t spawn_runner(const std::filesystem::path& db, const std::string& url, bool stop_after_sent = false) {
  const std::string child = SEND_RUNNER_CHILD;
  const std::string db_text = db.string();
  std::string flag = "--stop-after-sent";
  std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(db_text.c_str()),
                             const_cast<char*>(url.c_str())};
  if (stop_after_sent) argv.push_back(flag.data());
  argv.push_back(nullptr);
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

// Waits until the child stops itself; false when it ended instead.
bool wait_until_stopped(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WUNTRACED) != pid) return false;
  return WIFSTOPPED(status);
}

// The service's deliveries as they happen, for the test thread to wait on.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

TEST(SendCrashSafety, KilledWhileSendingOrRightAfterSentDeliversExactlyOnceAndLeavesNoDraft) {
  store::test::TempDir dir;
  Deliveries seen;
  testing::FakeMailServiceOptions options;
  options.on_delivery = [&](const testing::FakeDelivery&) {
    std::lock_guard lock(seen.mutex);
    ++seen.count;
    seen.changed.notify_all();
  };
  testing::FakeMailService service(options);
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
  ASSERT_TRUE(seen.wait_for(1));
  kill_hard(first);

  auto store = *store::Store::open(dir.db());
  auto entry = [&] { return *store::test::run_await(store.get_outbox_entry(id)); };
  EXPECT_EQ(entry()->state, store::OutboxState::sending);

  // The next run sends it again with the same key, and is killed the moment
  // "sent" is written: the draft must already be gone with it, or the user
  // would find a draft of a delivered message whose Send delivers again.
  const pid_t second = spawn_runner(dir.db(), service.base_url(), true);
  ASSERT_GT(second, 0);
  const bool stopped = wait_until_stopped(second);
  kill_hard(second);
  ASSERT_TRUE(stopped) << "the runner ended before it recorded the send";

  EXPECT_EQ(entry()->state, store::OutboxState::sent);
  EXPECT_FALSE(*store::test::run_await(store.get_draft("draft-1")));
  EXPECT_EQ(entry()->subject, "Once");
  // Nothing is left for a later run to send.
  EXPECT_TRUE(store::test::run_await(store.due_outbox(std::numeric_limits<std::int64_t>::max()))->empty());
  EXPECT_TRUE(store::test::run_await(store.requeue_sending_outbox())->empty());

  EXPECT_EQ(service.delivery_count(), 1u);
  const auto sends = service.requests(Route::send);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(*sends[0].header("Idempotency-Key"), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_EQ(*sends[1].header("Idempotency-Key"), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
}

}  // namespace
}  // namespace vantle::send::test
