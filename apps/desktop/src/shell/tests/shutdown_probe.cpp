// The application's end as a process of its own, for the shutdown test: it
// opens the profile, brings the account back (the keys come on the command
// line, into an in-memory keychain), makes one change through the page's
// command bridge while the store's writer is busy with a slow write (a slow
// disk), and ends at once as the application does when its window closes:
// "ordered" runs the application's end; "abrupt" only stops agent access
// and exits, as the application used to.
//   shutdown_probe PROFILE KEYCHAIN_USER KEYCHAIN_SECRET ACCOUNT EMAIL ordered|abrupt
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <vantle/base/log.hpp>
#include <vantle/mcp/manager.hpp>
#include <vantle/platform/keychain.hpp>

#include "bridge.hpp"
#include "setup.hpp"
#include "shutdown.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace vantle::desktop;
  if (argc != 7) {
    std::fprintf(stderr, "usage: shutdown_probe PROFILE USER SECRET ACCOUNT EMAIL ordered|abrupt\n");
    return 2;
  }
  const std::string_view mode = argv[6];
  // Standard output is the test's: the answer line only.
  vantle::base::install_logging(vantle::base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                                [](vantle::base::Level, std::string_view line) {
                                  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                                });
  asio::thread_pool runtime(3);
  auto ex = runtime.get_executor();
  SetupOptions setup;
  setup.profile_dir = argv[1];
  auto keychain = std::make_shared<vantle::platform::MemoryKeychain>();
  if (!keychain->set(argv[2], vantle::base::Secret(std::string(argv[3])))) return 3;
  setup.keychain = keychain;
  auto state = setup_app(ex, setup);
  if (!state) {
    std::fprintf(stderr, "shutdown_probe: %s\n", state.error().c_str());
    return 3;
  }
  asio::co_spawn(ex, startup_task(*state), asio::use_future).get();

  // The writer's next job takes a while; the change queues behind it.
  asio::co_spawn(
      ex,
      (*state)->core->store().write([](vantle::store::Connection&) -> std::expected<void, vantle::store::StoreError> {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {};
      }),
      asio::detached);
  auto commands = std::make_shared<CommandGate>();
  InvokeBridge bridge(ex, *state, commands);
  const std::string args = std::string(R"({"p":{"accountId":")") + argv[4] + R"(","emailIds":[")" + argv[5] +
                           R"("],"add":["$flagged"],"remove":[]}})";
  bridge(Invoke{"set_keywords", args, [](InvokeAnswer answer) {
                  std::printf("answered %s\n", answer ? answer->c_str() : answer.error().c_str());
                  std::fflush(stdout);
                }});

  // The window has closed.
  if (mode == "ordered") {
    shut_down(ex, *state, commands.get(), std::chrono::steady_clock::now() + kShutdownBound);
  } else {
    if (auto mcp = (*state)->mcp) asio::co_spawn(ex, mcp->shutdown(), asio::use_future).wait();
  }
  std::fflush(stdout);
  ::_exit(0);
}
