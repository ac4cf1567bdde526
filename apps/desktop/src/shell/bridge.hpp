// The bridge from the page's command calls to the application: they go to
// the command table (or to the shell's own few commands) and run as tasks on
// the application's executor. The core's events go the other way through
// the commands' event bridge.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/core/core.hpp>

#include "commands/command_table.hpp"
#include "commands/event_bridge.hpp"
#include "invoke.hpp"
#include "shutdown.hpp"

namespace vantle::desktop {

// A command the shell answers itself (the updater, the restart). Runs on
// the application's executor.
using ShellCommand = std::function<boost::asio::awaitable<CommandReply>(std::string args)>;

class InvokeBridge {
 public:
  // `state` is what the table's commands run on; `shell` the shell's own
  // commands by exact name; `gate`, when given, counts the tasks and turns
  // them away once it is closed.
  InvokeBridge(boost::asio::any_io_executor ex, std::shared_ptr<AppState> state,
               std::map<std::string, ShellCommand, std::less<>> shell = {},
               std::shared_ptr<CommandGate> gate = nullptr);

  // Answers `app_version`, `get_upgrade_state` ({"percent": n} while the
  // database is upgraded at the start, else null), `stat_dropped_files` and
  // `report_first_paint` at once; starts a task for a command of the table
  // (which waits for such an upgrade to end) or of the shell (refused with
  // "the application is closing" once the gate is closed); answers
  // "Command {} not found" to any other name. Main thread; the answer may
  // come from any thread.
  void operator()(Invoke invoke) const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const std::map<std::string, ShellCommand, std::less<>>> shell_;
  std::shared_ptr<CommandGate> gate_;
};

}  // namespace vantle::desktop
