// The time limit of a kept-alive connection's wait for its next request,
// three ways: the server's Deadline (components/vantle-mcp/src/http_io.hpp,
// one timer left armed across requests), a steady_timer armed and
// cancelled around each wait, and base::race of the read and the clock's
// sleep. A client thread sends 64 bytes over loopback and reads them back,
// the server waiting for each under a 30 s limit; printed is the median
// time of a round trip over the repetitions, the three interleaved so that
// a change of the machine's load falls on all of them. Count the timer's
// system calls with strace -f -c and the third argument (A, B or C) to run
// one way alone:
//   taskset -c 6,7 bench_mcp_deadline [ROUND_TRIPS [REPETITIONS [A|B|C]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/race.hpp>

#include "http_io.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto limit = std::chrono::seconds(30);

enum class Way { deadline, timer_per_wait, race };

// Waits for each of `n` requests under the limit and sends it back.
asio::awaitable<void> serve(tcp::socket& s, Way way, int n) {
  vantle::mcp::detail::Deadline deadline(s);
  asio::steady_timer timer(s.get_executor());
  auto clock = vantle::base::system_clock();
  char buf[64];
  for (int i = 0; i < n; ++i) {
    boost::system::error_code ec;
    std::size_t got = 0;
    if (way == Way::deadline) {
      deadline.expires_after(limit);
      std::tie(ec, got) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      deadline.expires_never();
    } else if (way == Way::timer_per_wait) {
      timer.expires_after(limit);
      timer.async_wait([&s](boost::system::error_code e) {
        if (!e) s.close();
      });
      std::tie(ec, got) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      timer.cancel();
    } else {
      auto read = [&]() -> asio::awaitable<void> {
        std::tie(ec, got) = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      };
      if (co_await vantle::base::race(read(), clock->sleep_until(clock->after(limit))) != 0) co_return;
    }
    if (ec) co_return;
    asio::write(s, asio::buffer(buf, got), ec);
  }
}

// Microseconds a round trip.
double run(Way way, int n) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket server(io);
  asio::io_context cio;
  tcp::socket client(cio);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  server.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    char b[64] = {};
    for (int i = 0; i < n; ++i) {
      asio::write(client, asio::buffer(b));
      asio::read(client, asio::buffer(b));
    }
  });
  asio::co_spawn(io, serve(server, way, n), asio::detached);
  io.run();
  sender.join();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
  const char only = argc > 3 ? argv[3][0] : 0;
  std::vector<double> times[3];
  for (int r = 0; r < repetitions; ++r) {
    for (int w = 0; w < 3; ++w) {
      if (!only || only == 'A' + w) times[w].push_back(run(static_cast<Way>(w), n));
    }
  }
  std::printf("us a round trip, median of %d x %d: Deadline %.2f, timer per wait %.2f, race with the clock %.2f\n",
              repetitions, n, median(times[0]), median(times[1]), median(times[2]));
}
