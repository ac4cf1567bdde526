// A process that runs a send runner on a profile's vantle.db against a mail
// service, until it is killed: the crash-safety test kills it mid-send.
//   send_runner_child DB_FILE BASE_URL [--stop-after-sent]
// The send key is read from the environment (VANTLE_TEST_SEND_KEY). With
// --stop-after-sent the process stops itself (SIGSTOP) as soon as an entry's
// sent state is written, so the test can kill it at exactly that point.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/ferncast/send_client.hpp>
#include <vantle/send/send_runner.hpp>
#include <vantle/store/store.hpp>

int main(int argc, char** argv) {
  const bool stop_after_sent = argc == 4 && std::string_view(argv[3]) == "--stop-after-sent";
  if (argc != 3 && !stop_after_sent) {
    std::fprintf(stderr, "usage: send_runner_child DB_FILE BASE_URL [--stop-after-sent]\n");
    return 2;
  }
  const char* key = std::getenv("VANTLE_TEST_SEND_KEY");
  auto store = vantle::store::Store::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "send_runner_child: %s\n", store.error().message().c_str());
    return 1;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto client = vantle::ferncast::FernCastSendClient::create(io.get_executor(), argv[2],
                                                             vantle::base::Secret(key ? key : ""));
  if (!client) return 1;
  vantle::base::WatchSender<vantle::base::ConnectionState> connection(vantle::base::ConnectionState::push);
  auto runner = vantle::send::SendRunner::create(io.get_executor(), *store, *client, connection.subscribe(), nullptr,
                                                 {.tick = std::chrono::milliseconds(100)});
  if (stop_after_sent) runner->TEST_set_sent_hook([](std::int64_t) { ::raise(SIGSTOP); });
  runner->start();
  io.run();
  return 0;
}
