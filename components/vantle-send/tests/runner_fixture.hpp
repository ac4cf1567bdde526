// The send runner's test bench: a real store in a temporary folder, the
// fake mail service on loopback with the REST send client pointed at it, a
// clock moved by hand, the connection watch, and an io_context on a thread
// of its own so that a started runner can run beside the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/ferncast/send_client.hpp>
#include <vantle/send/send_runner.hpp>
#include <vantle/store/store.hpp>
#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/log_capture.hpp>
#include <vantle/test/store.hpp>

namespace vantle::send::test {

using base::ConnectionState;
using base::ManualClock;
using namespace std::chrono_literals;

inline std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RunnerBench : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "acct-1";

  // Log lines of the runner's targets while the bench lives.
  vantle::test::LogCapture logs{"vantle_send=debug,vantle_ferncast=info,warn"};
  store::test::TempDir dir;
  testing::FakeMailService service;
  // Starts at the wall clock, so entry ages (from the store's created_at)
  // read as in real use. The runner's tick and its stop's grace wait on it
  // too.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(wall_now());
  base::WatchSender<ConnectionState> connection{ConnectionState::push};
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread{[this] { io.run(); }};
  // After the io_context, so that it goes first: a read still out when a
  // test ends (one an aborted runner stopped awaiting) delivers its reply
  // into a context that is stopped, not into one being torn down.
  store::Store store = *store::Store::open(dir.db());
  SendRunnerOptions options{.tick = std::chrono::hours(1)};
  std::shared_ptr<SendRunner> runner;
  std::optional<base::BroadcastReceiver<store::OutboxEntry>> events;

  RunnerBench() { service.add_api_key("send-key", "send"); }

  ~RunnerBench() override {
    if (runner) await(runner->stop());
    runner.reset();
    events.reset();
    work.reset();
    io.stop();
    io_thread.join();
  }

  // Runs `a` on the bench's io_context and waits for it.
  template <class T>
  T await(boost::asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v));
    });
    return f.get();
  }
  void await(boost::asio::awaitable<void> a) {
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e) {
      if (e)
        p.set_exception(e);
      else
        p.set_value();
    });
    f.get();
  }

  std::shared_ptr<MailSender> rest_sender() {
    return *ferncast::FernCastSendClient::create(io.get_executor(), service.base_url(), base::Secret("send-key"),
                                                 {.request_timeout = std::chrono::milliseconds(2'000)});
  }

  // A runner over the REST client (or `sender`), not started.
  SendRunner& make_runner(std::shared_ptr<MailSender> sender = nullptr) {
    if (!sender) sender = rest_sender();
    runner = SendRunner::create(io.get_executor(), store, std::move(sender), connection.subscribe(), clock, options);
    events.emplace(runner->subscribe());
    return *runner;
  }

  std::string save_draft(std::string local_id, std::string payload) {
    store::DraftRow row;
    row.local_id = std::move(local_id);
    row.account_id = kAccount;
    row.payload = std::move(payload);
    return *await(store.save_draft(std::move(row)));
  }
  std::string save_draft(std::string local_id = "draft-1") {
    return save_draft(
        std::move(local_id),
        R"({"from":{"name":"Alice","email":"alice@example.test"},"to":[{"name":"Bob","email":"bob@example.test"}],)"
        R"("subject":"Lunch","textBody":"At noon?"})");
  }

  store::OutboxEntry enqueue(const std::string& draft = "draft-1") {
    auto e = await(runner->enqueue(kAccount, draft));
    EXPECT_TRUE(e) << e.error().debug();
    return *e;
  }

  store::OutboxRow row(const std::string& id) { return **await(store.get_outbox_entry(std::stoll(id))); }
  std::optional<store::DraftRow> draft(const std::string& id = "draft-1") { return *await(store.get_draft(id)); }

  void pass() {
    auto r = await(runner->run_pass());
    ASSERT_TRUE(r) << r.error().debug();
  }

  // The states published since the last call, in order.
  std::vector<store::OutboxState> published() {
    std::vector<store::OutboxState> out;
    for (;;) {
      auto e = events->try_recv();
      if (!e) break;
      out.push_back(e->state);
    }
    return out;
  }

  // Waits (for a started runner) until the entry is in `state`; the bound
  // only ends a test that is already failing.
  bool wait_for_state(const std::string& id, store::OutboxState state) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      if (row(id).state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Moves the clock on by a tick and waits until the started runner has
  // made the pass that sets off and waits for its next tick: how a test
  // knows that a pass ran and what it did not do. The bound only ends a
  // test that is already failing.
  bool tick() {
    clock->advance(options.tick);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock->sleeps_ahead() == 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Moves an entry along with the store alone, as another actor would.
  void force(const std::string& id, store::OutboxState from, store::OutboxState to) {
    ASSERT_TRUE(*await(store.transition_outbox(std::stoll(id), from, to, store::OutboxPatch{})));
  }
};

}  // namespace vantle::send::test
