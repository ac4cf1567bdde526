// The loopback HTTP server of the agent endpoint: one listener on 127.0.0.1
// at the configured port, kept for the server's life (settings changes are
// taken without it), one task accepting connections, and the engine
// answering each request. Stopping
// lets requests in progress finish for a grace period (grace, then abort,
// as every task of the program is stopped), then closes every connection
// and cancels the tool work still running.
// A handle is used by one owner at a time (the manager, under its lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/mcp/config.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp {

struct ServerOptions {
  // How long stop() lets requests in progress finish before it cuts them off.
  std::chrono::milliseconds stop_grace{5000};
  // The longest wait for a request's body, for a kept-alive connection's
  // next request to begin, or for a reply to be taken.
  std::chrono::milliseconds read_timeout{30000};
  // The longest wait for a request's head, from the connection (or the
  // request's first byte) on.
  std::chrono::milliseconds head_timeout{5000};
  // Open connections at most. One more closes the connection that has
  // waited longest for its request (or for its client to take an answer),
  // or itself when all are answering one.
  std::size_t max_connections = 64;
  // What of a connection's answers may wait unsent before it reads no
  // further request until its client has taken them.
  std::size_t max_unsent_bytes = 64 * 1024;
  // The clock the stop's grace period runs on; none: the system clock.
  std::shared_ptr<base::Clock> clock;
  // Told of each failed accept the server retries after a pause (out of
  // descriptors, a client gone before it was taken), once the server has
  // dealt with it: for tests that wait for the retries. Runs on the
  // server's strand and must not block.
  std::function<void()> on_accept_retry;
  // Told, on the server's strand, when an eviction has chosen the
  // connection to close and is about to take it: the seam where a test
  // lets that connection's next request arrive in between, as it may on
  // another thread at any time. Waiting here holds up the server's strand
  // (accepting, and the registry of connections), not the connections.
  std::function<void()> on_eviction_choice;
};

// What is read and dropped of a refused request before the connection
// closes, so that the client gets to read the refusal.
inline constexpr std::size_t max_drained_bytes = 64 * 1024 * 1024;

// Why a server did not start.
struct StartError {
  enum class Kind { config, bind, port_in_use };
  Kind kind;
  // "mcp config io: ...", "mcp server bind: ...", or "port 8737 is in use by
  // another program".
  std::string text;
  const std::string& display() const { return text; }
  std::string message() const { return text; }
};

class ServerHandle {
 public:
  struct State;

  // Binds, writes the discovery file into `discovery_folder` (when given) and
  // starts the serve task on `ex`. A configured port that another program
  // holds is not swapped for another: the start fails with port_in_use, as
  // agents are configured with the address and would send their token to
  // whoever listens there. Port 0 takes a port the system chooses.
  static std::expected<std::unique_ptr<ServerHandle>, StartError> start(
      boost::asio::any_io_executor ex, const McpConfig& config, AgentFactory factory,
      std::optional<std::filesystem::path> discovery_folder, ServerOptions options);
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  // "http://127.0.0.1:<bound port>/mcp".
  const std::string& url() const;
  std::uint16_t port() const;
  // The port of the settings it was started with (0: the system's choice).
  std::uint16_t configured_port() const;
  // Takes the token, its requirement and the scopes of `config` for every
  // request from now on, on the same listener, and rewrites the discovery
  // file when the token changed. The port is not changed this way. On a
  // failure to write the file nothing changes.
  std::expected<void, StartError> update(const McpConfig& config);
  // Whether the serve task is still alive (it ends on its own only after an
  // I/O error of the listener).
  bool running() const;
  // Stops accepting, removes the discovery file, lets open requests finish
  // within the grace period, then closes what is left and waits for the
  // serve task. Call once.
  boost::asio::awaitable<void> stop();

  // The listening socket, for tests that make the listener fail.
  int native_listener_for_tests() const;

 private:
  explicit ServerHandle(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace vantle::mcp
