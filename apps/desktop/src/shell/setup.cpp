// Setup and the start-up task.
#include "setup.hpp"

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/mcp/manager.hpp>

#include <vantle/http/url.hpp>

#include "commands/demo_access.hpp"

#include "agent.hpp"
#include "log.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;

// Opens the core and the agent-access manager into one shared AppState, then brings that state
// online from a coroutine. setup_app only wraps setup_app_explained and keeps the message of its
// failure. The two start-up coroutines work on the finished state: one restores the stored account
// and starts syncing, the other signs in to a loopback demo server. Both log their failures, as
// they have no result to return them in.
std::expected<std::shared_ptr<AppState>, std::string> setup_app(asio::any_io_executor ex, const SetupOptions& options) {
  auto state = setup_app_explained(std::move(ex), options);
  if (!state) return std::unexpected(std::move(state.error().message));
  return std::move(*state);
}

std::expected<std::shared_ptr<AppState>, StartFailure> setup_app_explained(asio::any_io_executor ex,
                                                                           const SetupOptions& options) {
  // ex is copied, not moved, because the manager below is created on it too.
  auto core = core::Core::open(ex, options.profile_dir, options.keychain, options.on_upgrade);
  if (!core) return std::unexpected(explain_core_failure(core.error(), options.profile_dir));
  if (options.browser) {
    // Read, changed and written back, so the other sign-in options keep their values.
    auto sign_in = (*core)->sign_in_options();
    sign_in.browser = options.browser;
    (*core)->set_sign_in_options(std::move(sign_in));
  }
  auto state = std::make_shared<AppState>();
  // Copied rather than moved, since agent_factory still needs *core on the next line.
  state->core = *core;
  auto mcp = mcp::McpManager::create(ex, options.profile_dir, agent_factory(*core), mcp::ServerOptions{});
  if (!mcp) return std::unexpected(explain_settings_failure(mcp.error().message(), options.profile_dir));
  state->mcp = std::move(*mcp);
  return state;
}

asio::awaitable<void> startup_task(std::shared_ptr<AppState> state) {
  auto restored = co_await state->core->restore_session();
  if (!restored) log().warn("account restore failed; starting offline", {{"error", restored.error().message()}});
  auto started = co_await state->core->start_sync();
  if (!started) log().warn("sync engine start failed", {{"error", started.error().message()}});
  if (state->mcp) co_await state->mcp->start_if_enabled();
}

std::expected<void, std::string> check_demo_server(std::string_view server) {
  auto url = http::Url::parse(server);
  // An address that does not parse is refused like one that is not loopback; the order of the test
  // keeps an empty url from being dereferenced.
  if (!url || !url->is_loopback()) {
    return std::unexpected("the demo only signs in to a fake mail service on this machine, not to " +
                           std::string(server));
  }
  return {};
}

asio::awaitable<void> demo_startup_task(std::shared_ptr<AppState> state, DemoAccount demo) {
  // Comes before the password is used, so a refused server is never contacted and agent access is
  // left as it was.
  if (auto ok = check_demo_server(demo.server); !ok) {
    log().error("demo sign-in refused", {{"error", ok.error()}});
    co_return;
  }
  base::Secret password(std::move(demo.password));
  auto signed_in = co_await state->core->login_password(demo.server, demo.email, std::move(password));
  // A failed sign-in does not end the task; agent access is still turned on below.
  if (!signed_in) log().warn("demo sign-in failed", {{"error", signed_in.error().message()}});
  if (!state->mcp) co_return;
  auto status = co_await turn_on_demo_agent_access(*state->mcp);
  if (!status) {
    log().warn("demo agent access not turned on", {{"error", status.error()}});
  } else {
    log().info("demo agent access on", {{"url", status->url.value_or("not running")}});
  }
}

}  // namespace vantle::desktop
