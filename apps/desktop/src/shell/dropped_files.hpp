// Files dropped on the window: the paths a drop carries (its uri-list) and
// the command that tells the composer what each is (the core's
// stat_dropped_files), read on the spot. Pure functions over the file
// system; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace vantle::desktop {

namespace commands {
// The command: {"paths": [text]} → [{"name","size","mimeType"}], or the
// argument error. Answered at once.
CommandReply stat_dropped_files(const CommandCall& call);
}  // namespace commands

// The local paths of a text/uri-list ("file://" addresses, "#" comments
// and other schemes left out), in order.
std::vector<std::string> paths_of_uri_list(std::string_view uri_list);

}  // namespace vantle::desktop
