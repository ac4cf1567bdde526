// The agent-access manager: the settings in memory, the running server, and
// the operations behind the settings screen, the start-up task and the exit
// path. One asynchronous lock serialises them all, so a status never sees a
// half-done restart and the files are only written under the lock.
// Shared handle; any thread may call, the lock orders the calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/semaphore.hpp>
#include <vantle/json/record.hpp>
#include <vantle/mcp/config.hpp>
#include <vantle/mcp/server.hpp>
#include <vantle/mcp/tool_table.hpp>

namespace vantle::mcp {

// The settings as the settings screen shows them. `port` is the configured
// port; `url` carries the port actually bound (they differ for port 0).
// `error` says why agent access is enabled but not running, when a start
// failed ("port 8737 is in use by another program").
struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::optional<std::string> url;
  std::uint16_t port = default_port;
  McpScopes scopes;
  bool require_token = true;
  std::string token;
  std::optional<std::string> error;
  friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

// JSON form, keys in this order, url and error written as null when absent.
constexpr auto json_record(std::type_identity<McpStatus>) {
  using json::always;
  using json::field;
  return json::record("McpStatus", field("enabled", &McpStatus::enabled), field("running", &McpStatus::running),
                      field("url", &McpStatus::url, always), field("port", &McpStatus::port),
                      field("scopes", &McpStatus::scopes), field("requireToken", &McpStatus::require_token),
                      field("token", &McpStatus::token), field("error", &McpStatus::error, always));
}

struct McpManagerState {
  McpConfig config;
  std::unique_ptr<ServerHandle> server;
  // Why the last start failed; cleared by the next one that works, or by
  // turning agent access off.
  std::optional<std::string> start_error;
};

// The snapshot of the locked state.
McpStatus status_of(const McpManagerState& state);

class McpManager : public std::enable_shared_from_this<McpManager> {
 public:
  // Loads the settings from `profile_folder` (creating them when missing).
  // `factory` builds the agent server for each request; `ex` runs the server.
  static std::expected<std::shared_ptr<McpManager>, ConfigError> create(boost::asio::any_io_executor ex,
                                                                        std::filesystem::path profile_folder,
                                                                        AgentFactory factory, ServerOptions options);

  // Start-up: starts the server when enabled, else removes a discovery file
  // an earlier run left behind.
  boost::asio::awaitable<void> start_if_enabled();

  // The settings commands. set_config and regenerate_token save the changed
  // settings, then take them: a running server takes a new token, its
  // requirement and the scopes on the listener it has (the port is never let
  // go for another program to take); only a new port, or turning agent
  // access off or on, stops or starts it. A failed save answers its display
  // text and leaves the settings in memory, the token and the server as they
  // were. With agent access on and no server running, every change tries to
  // start it again.
  boost::asio::awaitable<McpStatus> status();
  boost::asio::awaitable<std::expected<McpStatus, std::string>> set_config(McpConfigUpdate update);
  boost::asio::awaitable<std::expected<McpStatus, std::string>> regenerate_token();

  // Exit: stops a running server (grace period included) and removes its
  // discovery file. Without a server it does nothing.
  boost::asio::awaitable<void> shutdown();

  // The lock and the state under it, for tests that look at the running
  // server itself (held by a base::AsyncMutexLock of mutex_for_tests()).
  base::AsyncMutex& mutex_for_tests() VANTLE_RETURN_CAPABILITY(mutex_) { return mutex_; }
  McpManagerState& state_locked() VANTLE_REQUIRES(mutex_) { return state_; }

  const std::filesystem::path& profile_folder() const { return folder_; }

 private:
  McpManager(boost::asio::any_io_executor ex, std::filesystem::path folder, AgentFactory factory, ServerOptions options,
             McpConfig config);
  boost::asio::awaitable<void> start_locked() VANTLE_REQUIRES(mutex_);
  boost::asio::awaitable<void> restart_locked() VANTLE_REQUIRES(mutex_);
  boost::asio::awaitable<void> stop_server_locked() VANTLE_REQUIRES(mutex_);
  // Saves `next`; only once it is saved does it become the settings and the
  // server take it.
  boost::asio::awaitable<std::expected<McpStatus, std::string>> commit_locked(McpConfig next)
      VANTLE_REQUIRES(mutex_);

  boost::asio::any_io_executor ex_;
  std::filesystem::path folder_;
  AgentFactory factory_;
  ServerOptions options_;
  base::AsyncMutex mutex_;
  McpManagerState state_ VANTLE_GUARDED_BY(mutex_);
};

}  // namespace vantle::mcp
