// The commands the shell answers itself, rows of the one command table:
// its version, how far the start's database upgrade is, the page's report
// of its first paint and the details of dropped files (all answered at
// once), the updater's check and installation (with its progress as
// events), the window's colour for the next start, and the restart once an
// update is in place.
// The state is shared by the commands' tasks on any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "commands/command_table.hpp"
#include "commands/event_bridge.hpp"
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

namespace commands {

using boost::asio::awaitable;

// app_version → this build's version (base::kVersion) as a JSON string.
CommandReply app_version(const CommandCall& call);
// get_upgrade_state → {"percent": n} while the start upgrades the
// database, else null.
CommandReply get_upgrade_state(const CommandCall& call, const StartupUpgrade* upgrade);
// report_first_paint {"view", "rows", "marks"} → null; see
// startup::page_painted. Main thread.
CommandReply report_first_paint(const CommandCall& call);
// stat_dropped_files is in dropped_files.hpp.

// updater_available → true or false (the build has no update source).
awaitable<CommandReply> updater_available(CommandCall call, ShellCommandState& shell);
// updater_check → {"version": …} or null.
awaitable<CommandReply> updater_check(CommandCall call, ShellCommandState& shell);
// updater_download_and_install → null once the update is in place.
awaitable<CommandReply> updater_download_and_install(CommandCall call, ShellCommandState& shell);
// set_window_background {"color": "#rrggbb"} → null, the colour the window
// starts in next time.
awaitable<CommandReply> set_window_background(CommandCall call, ShellCommandState& shell);
// process_relaunch → null, then the application ends and starts again.
awaitable<CommandReply> process_relaunch(CommandCall call, ShellCommandState& shell);

}  // namespace commands

}  // namespace vantle::desktop
