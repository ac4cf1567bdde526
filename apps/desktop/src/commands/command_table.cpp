// The lookup in a command table and the frame's own answers. The one
// table's rows and its dispatch are in command_rows.cpp.
#include "commands/command_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/replies.hpp"

namespace vantle::desktop {

const Command* CommandTable::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(commands_, name, {}, &Command::name);
  if (it == commands_.end() || it->name != name) return nullptr;
  return &*it;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

}  // namespace vantle::desktop
