// Patch paths of Email/set.
#include <vantle/jmap/arguments.hpp>
#include <vantle/json/pointer.hpp>

namespace vantle::jmap {

// Builds the Email/set patch paths for one keyword or mailbox, escaping the name so a slash inside
// it adds no segment.
std::string keyword_patch_path(std::string_view keyword) { return "keywords/" + json::escape_pointer_segment(keyword); }

std::string mailbox_patch_path(std::string_view mailbox_id) {
  return "mailboxIds/" + json::escape_pointer_segment(mailbox_id);
}

}  // namespace vantle::jmap
