/*
 * Exercises the loopback listener, the accept loop and the set of open connections, using real
 * sockets on ports the system picks. The accept tests open a listener, hand it to a helper that
 * runs the loop on the test's own thread, and look at the error code the loop ends with. A close
 * or a cancellation ends it without an error, while a broken listener ends it with one. The
 * remaining tests need no sockets: one sorts error codes into transient and final, the other
 * follows entries through a stop of their set.
 */
#include <vantle/base/loopback_listener.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vantle::base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the accept loop on `io` until it ends, with `cancel` bound to it when given.
boost::system::error_code run_accept_loop(asio::io_context& io, tcp::acceptor& acceptor,
                                          std::function<void(tcp::socket)> on_accept, AcceptOptions options = {},
                                          asio::cancellation_signal* cancel = nullptr) {
  // Stays empty until the loop completes, which tells a loop that never ended from one that ended
  // without an error.
  std::optional<boost::system::error_code> result;
  auto done = [&](std::exception_ptr e, boost::system::error_code ec) {
    // An exception that escapes the loop is thrown on out of io.run(), so it fails the calling
    // test instead of being lost.
    if (e) std::rethrow_exception(e);
    result = ec;
  };
  auto loop = accept_connections(acceptor, std::move(on_accept), std::move(options));
  if (cancel) {
    // co_spawn takes its cancellation from the slot of the completion handler, so emitting the
    // signal reaches whatever the loop is waiting for.
    asio::co_spawn(io, std::move(loop), asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    asio::co_spawn(io, std::move(loop), done);
  }
  // A pending accept counts as work, so run() does not return while the loop still waits.
  // restart() then clears the stopped state; without it a second call with the same io would
  // return at once.
  io.run();
  io.restart();
  EXPECT_TRUE(result) << "the accept loop did not end";
  return result.value_or(boost::system::error_code{});
}

TEST(LoopbackListener, ListensOnLoopbackAndLeavesATakenPortClosed) {
  asio::io_context io;
  tcp::acceptor first(io);
  // Port 0 lets the system choose a free port, and local_endpoint() below reads back which one it
  // was.
  ASSERT_FALSE(listen_on_loopback(first, 0));
  const auto at = first.local_endpoint();
  EXPECT_EQ(at.address(), asio::ip::address_v4::loopback());
  EXPECT_NE(at.port(), 0);

  // A port that another socket listens on is refused with either option, and the acceptor that
  // failed must not be left open.
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reusing the address" : "not reusing the address");
    tcp::acceptor second(io);
    EXPECT_EQ(listen_on_loopback(second, at.port(), ListenOptions{reuse}), asio::error::address_in_use);
    EXPECT_FALSE(second.is_open());
  }
  // An open acceptor is listened on afresh.
  ASSERT_FALSE(listen_on_loopback(first, 0));
  EXPECT_TRUE(first.is_open());
}

TEST(AcceptConnections, HandsEachConnectionOverUntilTheListenerCloses) {
  for (bool strands : {false, true}) {
    SCOPED_TRACE(strands ? "a strand per connection" : "on the acceptor's executor");
    asio::io_context io;
    tcp::acceptor acceptor(io);
    ASSERT_FALSE(listen_on_loopback(acceptor, 0));
    std::vector<tcp::socket> clients;
    // The clients connect before the loop runs. The system completes these connections in the
    // listener's backlog, so the blocking connect() needs nobody in accept yet.
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(io);
      clients.back().connect(acceptor.local_endpoint());
    }
    std::vector<tcp::socket> accepted;
    auto ec = run_accept_loop(
        io, acceptor,
        [&](tcp::socket s) {
          accepted.push_back(std::move(s));
          // Closing from inside the hand-over of the third connection is what ends the loop, and
          // it must count as a normal end.
          if (accepted.size() == clients.size()) acceptor.close();
        },
        AcceptOptions{strands ? io.get_executor() : asio::any_io_executor(), {}, {}});
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_EQ(accepted.size(), clients.size());
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      EXPECT_EQ(accepted[i].remote_endpoint(), clients[i].local_endpoint());
      // An empty executor option keeps sockets on the acceptor's executor; a given one puts each
      // socket on a strand of its own, so neighbours differ as well.
      EXPECT_EQ(accepted[i].get_executor() == acceptor.get_executor(), !strands);
      if (i > 0 && strands) {
        EXPECT_NE(accepted[i].get_executor(), accepted[i - 1].get_executor());
      }
    }
  }
}

