// The process's limit on open files. Every connection, database and pipe
// takes a descriptor, and the usual soft limit (1,024) is far below what
// the system allows a user: start-up raises it to the hard limit.
// Free functions; any thread, best before other threads open files.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace vantle::platform {

struct FileLimit {
  std::uint64_t soft = 0;  // the limit in force
  std::uint64_t hard = 0;  // how far the process may raise it
  friend bool operator==(const FileLimit&, const FileLimit&) = default;
};

// Raises the soft limit on open files to the hard one (nothing changes when
// they are equal). Returns the limits in force afterwards; the error is the
// operating system's, and the limits are then unchanged.
std::expected<FileLimit, std::error_code> raise_open_file_limit();

}  // namespace vantle::platform
