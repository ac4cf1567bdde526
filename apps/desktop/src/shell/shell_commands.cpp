// The shell's own commands.
#include "shell_commands.hpp"

#include <vantle/json/text.hpp>
#include <vantle/json/value.hpp>

#include "window_background.hpp"

namespace vantle::desktop {

namespace asio = boost::asio;

namespace {

std::string json_text(const std::string& s) {
  auto written = json::write(json::Value(s));
  return written ? *written : "\"\"";
}

asio::awaitable<CommandReply> updater_check(std::shared_ptr<ShellCommandState> state) {
  if (!state->updater) co_return CommandReply(std::string("null"));
  auto found = co_await state->updater->check();
  if (!found) co_return CommandReply(std::unexpect, found.error());
  std::lock_guard lock(state->mutex);
  state->found = *found;
  if (!*found) co_return CommandReply(std::string("null"));
  co_return CommandReply("{\"version\":" + json_text((*found)->version) + "}");
}

asio::awaitable<CommandReply> updater_install(std::shared_ptr<ShellCommandState> state) {
  std::optional<AvailableUpdate> update;
  {
    std::lock_guard lock(state->mutex);
    update = state->found;
  }
  if (!state->updater || !update)
    co_return CommandReply(std::unexpect, std::string("no update has been found to install"));
  if (state->installing.exchange(true))
    co_return CommandReply(std::unexpect, std::string("an update is being installed already"));
  auto events = state->events;
  std::function<void(std::string)> progress = [events](std::string payload) {
    if (events) events("updater://progress", std::move(payload));
  };
  auto installed = co_await state->updater->download_and_install(std::move(*update), std::move(progress));
  state->installing = false;
  if (!installed) co_return CommandReply(std::unexpect, installed.error());
  co_return CommandReply(std::string("null"));
}

}  // namespace

std::map<std::string, ShellCommand, std::less<>> shell_commands(std::shared_ptr<ShellCommandState> state) {
  std::map<std::string, ShellCommand, std::less<>> out;
  // A build without an update source answers every check with "none" without
  // asking anyone; the page must be able to tell that from "up to date".
  out["updater_available"] = [state](std::string) -> asio::awaitable<CommandReply> {
    co_return CommandReply(std::string(state->updater ? "true" : "false"));
  };
  out["updater_check"] = [state](std::string) { return updater_check(state); };
  out["updater_download_and_install"] = [state](std::string) { return updater_install(state); };
  // The page's background in its theme, for the window to start in next
  // time: the page asks each time its theme is applied.
  out["set_window_background"] = [state](std::string args) -> asio::awaitable<CommandReply> {
    auto parsed = json::parse(args);
    const json::Value* color = parsed && parsed->is_object() ? parsed->find("color") : nullptr;
    const auto rgb = color && color->if_string() ? parse_hex_rgb(*color->if_string()) : std::nullopt;
    if (!rgb)
      co_return CommandReply(
          std::unexpect, std::string("invalid args `color` for command `set_window_background`: expected \"#rrggbb\""));
    if (!state->profile_dir.empty()) {
      if (auto stored = store_window_background(state->profile_dir, *rgb); !stored)
        co_return CommandReply(std::unexpect, stored.error());
    }
    co_return CommandReply(std::string("null"));
  };
  out["process_relaunch"] = [state](std::string) -> asio::awaitable<CommandReply> {
    state->relaunch_requested = true;
    if (state->quit) state->quit();
    co_return CommandReply(std::string("null"));
  };
  return out;
}

}  // namespace vantle::desktop
