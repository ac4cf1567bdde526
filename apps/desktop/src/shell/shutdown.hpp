// The application's end in order. The window closes first; then no command
// of the page starts any more, the commands in flight finish (a change the
// user made just before quitting is written to the store), agent access
// stops and removes its discovery file, the live session stops (the sync
// engine's and the send runner's tasks end) and every write queued on the
// store is committed. The whole end is bounded: what still runs at the
// bound is abandoned, which loses nothing committed — changes not yet on
// the server stay queued in the store and go out on the next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "commands/app_state.hpp"

namespace vantle::desktop {

// How long the end may take before the process exits anyway.
inline constexpr std::chrono::seconds kShutdownBound{5};

// The page's commands that run as tasks: counted from their start to their
// answer. Closing it turns later ones away with "the application is
// closing". Any thread.
class CommandGate {
 public:
  // False once closed (the caller answers with the refusal instead).
  bool enter();
  void leave();
  void close();
  // Blocks until no command runs or `deadline` has passed; whether none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

inline constexpr std::string_view kClosingRefusal = "the application is closing";

// What the end did by the deadline.
struct ShutdownOutcome {
  bool commands_finished = false;
  bool work_stopped = false;  // agent access, the live session, the store's queue
  bool in_time() const { return commands_finished && work_stopped; }
};

// Runs the end described above on `ex` (the application's executor), from a
// thread that is not one of its own (the main thread once its loop has
// ended), and returns when it is done or at `deadline`. Logs "shut down"
// with the time it took, or a warning naming what did not end in time.
ShutdownOutcome shut_down(boost::asio::any_io_executor ex, std::shared_ptr<AppState> state, CommandGate* commands,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace vantle::desktop
