// Files dropped on the window: the paths a drop carries (its uri-list) and
// what the composer shows of each (name, size, type), read on the spot.
// Pure functions over the file system; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace vantle::desktop {

struct DroppedFileInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string mime_type;
  friend bool operator==(const DroppedFileInfo&, const DroppedFileInfo&) = default;
};

// The type of a file by the extension of its name (the text after the last
// dot, case ignored); "application/octet-stream" when it has none or the
// table does not know it.
std::string_view mime_type_for_name(std::string_view name);

// One entry per path that is a regular file (links followed), in order;
// anything else is left out.
std::vector<DroppedFileInfo> stat_dropped_files(const std::vector<std::string>& paths);

// The command: {"paths": [text]} → [{"name","size","mimeType"}], or the
// argument error.
CommandReply stat_dropped_files_command(const std::string& args);

// The local paths of a text/uri-list ("file://" addresses, "#" comments
// and other schemes left out), in order.
std::vector<std::string> paths_of_uri_list(std::string_view uri_list);

}  // namespace vantle::desktop
