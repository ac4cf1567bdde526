// Setup and the start-up task.
#include "setup.hpp"

#include <vantle/base/log.hpp>
#include <vantle/core/core.hpp>
#include <vantle/mcp/manager.hpp>

#include "agent.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;

namespace {

const vantle::base::Logger& log() {
  static const auto& l = vantle::base::logger("vantle_desktop_lib");
  return l;
}

}  // namespace

std::expected<std::shared_ptr<AppState>, std::string> setup_app(asio::any_io_executor ex, const SetupOptions& options) {
  auto core = core::Core::open(ex, options.profile_dir, options.keychain);
  if (!core) return std::unexpected(core.error().message());
  if (options.browser) {
    auto sign_in = (*core)->sign_in_options();
    sign_in.browser = options.browser;
    (*core)->set_sign_in_options(std::move(sign_in));
  }
  auto state = std::make_shared<AppState>();
  state->core = *core;
  auto mcp = mcp::McpManager::create(ex, options.profile_dir, agent_factory(*core), mcp::ServerOptions{});
  if (!mcp) return std::unexpected(mcp.error().message());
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

}  // namespace vantle::desktop
