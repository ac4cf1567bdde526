// The shell's own commands.
#include "shell_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <vantle/json/record.hpp>

#include "app.hpp"
#include "commands/arguments.hpp"
#include "commands/replies.hpp"
#include "startup_trace.hpp"
#include "window_background.hpp"

namespace vantle::desktop {

namespace {

// The update a check found, as the page is told of it.
struct FoundUpdate {
  std::string version;
};

constexpr auto json_record(std::type_identity<FoundUpdate>) {
  return json::record("FoundUpdate", json::field("version", &FoundUpdate::version));
}

const CommandReply kNull{std::string("null")};

}  // namespace

namespace commands {

CommandReply app_version(const CommandCall& /*call*/) { return json_reply(std::string(kVersion)); }

// While the database is upgraded at the start: how far, for the page to
// show instead of a frozen window.
CommandReply get_upgrade_state(const CommandCall& /*call*/, const StartupUpgrade* upgrade) {
  if (!upgrade) return kNull;
  const auto now = upgrade->state();
  if (now.done) return kNull;
  return json_reply(UpgradeProgress::at(now.percent));
}

CommandReply report_first_paint(const CommandCall& call) { return startup::page_painted(call.args.text()); }

// A build without an update source answers every check with "none" without
// asking anyone; the page must be able to tell that from "up to date".
awaitable<CommandReply> updater_available(CommandCall /*call*/, ShellCommandState& shell) {
  co_return json_reply(shell.updater != nullptr);
}

awaitable<CommandReply> updater_check(CommandCall /*call*/, ShellCommandState& shell) {
  auto updater = shell.updater;
  if (!updater) co_return kNull;
  auto found = co_await updater->check();
  if (!found) co_return CommandReply(std::unexpect, found.error());
  std::lock_guard lock(shell.mutex);
  shell.found = *found;
  if (!*found) co_return kNull;
  co_return json_reply(FoundUpdate{(*found)->version});
}

awaitable<CommandReply> updater_download_and_install(CommandCall /*call*/, ShellCommandState& shell) {
  std::optional<AvailableUpdate> update;
  {
    std::lock_guard lock(shell.mutex);
    update = shell.found;
  }
  auto updater = shell.updater;
  if (!updater || !update) co_return CommandReply(std::unexpect, std::string("no update has been found to install"));
  if (shell.installing.exchange(true))
    co_return CommandReply(std::unexpect, std::string("an update is being installed already"));
  std::function<void(std::string)> progress = [events = shell.events](std::string payload) {
    if (events) events("updater://progress", std::move(payload));
  };
  auto installed = co_await updater->download_and_install(std::move(*update), std::move(progress));
  shell.installing = false;
  if (!installed) co_return CommandReply(std::unexpect, installed.error());
  co_return kNull;
}

// The page's background in its theme, for the window to start in next
// time: the page asks each time its theme is applied.
awaitable<CommandReply> set_window_background(CommandCall call, ShellCommandState& shell) {
  Arguments arguments(call);
  auto color = arguments.required<std::string>("color");
  const auto rgb = color ? parse_hex_rgb(*color) : std::nullopt;
  if (!rgb)
    co_return CommandReply(
        std::unexpect, std::string("invalid args `color` for command `set_window_background`: expected \"#rrggbb\""));
  if (!shell.profile_dir.empty()) {
    if (auto stored = store_window_background(shell.profile_dir, *rgb); !stored)
      co_return CommandReply(std::unexpect, stored.error());
  }
  co_return kNull;
}

awaitable<CommandReply> process_relaunch(CommandCall /*call*/, ShellCommandState& shell) {
  shell.relaunch_requested = true;
  if (shell.quit) shell.quit();
  co_return kNull;
}

}  // namespace commands

}  // namespace vantle::desktop
