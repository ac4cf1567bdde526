// A mutex that clang's thread-safety analysis knows as a capability, and its
// scoped lock: members marked VANTLE_GUARDED_BY(mutex_) are then checked at
// compile time to be touched only under it.
// Any thread; a thread must not lock it twice.
#pragma once

#include <mutex>

#include <vantle/base/thread_annotations.hpp>

namespace vantle::base {

// std::mutex with the capability attributes libstdc++'s lacks.
class VANTLE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTLE_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTLE_RELEASE() { mutex_.unlock(); }
  bool try_lock() VANTLE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class VANTLE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VANTLE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() VANTLE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vantle::base
