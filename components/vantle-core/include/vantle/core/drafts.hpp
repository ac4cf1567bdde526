// The plain helpers of composing and sending: reading an outbox id as the
// interface passes it, and what the composer is told of files dropped on
// it. Pure functions (the second reads file metadata); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vantle/core/error.hpp>
#include <vantle/json/record.hpp>

namespace vantle::core {

// Unicode blanks trimmed, then an optional "+" or "-" and one or more ASCII
// digits within the signed 64-bit range. Errors: InvalidInput "invalid
// outbox id `{text}`" with the text as given.
std::expected<std::int64_t, CoreError> parse_outbox_id(std::string_view text);

// One file dropped on the composer.
struct DroppedFileInfo {
  std::string name;        // the final path component
  std::uint64_t size = 0;  // bytes
  std::string mime_type;   // by the name's extension; "application/octet-stream" when unknown
  friend bool operator==(const DroppedFileInfo&, const DroppedFileInfo&) = default;
};

constexpr auto json_record(std::type_identity<DroppedFileInfo>) {
  using D = DroppedFileInfo;
  return json::record("DroppedFileInfo", json::field("name", &D::name), json::field("size", &D::size),
                      json::field("mimeType", &D::mime_type));
}

// The MIME type for a file name's extension (the text after its last dot,
// letter case ignored); "application/octet-stream" for a name without one
// (no dot, only a leading dot, a trailing dot) or one the table lacks.
std::string mime_type_for_name(std::string_view name);

// The regular files among the paths (symbolic links followed), in the order
// given; anything that is missing, unreadable or not a regular file is left
// out without a word.
std::vector<DroppedFileInfo> stat_dropped_files(const std::vector<std::string>& paths);

}  // namespace vantle::core
