// The bridge from the page's command calls to the application: they go to
// the one command table, answered at once or run as tasks on the
// application's executor. The core's events go the other way through the
// commands' event bridge.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "commands/command_table.hpp"
#include "commands/event_bridge.hpp"
#include "invoke.hpp"
#include "shutdown.hpp"

namespace vantle::desktop {

class InvokeBridge {
 public:
  // `state` is what the commands run on (its `shell` what the shell's own
  // do); `gate`, when given, counts the tasks and turns them away once it
  // is closed.
  InvokeBridge(boost::asio::any_io_executor ex, std::shared_ptr<AppState> state,
               std::shared_ptr<CommandGate> gate = nullptr);

  // Answers a row the table answers at once (`app_version`,
  // `get_upgrade_state`, `report_first_paint`, `stat_dropped_files`, …)
  // right here; starts a task for any other row (refused with "the
  // application is closing" once the gate is closed); answers "Command {}
  // not found" to a name the table lacks. Main thread; the answer may come
  // from any thread.
  void operator()(Invoke invoke) const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CommandGate> gate_;
};

}  // namespace vantle::desktop
