// The profile folder the application keeps its database and settings in
// ($XDG_DATA_HOME, else ~/.local/share, joined with the application
// identifier), and the helpers that keep what it holds private to the user:
// folders 0700, files with mail or keys 0600.
// Free functions; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantle::platform {

// The base of per-user data: $XDG_DATA_HOME when it is an absolute path
// (a relative one is ignored, as the base-directory rules say), else
// $HOME/.local/share, else the home folder of the user database. Fails with a
// text when no home folder can be found.
std::expected<std::filesystem::path, std::string> data_home();

// data_home() joined with the application identifier. The identifier must be
// one plain path segment (no "/", not "." or ".."); nothing is created.
std::expected<std::filesystem::path, std::string> profile_folder(std::string_view app_id);

// Creates the folder and its missing parents with mode 0700 and makes the
// folder itself 0700 when it already existed more open. The error is the
// operating system's (a file in the way gives not_a_directory).
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// Makes sure the file exists and only its owner may read or write it: a
// missing file is created empty with mode 0600, an existing one is set to
// 0600 and keeps its bytes. For files that another library then opens (the
// database, whose journal files take the main file's mode).
std::expected<void, std::error_code> make_private_file(const std::filesystem::path& file);

// Replaces the file's content with `bytes` as one step: a temporary 0600 file
// beside it is written, flushed to disk and renamed over the file, so a
// reader sees the old content or the new, never a part.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantle::platform
