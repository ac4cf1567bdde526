/*
 * Opens TCP acceptors on the IPv4 loopback address and runs the loop that takes connections from
 * them. An acceptor has to be listening before the loop is started on it. The loop hands each
 * socket to a callback and ends when the acceptor is closed, the coroutine is cancelled or an
 * error is not a passing one.
 */
#include <vantle/base/loopback_listener.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantle::base {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each step runs only if the ones before it worked, and the first error is returned with the
// acceptor closed again. Port 0 lets the system choose a free port.
boost::system::error_code listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port, ListenOptions options) {
  boost::system::error_code ec;
  acceptor.close(ec);
  ec = {};
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // The option has to be set before bind to have an effect on it.
  if (!ec && options.reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

bool descriptors_exhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || descriptors_exhausted(ec) || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

asio::awaitable<boost::system::error_code> accept_connections(tcp::acceptor& acceptor,
                                                              std::function<void(tcp::socket)> on_accept,
                                                              AcceptOptions options) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  const asio::any_io_executor ex = acceptor.get_executor();
  auto stopped = [&acceptor](const asio::cancellation_state& cs) {
    return !acceptor.is_open() || cs.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    // Checked before each wait too: a wait begun once cancelled would throw.
    if (stopped(co_await asio::this_coro::cancellation_state)) co_return boost::system::error_code{};
    // With strands_over set, each socket gets a strand of its own, so one connection's handlers
    // never overlap while different connections may run in parallel.
    const asio::any_io_executor target = options.strands_over ? asio::make_strand(options.strands_over) : ex;
    auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
    // A stop can arrive together with a connection; that socket is then closed unused instead of
    // reaching the callback.
    if (stopped(co_await asio::this_coro::cancellation_state)) co_return boost::system::error_code{};
    if (ec == asio::error::operation_aborted) co_return boost::system::error_code{};
    if (ec && !transient_accept_error(ec)) co_return ec;
    if (ec) {
      if (options.on_transient_error) options.on_transient_error(ec);
      // When descriptors run out the connection stays queued, so accepting again at once would
      // fail again and spin.
      asio::steady_timer pause(ex, options.transient_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    on_accept(tcp::socket(std::move(socket)));
  }
}

}  // namespace vantle::base
