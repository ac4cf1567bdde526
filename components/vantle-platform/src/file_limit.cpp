// RLIMIT_NOFILE through getrlimit/setrlimit.
#include <vantle/platform/file_limit.hpp>

#include <sys/resource.h>

#include <cerrno>

namespace vantle::platform {

// Reads the limits, lifts the soft one to the hard one where they differ and reports the result:
// 1,024 and 4,096 come back as 4,096 and 4,096.
std::expected<FileLimit, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    // Reached only after the system took the new values, so no second read is needed.
    limit = raised;
  }
  return FileLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace vantle::platform
