// Mutexes that clang's thread-safety analysis knows as capabilities, and
// their scoped locks: members marked VANTLE_GUARDED_BY(mutex_) are then
// checked at compile time to be touched only under them.
// Any thread; a thread must not lock one twice.
#pragma once

#include <mutex>
#include <shared_mutex>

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

// std::shared_mutex likewise: one writer, or any number of readers.
class VANTLE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VANTLE_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTLE_RELEASE() { mutex_.unlock(); }
  void lock_shared() VANTLE_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VANTLE_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds the shared mutex as its writer from construction to destruction.
class VANTLE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) VANTLE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() VANTLE_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds the shared mutex as one of its readers from construction to
// destruction.
class VANTLE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) VANTLE_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() VANTLE_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace vantle::base
