// What the commands work on: the shared handles the application registers
// once at start-up. The shell (or the test host) fills it before the first
// command runs and keeps it alive as long as any command may run.
#pragma once

#include <memory>

#include <vantle/core/core.hpp>

#include "startup_upgrade.hpp"

namespace vantle::mcp {
class McpManager;
}

namespace vantle::desktop {

struct AppState {
  // The application core; every command but the agent-access ones uses it.
  std::shared_ptr<core::Core> core;
  // The agent-access manager; the three agent-access commands use it.
  std::shared_ptr<mcp::McpManager> mcp;
  // Set when the start opens the core behind the page (the database is
  // being upgraded): until it finishes, `core` and `mcp` are not yet filled
  // and every command of the table waits.
  std::shared_ptr<StartupUpgrade> upgrade;
};

}  // namespace vantle::desktop
