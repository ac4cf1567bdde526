// The agent-access manager: settings operations and the server's lifecycle
// under one asynchronous lock.
#include <vantle/mcp/manager.hpp>

#include <vantle/base/log.hpp>

namespace vantle::mcp {

namespace asio = boost::asio;

namespace {
const base::Logger& manager_log() {
  static const auto& l = base::logger("vantle_mcp::manager");
  return l;
}
}  // namespace

// Callers hold the lock, so the fields belong to one moment. The URL is filled only while the
// server runs, and the start error only when the settings ask for a server that is not running; a
// disabled server reports neither.
McpStatus status_of(const McpManagerState& state) {
  McpStatus s;
  s.enabled = state.config.enabled;
  s.running = state.server && state.server->running();
  if (s.running) s.url = state.server->url();
  s.port = state.config.port;
  s.scopes = state.config.scopes;
  s.require_token = state.config.require_token;
  s.token = state.config.token;
  if (s.enabled && !s.running) s.error = state.start_error;
  return s;
}

McpManager::McpManager(asio::any_io_executor ex, std::filesystem::path folder, AgentFactory factory,
                       ServerOptions options, McpConfig config)
    : ex_(std::move(ex)), folder_(std::move(folder)), factory_(std::move(factory)), options_(options) {
  state_.config = std::move(config);
}

std::expected<std::shared_ptr<McpManager>, ConfigError> McpManager::create(asio::any_io_executor ex,
                                                                           std::filesystem::path profile_folder,
                                                                           AgentFactory factory,
                                                                           ServerOptions options) {
  // A config that fails to load yields no manager at all. Success starts nothing yet: the server
  // comes up in start_if_enabled.
  auto config = McpConfig::load(profile_folder);
  if (!config) return std::unexpected(config.error());
  return std::shared_ptr<McpManager>(
      new McpManager(std::move(ex), std::move(profile_folder), std::move(factory), options, std::move(*config)));
}

asio::awaitable<void> McpManager::stop_server_locked() {
  // The handle leaves the state before the wait, so the state names no server from here on, while
  // the local keeps it alive until its stop completes. With no server this does nothing.
  auto server = std::move(state_.server);
  if (server) co_await server->stop();
}

asio::awaitable<void> McpManager::start_locked() {
  if (state_.server) {
    if (state_.server->running()) co_return;
    // The serve task ended on its own: clear it away before a fresh start.
    co_await stop_server_locked();
  }
  // The factory is passed as a copy, because a later restart needs it again. A failure is not
  // returned but kept in start_error, where status_of picks it up.
  auto started = ServerHandle::start(ex_, state_.config, factory_, folder_, options_);
  if (!started) {
    manager_log().error("mcp server failed to start", {{"err", started.error().text}});
    state_.start_error = started.error().text;
    co_return;
  }
  state_.start_error.reset();
  state_.server = std::move(*started);
}

asio::awaitable<void> McpManager::restart_locked() {
  // The old server must be gone before the new one binds; on an unchanged port its listener would
  // still hold the address.
  co_await stop_server_locked();
  if (state_.config.enabled) {
    co_await start_locked();
  } else {
    state_.start_error.reset();
    // A server that was stopped has removed its own file; this also covers the case where there
    // was none to stop.
    remove_discovery_file(folder_);
  }
}

asio::awaitable<void> McpManager::start_if_enabled() {
  auto permit = co_await mutex_.lock();
  base::AsyncMutexLock lock(mutex_, std::move(permit));
  if (state_.config.enabled) {
    co_await start_locked();
  } else {
    remove_discovery_file(folder_);
  }
}

asio::awaitable<McpStatus> McpManager::status() {
  auto permit = co_await mutex_.lock();
  base::AsyncMutexLock lock(mutex_, std::move(permit));
  co_return status_of(state_);
}

// Only a failed save is an error here. If the settings are saved but the server then fails to
// start, the caller gets a status with running false and the error text.
asio::awaitable<std::expected<McpStatus, std::string>> McpManager::commit_locked(McpConfig next) {
  // The change was made on a copy: until it is saved, memory, the file and
  // the running server all still hold the old settings.
  if (auto saved = next.save(folder_); !saved) co_return std::unexpected(saved.error().display());
  state_.config = std::move(next);
  const McpConfig& c = state_.config;
  ServerHandle* server = state_.server.get();
  // The configured port is compared, not the bound one. With port 0 in the settings and, say,
  // 50123 bound, 0 == 0 keeps the listener, where comparing 50123 would restart it on every
  // change.
  if (c.enabled && server && server->running() && server->configured_port() == c.port) {
    auto updated = server->update(c);
    if (updated) co_return status_of(state_);
    // The discovery file would name the old token: start afresh, as a
    // start whose file cannot be written does not run.
    manager_log().error("mcp server failed to take the new settings", {{"err", updated.error().text}});
  }
  co_await restart_locked();
  co_return status_of(state_);
}

asio::awaitable<std::expected<McpStatus, std::string>> McpManager::set_config(McpConfigUpdate update) {
  auto permit = co_await mutex_.lock();
  base::AsyncMutexLock lock(mutex_, std::move(permit));
  // Copied under the lock, so of two updates at once the second builds on the first's result and
  // neither is lost.
  McpConfig next = state_.config;
  apply_update(next, update);
  co_return co_await commit_locked(std::move(next));
}

asio::awaitable<std::expected<McpStatus, std::string>> McpManager::regenerate_token() {
  auto permit = co_await mutex_.lock();
  base::AsyncMutexLock lock(mutex_, std::move(permit));
  McpConfig next = state_.config;
  next.token = new_token();
  co_return co_await commit_locked(std::move(next));
}

asio::awaitable<void> McpManager::shutdown() {
  auto permit = co_await mutex_.lock();
  base::AsyncMutexLock lock(mutex_, std::move(permit));
  // The settings stay as they are, enabled included, and nothing is saved, so the next run starts
  // the server again.
  co_await stop_server_locked();
}

}  // namespace vantle::mcp
