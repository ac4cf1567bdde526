/*
 * Finds an unused loopback port by a trial bind, then hands the agent-access manager a
 * configuration that listens there.
 */
#include "commands/demo_access.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantle::desktop {

namespace asio = boost::asio;

// Binding to port 0 makes the system choose. The probe never listens and closes on return, which
// frees the port for the server but does not reserve it.
std::uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  probe.open(any.protocol(), ec);
  if (!ec) probe.bind(any, ec);
  if (ec) return 0;
  const auto bound = probe.local_endpoint(ec);
  return ec ? 0 : bound.port();
}

asio::awaitable<std::expected<mcp::McpStatus, std::string>> turn_on_demo_agent_access(mcp::McpManager& manager) {
  mcp::McpConfigUpdate access;
  access.enabled = true;
  access.port = free_loopback_port();
  access.scopes = mcp::McpScopes{.read = true, .modify = true, .send = false};
  co_return co_await manager.set_config(std::move(access));
}

}  // namespace vantle::desktop
