// Dropped files.
#include "dropped_files.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <vantle/json/record.hpp>

#include "commands/arguments.hpp"

namespace vantle::desktop {

constexpr auto json_record(std::type_identity<DroppedFileInfo>) {
  using D = DroppedFileInfo;
  return json::record("DroppedFileInfo", json::field("name", &D::name), json::field("size", &D::size),
                      json::field("mimeType", &D::mime_type));
}

std::string_view mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 48> table{{
      {"7z", "application/x-7z-compressed"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},
      {"bz2", "application/x-bzip2"}, {"css", "text/css"}, {"csv", "text/csv"},
      {"doc", "application/msword"}, {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eml", "message/rfc822"}, {"epub", "application/epub+zip"}, {"gif", "image/gif"}, {"gz", "application/gzip"},
      {"heic", "image/heic"}, {"htm", "text/html"}, {"html", "text/html"}, {"ics", "text/calendar"},
      {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"js", "text/javascript"}, {"json", "application/json"},
      {"key", "application/vnd.apple.keynote"}, {"m4a", "audio/mp4"}, {"md", "text/markdown"}, {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}, {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"}, {"odt", "application/vnd.oasis.opendocument.text"},
      {"ogg", "audio/ogg"}, {"pdf", "application/pdf"}, {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}, {"rar", "application/vnd.rar"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"tar", "application/x-tar"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"txt", "text/plain"}, {"vcf", "text/vcard"}, {"wav", "audio/wav"}, {"webm", "video/webm"},
      {"webp", "image/webp"}, {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"zip", "application/zip"},
  }};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [e, type] : table) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::vector<DroppedFileInfo> stat_dropped_files(const std::vector<std::string>& paths) {
  std::vector<DroppedFileInfo> out;
  for (const auto& path : paths) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    // File names are bytes; the page gets text.
    gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
    DroppedFileInfo info;
    info.name = valid;
    g_free(valid);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mime_type = std::string(mime_type_for_name(info.name));
    out.push_back(std::move(info));
  }
  return out;
}

CommandReply stat_dropped_files_command(const std::string& args) {
  Arguments arguments("stat_dropped_files", CommandArgs(args));
  auto paths = arguments.required<std::vector<std::string>>("paths");
  if (!paths) return std::unexpected(paths.error());
  std::string out = "[";
  for (const auto& info : stat_dropped_files(*paths)) {
    auto text = json::serialize_record_to_text(info);
    if (!text) continue;
    if (out.size() > 1) out += ',';
    out += *text;
  }
  return out + "]";
}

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

}  // namespace vantle::desktop
