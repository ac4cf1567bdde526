// A damaged search index: noticing it in a job's error, the marker that
// carries the finding to the next open, and the build anew there. Unlike a
// damaged file, nothing is set aside: every row the index is made of is
// whole, and the index is made of them again.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include <vantle/base/log.hpp>
#include <vantle/store/store.hpp>

#include "damage.hpp"
#include "fts.hpp"
#include "log.hpp"

namespace vantle::store {

namespace fs = std::filesystem;

namespace detail {

void note_index_damage(StoreHealth& health, const StoreError& e) noexcept {
  try {
    base::MutexLock lock(health.mutex);
    if (health.index_damage) return;
    health.index_damage = e.message();
    // The marker holds nothing the next open reads: being there is the
    // finding. It must outlive this run, which may end before any write
    // reaches the damaged entries again.
    const int fd = ::open(health.index_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::close(fd) == 0;
    log.error("the search index is damaged; it is built anew at the next start",
              {{"error", *health.index_damage}, {"marker", health.index_marker.string()}, {"marker_written", written}});
  } catch (...) {
    // Out of memory while noting it: the error itself still reaches its caller.
  }
}

std::expected<void, StoreError> open_index_whole(Connection& c, const fs::path& db_file, bool text_index,
                                                 const std::function<void(int percent)>& progress) {
  const fs::path marker = Store::index_damage_marker(db_file);
  std::error_code ec;
  if (text_index && fs::exists(fs::symlink_status(marker, ec))) {
    log.warn("the search index was found damaged; it is built anew", {{"marker", marker.string()}});
    if (auto r = writer::empty_index(c); !r) return r;
    // Once emptied, the build's own marker in the file carries it on.
    fs::remove(marker, ec);
  }
  auto opened = writer::open_index(c, text_index, progress);
  if (opened || fault_of(opened.error()) != StoreFault::index_damaged) return opened;
  // Damage met by this very build (in the entries of a build under way):
  // the index goes, and the build starts again from nothing.
  log.warn("the search index is damaged; it is built anew", {{"error", opened.error().message()}});
  if (auto r = writer::empty_index(c); !r) return r;
  return writer::open_index(c, text_index, progress);
}

}  // namespace detail

std::optional<std::string> Store::index_damage() const {
  if (!health_) return std::nullopt;
  base::MutexLock lock(health_->mutex);
  return health_->index_damage;
}

fs::path Store::index_damage_marker(const fs::path& db_file) {
  fs::path marker = db_file;
  marker += "-index-damaged";
  return marker;
}

}  // namespace vantle::store
