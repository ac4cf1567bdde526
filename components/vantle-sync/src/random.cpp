// The system-seeded random source.
#include <vantle/sync/random.hpp>

#include <memory>
#include <random>

#include <vantle/base/mutex.hpp>

namespace vantle::sync {

// Seeds one Mersenne Twister from the system; the returned callable draws from it under a lock.
RandomSource system_random() {
  struct Source {
    base::Mutex mutex;
    std::mt19937_64 generator VANTLE_GUARDED_BY(mutex){std::random_device{}()};
  };
  // Shared ownership keeps the generator alive after return, and copies of the lambda continue one
  // sequence.
  auto source = std::make_shared<Source>();
  return [source] {
    base::MutexLock lock(source->mutex);
    return source->generator();
  };
}

}  // namespace vantle::sync
