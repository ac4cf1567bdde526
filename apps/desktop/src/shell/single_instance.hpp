// One running application per profile folder. The first start holds an
// exclusive lock on "vantle.lock" in the folder for as long as it runs and
// listens on "vantle.sock" beside it; a second start on the same profile
// finds the lock taken and asks the first, over that socket, to bring its
// window forward. The lock is the kernel's (flock), so a crashed run leaves
// nothing that blocks the next one.
// One instance per process, used on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vantle::desktop {

class InstanceLock {
 public:
  enum class Outcome {
    acquired,           // this process owns the profile
    forwarded,          // another one does and brought its window forward
    running_elsewhere,  // another one does but did not answer
  };

  // Tries to take the profile (which must exist). On `acquired` the lock is
  // held until the object is destroyed. Errors: the lock file cannot be
  // opened.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> acquire(
      const std::filesystem::path& profile_dir);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Starts answering later starts on the GLib main context: each one calls
  // `activate` there. Without it (or when the socket cannot be made) a later
  // start only learns that the profile is in use.
  void listen(std::function<void()> activate);

 private:
  InstanceLock(int fd, std::filesystem::path socket_path);
  struct Listener;

  int fd_;
  std::filesystem::path socket_path_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vantle::desktop
