// The commands the shell answers itself beside the command table: the
// updater's check and installation (with its progress as events) and the
// restart once an update is in place.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "updater.hpp"

namespace vantle::desktop {

struct ShellCommandState {
  // None: this build has no update key, and no update is ever offered.
  std::shared_ptr<Updater> updater;
  // Where updater://progress goes (the page); any thread.
  EventSink events;
  // Asks the main loop to end (the restart follows the clean exit).
  std::function<void()> quit;
  // Where the window's colour for the next start is kept; empty: nowhere.
  std::filesystem::path profile_dir;

  std::mutex mutex;
  std::optional<AvailableUpdate> found;  // guarded by mutex
  std::atomic<bool> installing{false};
  std::atomic<bool> relaunch_requested{false};
};

// updater_available → true or false (the build has no update source);
// updater_check → {"version": …} or null; updater_download_and_install →
// null once the update is in place; process_relaunch → null, then the
// application ends and starts again; set_window_background {"color":
// "#rrggbb"} → null, the colour the window starts in next time.
std::map<std::string, ShellCommand, std::less<>> shell_commands(std::shared_ptr<ShellCommandState> state);

}  // namespace vantle::desktop
