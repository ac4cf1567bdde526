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

// The window's own state (its updater, its restart, its profile): the
// shell's, opaque to the commands of the core.
struct ShellCommandState;

struct AppState {
  // The application core; every command but the agent-access ones uses it.
  std::shared_ptr<core::Core> core;
  // The agent-access manager; the three agent-access commands use it.
  std::shared_ptr<mcp::McpManager> mcp;
  // The window's own state; the updater, the restart and the window's
  // colour use it. None outside the window (the test host).
  std::shared_ptr<ShellCommandState> shell;
  // Set when the start opens the core behind the page (the database is
  // being upgraded): until it finishes, `core` and `mcp` are not yet filled
  // and every command of the table waits.
  std::shared_ptr<StartupUpgrade> upgrade;
};

}  // namespace vantle::desktop
