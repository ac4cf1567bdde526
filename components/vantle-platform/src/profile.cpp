// Profile folder resolution and the owner-only file helpers, over POSIX.
#include <vantle/platform/profile.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vantle::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Sets the mode of an open descriptor, so the check and the change concern
// the same file even if the name is replaced meanwhile.
std::expected<void, std::error_code> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<fs::path, std::string> data_home() {
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return fs::path(xdg);
  std::string home = env("HOME");
  if (home.empty() || home.front() != '/') {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty() || home.front() != '/') return std::unexpected(std::string("no home folder for the current user"));
  return fs::path(home) / ".local" / "share";
}

std::expected<fs::path, std::string> profile_folder(std::string_view app_id) {
  if (app_id.empty() || app_id == "." || app_id == ".." || app_id.find('/') != std::string_view::npos ||
      app_id.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid application identifier \"" + std::string(app_id) + "\"");
  }
  auto base = data_home();
  if (!base) return std::unexpected(base.error());
  return *base / fs::path(std::string(app_id));
}

std::expected<void, std::error_code> create_private_folder(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Walk down from the first missing ancestor so every folder made here is
  // 0700 from the start; folders that exist already are left as they are.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return std::unexpected(last_error());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno == ENOTDIR ? std::make_error_code(std::errc::not_a_directory) : last_error());
  struct stat st {};
  std::expected<void, std::error_code> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(last_error());
  } else if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) {
    result = set_mode(fd, 0700);
  }
  ::close(fd);
  return result;
}

std::expected<void, std::error_code> make_private_file(const fs::path& file) {
  // O_NOFOLLOW: a link planted in the profile folder must not make us change
  // the mode of whatever it points at.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto result = set_mode(fd, 0600);
  ::close(fd);
  return result;
}

std::expected<void, std::error_code> write_private_file(const fs::path& file, std::string_view bytes) {
  fs::path tmp = file;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // A temporary left by a crash may have been made with another mode.
  if (auto r = set_mode(fd, 0600); !r) return fail(r.error());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    std::error_code ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::error_code ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace vantle::platform
