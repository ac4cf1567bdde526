// The system-seeded random source.
#include <vantle/sync/random.hpp>

#include <memory>
#include <mutex>
#include <random>

namespace vantle::sync {

RandomSource system_random() {
  struct Source {
    std::mutex mutex;
    std::mt19937_64 generator{std::random_device{}()};
  };
  auto source = std::make_shared<Source>();
  return [source] {
    std::lock_guard lock(source->mutex);
    return source->generator();
  };
}

}  // namespace vantle::sync