TEST(AcceptConnections, EndsWithTheErrorOfAListenerThatFailedAndQuietlyWhenCancelled) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(listen_on_loopback(acceptor, 0));
  std::vector<std::string> transient;
  AcceptOptions options;
  options.on_transient_error = [&](const boost::system::error_code& e) { transient.push_back(e.message()); };
  // Shutting down the raw handle breaks the listening socket while the acceptor object stays open,
  // so the loop meets a failed accept and not a close.
  asio::post(io, [&] { ::shutdown(acceptor.native_handle(), SHUT_RDWR); });
  auto ec = run_accept_loop(
      io, acceptor, [](tcp::socket) { ADD_FAILURE() << "nothing connected"; }, options);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(transient_accept_error(ec)) << ec.message();
  // The final error is returned from the loop and not also reported through the callback for
  // transient ones.
  EXPECT_TRUE(transient.empty());

  // Cancelled while it waits for the next connection (the cancellation is
  // posted by the first one's hand-over, so it comes once the loop waits).
  ASSERT_FALSE(listen_on_loopback(acceptor, 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::cancellation_signal cancel;
  std::vector<tcp::socket> accepted;
  ec = run_accept_loop(
      io, acceptor,
      [&](tcp::socket s) {
        accepted.push_back(std::move(s));
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
      },
      {}, &cancel);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(accepted.size(), 1u);
  // Unlike a close, a cancellation ends the loop but leaves the listener open for its owner.
  EXPECT_TRUE(acceptor.is_open());
}

TEST(AcceptConnections, TellsTransientFailuresApartFromTheEnd) {
  namespace errc = boost::system::errc;
  EXPECT_TRUE(transient_accept_error(asio::error::connection_aborted));
  EXPECT_TRUE(transient_accept_error(asio::error::no_buffer_space));
  EXPECT_TRUE(transient_accept_error(asio::error::no_memory));
  // The limit of the process and that of the whole system both count as exhausted descriptors,
  // which are transient too. The reverse does not hold: no_memory is transient but is no
  // descriptor shortage.
  for (auto ec : {boost::system::error_code(asio::error::no_descriptors),
                  errc::make_error_code(errc::too_many_files_open_in_system)}) {
    EXPECT_TRUE(descriptors_exhausted(ec)) << ec.message();
    EXPECT_TRUE(transient_accept_error(ec)) << ec.message();
  }
  EXPECT_FALSE(descriptors_exhausted(asio::error::no_memory));
  EXPECT_FALSE(transient_accept_error(asio::error::invalid_argument));
  EXPECT_FALSE(transient_accept_error(asio::error::bad_descriptor));
}

TEST(OpenConnections, AStopReachesTheConnectionsStillOpenAndRefusesLaterOnes) {
  std::vector<int> closed;
  int a = 1, b = 2, c = 3, late = 4;
  // Held by pointer so that the set can be destroyed before its entries at the end of the test.
  auto set = std::make_unique<OpenConnections<int>>();
  auto ea = set->track(a);
  auto eb = set->track(b);
  // Kept in an optional so that the moved-from entry can be destroyed early; its end must not take
  // c out of the set.
  std::optional<OpenConnections<int>::Entry> ec(set->track(c));
  ASSERT_TRUE(ea && eb && *ec);
  // A connection whose task ended is not reached; a moved entry still
  // holds its connection.
  eb = {};
  auto moved = std::move(*ec);
  ec.reset();
  std::vector<int> seen;
  set->for_each([&](int& x) { seen.push_back(x); });
  // Sorted because the test does not rely on the order in which the set visits its connections.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));

  set->close_all([&](int& x) { closed.push_back(x); });
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{1, 3}));
  // After close_all a new connection gets an empty entry, which tells the caller not to serve it.
  EXPECT_FALSE(set->track(late));
  // Entries may outlive the set (a connection's task ending after the
  // server's listener went).
  set.reset();
  // Dropping an entry whose set is gone must not touch the set.
  ea = {};
}

}  // namespace
}  // namespace vantle::base
