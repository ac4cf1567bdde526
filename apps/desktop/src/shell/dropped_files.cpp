// Dropped files.
#include "dropped_files.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <type_traits>

#include <vantle/core/drafts.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/json/writer.hpp>

#include "commands/arguments.hpp"

namespace vantle::desktop {

namespace {

struct DragPayload {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::vector<std::string>> paths;
};
constexpr auto json_record(std::type_identity<DragPayload>) {
  return json::record("DragPayload", json::field("x", &DragPayload::x), json::field("y", &DragPayload::y),
                      json::field("paths", &DragPayload::paths));
}

}  // namespace

namespace commands {

// A few metadata reads while the page waits. A file whose name is not
// valid UTF-8 cannot be shown; it is left out rather than failing the drop.
CommandReply stat_dropped_files(const CommandCall& call) {
  Arguments arguments(call);
  auto paths = arguments.required<std::vector<std::string>>("paths");
  if (!paths) return std::unexpected(std::move(paths.error()));
  json::Writer out;
  out.raw('[');
  bool first = true;
  for (const auto& info : core::stat_dropped_files(*paths)) {
    auto text = json::serialize_record_to_text(info);
    if (!text) continue;
    if (!first) out.raw(',');
    out.raw(*text);
    first = false;
  }
  out.raw(']');
  return out.text();
}

}  // namespace commands

std::vector<std::string> paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    auto end = uri_list.find('\n');
    std::string line(uri_list.substr(0, end));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '#') {
      gchar* host = nullptr;
      if (gchar* file = g_filename_from_uri(line.c_str(), &host, nullptr)) {
        // A file on another machine is not one this program can read.
        if (!host || std::string_view(host) == "localhost") out.emplace_back(file);
        g_free(file);
      }
      g_free(host);
    }
    if (end == std::string_view::npos) break;
    uri_list.remove_prefix(end + 1);
  }
  return out;
}

std::string drag_payload(int x, int y, const std::vector<std::string>* dropped) {
  DragPayload payload{x, y, std::nullopt};
  if (dropped) {
    payload.paths.emplace();
    for (const auto& path : *dropped)
      if (json::valid_utf8(path)) payload.paths->push_back(path);
  }
  // Every string is valid UTF-8 now, so the write cannot fail.
  return json::serialize_record_to_text(payload).value();
}

}  // namespace vantle::desktop
