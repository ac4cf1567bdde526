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

// The payload of a drag:// event: {"x":n,"y":n}, the window's physical
// pixels, and for a drop "paths", the dropped files' paths in order. A path
// that is not valid UTF-8 is left out: the page could not name it back.
std::string drag_payload(int x, int y, const std::vector<std::string>* dropped = nullptr);

}  // namespace vantle::desktop
